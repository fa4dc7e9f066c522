// The full-window preview of one file at a time, with previous and next.
import type { FoundFile, PreviewReply } from "./records";

export interface ViewerOptions {
  scanId: number;
  files: FoundFile[];
  startId: number;
  thumbs: ReadonlyMap<number, PreviewReply>;
  onMove: (id: number) => void;
}

export function openViewer(_options: ViewerOptions): void {}
