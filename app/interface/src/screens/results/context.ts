// What the parts of the results screen share: the records on show, the screen's scope, what
// the last redraw found, and the few actions one part asks of another.
import type { PreviewQueue } from "./preview-queue";
import type { FoundFile, ReviewRecord, ScanRecord } from "../../records";
import type { Scope } from "../../scope";

export interface Results {
  readonly scope: Scope;
  readonly scan: ScanRecord;
  readonly review: ReviewRecord;
  readonly queue: PreviewQueue;
  // What the last redraw found; keys and clicks act on it.
  filtered: FoundFile[];
  shownFiles: FoundFile[];
  redraw(): void;
  // Filters and search: every change shows the first page again.
  refilter(change: () => void): void;
  pick(id: number | null): void;
  viewFrom(id: number): void;
}
