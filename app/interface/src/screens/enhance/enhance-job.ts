// One enhancement job as the dialog follows it: which events belong to it, what each photo has
// received, which photo the stage shows next, and the texts of the counts and outcomes.
// No DOM here.
import type { EnhanceFinished, EnhanceProgress, EnhanceTile } from "../../api";
import { formatCount, plural } from "../../format";
import type { FoundFile } from "../../records";

export interface JobHandlers {
  progress(p: EnhanceProgress): void;
  finished(f: EnhanceFinished): void;
}

type Held = { kind: "progress"; payload: EnhanceProgress } | { kind: "finished"; payload: EnhanceFinished };

const hasJob = (payload: unknown): payload is { job: number } =>
  payload !== null && typeof payload === "object" && typeof (payload as { job?: unknown }).job === "number";

// A job's events can beat the reply that names it, the last one included when the job is
// short, so everything waits until the id is known; then only that job's events count.
export class JobEvents {
  private job: number | null = null;
  private held: Held[] = [];

  constructor(private readonly handlers: JobHandlers) {}

  get id(): number | null {
    return this.job;
  }

  progress(payload: unknown): void {
    if (hasJob(payload)) this.route({ kind: "progress", payload: payload as EnhanceProgress });
  }

  finished(payload: unknown): void {
    if (hasJob(payload)) this.route({ kind: "finished", payload: payload as EnhanceFinished });
  }

  // enhance_start answered: what waited for this job is applied in order of arrival.
  started(job: number): void {
    if (this.job !== null) return;
    this.job = job;
    const held = this.held;
    this.held = [];
    for (const event of held) this.route(event);
  }

  private route(event: Held): void {
    if (this.job === null) {
      this.held.push(event);
      return;
    }
    if (event.payload.job !== this.job) return;
    if (event.kind === "progress") this.handlers.progress(event.payload);
    else this.handlers.finished(event.payload);
  }
}

export const FINAL_STATES = ["done", "skipped", "failed"] as const;
export type FinalState = (typeof FINAL_STATES)[number];

export interface ReceivedTile {
  col: number;
  row: number;
  // Null when the backend sent the tile without a picture.
  url: string | null;
}

export interface PhotoRecord {
  index: number;
  fileId: number;
  cols: number;
  rows: number;
  tiles: ReceivedTile[];
  stage: { url: string; width: number | null; height: number | null } | null;
  final: EnhanceProgress | null;
}

export interface EnhancedPhoto {
  fileId: number;
  name: string;
  resultUrl: string;
  path: string | null;
  aiRedrawn: boolean;
}

// A photo the job ended without a copy of, and the reason it gives the user.
export interface LeftOut {
  fileId: number;
  name: string;
  reason: string;
  skipped: boolean;
}

export const NOTHING_TO_IMPROVE = "Nothing to improve";

export const DEFAULT_COLS = 6;
export const DEFAULT_ROWS = 4;

const isFinal = (state: string): state is FinalState => (FINAL_STATES as readonly string[]).includes(state);
const size = (n: unknown): number | null => (typeof n === "number" && n > 0 ? n : null);
const text = (t: unknown): string | null => (typeof t === "string" && t !== "" ? t : null);

export interface Applied {
  record: PhotoRecord;
  // The tile this event added, if any.
  tile: ReceivedTile | null;
  // This event ended the photo.
  ended: boolean;
}

// What every photo of the job has received so far, by its place in the job.
export class JobProgress {
  readonly photos = new Map<number, PhotoRecord>();
  readonly before = new Map<number, string>();
  // In the order the photos were finished.
  readonly results: EnhancedPhoto[] = [];
  // Failed photos, and skipped ones whose reason is not just that nothing needed doing, in the
  // order they ended.
  readonly leftOut: LeftOut[] = [];
  finishedCount = 0;
  total: number;
  private readonly files: Map<number, FoundFile>;

  constructor(chosen: readonly FoundFile[]) {
    this.total = chosen.length;
    this.files = new Map(chosen.map((f) => [f.id, f]));
  }

  file(fileId: number): FoundFile | undefined {
    return this.files.get(fileId);
  }

  apply(p: EnhanceProgress): Applied | null {
    if (typeof p.index !== "number" || typeof p.file_id !== "number") return null;
    if (typeof p.total === "number" && p.total > 0) this.total = p.total;
    let record = this.photos.get(p.index);
    if (record === undefined) {
      record = { index: p.index, fileId: p.file_id, cols: DEFAULT_COLS, rows: DEFAULT_ROWS, tiles: [], stage: null, final: null };
      this.photos.set(p.index, record);
    }
    if (size(p.cols) !== null && size(p.rows) !== null) {
      record.cols = p.cols;
      record.rows = p.rows;
    }
    const before = text(p.before_url);
    if (before !== null) this.before.set(p.file_id, before);
    const stage = text(p.stage_url);
    if (stage !== null) record.stage = { url: stage, width: size(p.width), height: size(p.height) };
    // A photo is over once; anything after its end changes nothing of it.
    if (record.final !== null) return { record, tile: null, ended: false };

    if (!isFinal(p.state)) {
      const sent = p.tile as EnhanceTile | null | undefined;
      if (sent === null || sent === undefined || typeof sent.col !== "number" || typeof sent.row !== "number") {
        return { record, tile: null, ended: false };
      }
      // A tile the backend could not picture is still a finished part of the photo.
      const tile = { col: sent.col, row: sent.row, url: text(sent.data_url) };
      record.tiles.push(tile);
      return { record, tile, ended: false };
    }
    record.final = p;
    this.finishedCount += 1;
    const result = text(p.result_url);
    if (p.state === "done" && result !== null) {
      this.results.push({
        fileId: p.file_id,
        name: this.files.get(p.file_id)?.name ?? "",
        resultUrl: result,
        path: text(p.path),
        aiRedrawn: p.ai_redrawn === true,
      });
    } else if (p.state === "failed" || (p.state === "skipped" && !nothingToDo(p))) {
      this.leftOut.push({ fileId: p.file_id, name: this.files.get(p.file_id)?.name ?? "", reason: finalText(p), skipped: p.state === "skipped" });
    }
    return { record, tile: null, ended: true };
  }

  finished(index: number): boolean {
    return (this.photos.get(index)?.final ?? null) !== null;
  }

  // The stage keeps its photo until that photo has ended and its hold is over; then it takes
  // the lowest photo that has started and not ended. Null: nothing to change.
  nextOnStage(shown: number | null, holding: boolean): number | null {
    if (shown !== null && (!this.finished(shown) || holding)) return null;
    let lowest: number | null = null;
    for (const record of this.photos.values()) {
      if (record.final === null && (lowest === null || record.index < lowest)) lowest = record.index;
    }
    return lowest === shown ? null : lowest;
  }
}

// A skip without a reason of its own means the photo needed nothing.
function nothingToDo(p: Pick<EnhanceProgress, "reason">): boolean {
  const reason = text(p.reason);
  return reason === null || reason === NOTHING_TO_IMPROVE;
}

export function finalText(p: Pick<EnhanceProgress, "state" | "ai_redrawn" | "reason">): string {
  const reason = text(p.reason);
  if (p.state === "done") return p.ai_redrawn === true ? "Restored by AI" : "Enhanced";
  if (p.state === "skipped") return reason ?? "Nothing to do";
  return reason ?? "Could not be enhanced";
}

export function workingStatus(restoring: boolean, tilesDone: number, cols: number, rows: number): string {
  return `${restoring ? "Restoring" : "Sharpening"} · part ${formatCount(tilesDone)} of ${formatCount(cols * rows)}`;
}

export type ThumbState = "next" | "current" | FinalState;

export function thumbState(record: PhotoRecord | undefined): ThumbState {
  if (record === undefined) return "next";
  if (record.final === null) return "current";
  return record.final.state as FinalState;
}

export const STRIP_SIZE = 9;

// The filmstrip keeps two photos before the centred one in sight, and never leaves a gap at
// its end.
export function stripStart(centre: number, count: number): number {
  return Math.max(0, Math.min(centre - 2, count - STRIP_SIZE));
}

export function stageWidth(width: number | null, height: number | null): number {
  const ratio = width !== null && height !== null && width > 0 && height > 0 ? width / height : 1.5;
  return Math.round(Math.min(510, 340 * ratio));
}

// Each tile shows its own part of a full-size picture laid over the whole grid.
export function tilePlacement(col: number, row: number, cols: number, rows: number): { size: string; position: string } {
  const at = (i: number, n: number): string => `${n > 1 ? (i / (n - 1)) * 100 : 0}%`;
  return { size: `${cols * 100}% ${rows * 100}%`, position: `${at(col, cols)} ${at(row, rows)}` };
}

export function workingHeading(photos: number): string {
  return `Enhancing ${plural(photos, "photo")}`;
}

export function countText(finished: number, total: number): string {
  return `${formatCount(finished)} of ${formatCount(total)}`;
}

export function percentDone(finished: number, total: number): number {
  return total > 0 ? Math.min(100, Math.round((finished / total) * 100)) : 0;
}

// Taken from the pace so far: the photos already finished say how long the rest will take.
export function timeLeft(elapsedSeconds: number, finished: number, total: number): string {
  if (finished >= total) return "Finishing…";
  if (finished <= 0) return "Starting…";
  const left = (elapsedSeconds / finished) * (total - finished);
  if (left < 60) return "Less than a minute left";
  return `About ${plural(Math.round(left / 60), "minute")} left`;
}

export function resultsTitle(enhanced: number): string {
  return `${plural(enhanced, "photo")} enhanced`;
}

export function savedText(folderDisplay: string | null, destDisplay: string): string {
  return folderDisplay !== null
    ? `Saved in ${folderDisplay}. Click one to compare.`
    : `Saved beside the originals in ${destDisplay}, named “(enhanced)”. Click one to compare.`;
}

// Photos skipped for a reason of their own (a format the job cannot read, say) count with the
// failed ones, so "nothing to improve" is never said of a photo that was not looked at.
export function resultsNote(f: Pick<EnhanceFinished, "skipped" | "failed" | "stopped">, skippedWithReason = 0): string {
  const parts: string[] = [];
  const reasoned = Math.min(Math.max(0, skippedWithReason), Math.max(0, f.skipped));
  const plain = f.skipped - reasoned;
  const failed = f.failed + reasoned;
  if (plain > 0) parts.push(`${plural(plain, "photo")} had nothing to improve.`);
  if (failed > 0) parts.push(`${plural(failed, "photo")} could not be enhanced.`);
  if (f.stopped) parts.push("Stopped before the end; the rest were left as they are.");
  return parts.join(" ");
}

export function resultTag(aiRedrawn: boolean): string {
  return aiRedrawn ? "AI-redrawn" : "Enhanced";
}

export function compareNote(aiRedrawn: boolean): string {
  return aiRedrawn
    ? "Redrawn by AI: faces and fine detail may differ from the original. The original is kept as it was."
    : "Drag the divider to compare. The original is kept as it was.";
}

// Where "Show in Files" goes after a job: the first copy made, else the folder it would be in.
export function revealTarget(results: readonly EnhancedPhoto[], folder: string | null, dest: string): string {
  return results[0]?.path ?? folder ?? dest;
}
