// Grid previews: each one reads and scales a whole photo from the drive, so only a few are
// asked for at a time, and the file the user just picked goes before the ones merely scrolled
// past. No DOM here.
import { CONDITIONS } from "../../files";
import type { PreviewReply, ScanRecord } from "../../records";

export const PREVIEWS_AT_ONCE = 3;

export class PreviewQueue {
  private waiting: number[] = [];
  private readonly queued = new Set<number>();
  private readonly running = new Set<number>();

  // `start` asks for one file's preview and settles when the answer has been dealt with;
  // `wanted` says whether a file still needs one when its turn comes.
  constructor(
    private readonly start: (id: number) => Promise<unknown>,
    private readonly wanted: (id: number) => boolean,
    private readonly limit = PREVIEWS_AT_ONCE,
  ) {}

  get inFlight(): number {
    return this.running.size;
  }

  get queuedIds(): readonly number[] {
    return this.waiting;
  }

  // Files that came near the visible part of the grid: they wait behind everything else.
  add(ids: Iterable<number>): void {
    for (const id of ids) {
      if (this.queued.has(id) || this.running.has(id)) continue;
      this.queued.add(id);
      this.waiting.push(id);
    }
    this.pump();
  }

  // The picked file: it goes first, before files picked earlier.
  first(id: number): void {
    if (this.running.has(id)) return;
    if (this.queued.has(id)) this.waiting = this.waiting.filter((w) => w !== id);
    this.queued.add(id);
    this.waiting.unshift(id);
    this.pump();
  }

  // Forgets the waiting files; requests already made run to their end.
  clear(): void {
    this.waiting = [];
    this.queued.clear();
  }

  private pump(): void {
    while (this.running.size < this.limit && this.waiting.length > 0) {
      const id = this.waiting.shift() as number;
      this.queued.delete(id);
      if (!this.wanted(id)) continue;
      this.running.add(id);
      const settle = (): void => {
        this.running.delete(id);
        this.pump();
      };
      let request: Promise<unknown>;
      try {
        request = this.start(id);
      } catch {
        request = Promise.resolve();
      }
      request.then(settle, settle);
    }
  }
}

// File ids count only within their scan, so a reply that arrives after another scan took its
// place is dropped: the new scan's file with the same id must not get the old picture or
// condition. Returns whether the reply was kept.
export function storePreview(current: ScanRecord | null, asked: ScanRecord, fileId: number, reply: PreviewReply): boolean {
  if (current !== asked || reply === null || typeof reply !== "object") return false;
  asked.previews.set(fileId, reply);
  const file = asked.files.get(fileId);
  if (file !== undefined && CONDITIONS.includes(reply.condition)) file.condition = reply.condition;
  return true;
}
