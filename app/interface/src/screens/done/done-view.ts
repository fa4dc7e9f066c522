// What the recover sheet, its progress sheet and the done screen say: counts per kind, the
// photos that came back, the texts of the banners, the photo grid's head and the progress
// figures. No DOM here, so each rule can be checked on its own.
import type { EnhanceStatus } from "../../api";
import { canEnhance } from "../enhance/enhance-choices";
import { FILE_KINDS, canPreview, countKinds } from "../../files";
import { formatCount, formatSize, plural } from "../../format";
import type { FoundFile, RecoveryResult, ScanRecord } from "../../records";

// A count from the backend as a number of files: never negative, never not a number.
const count = (n: number): number => (Number.isFinite(n) && n > 0 ? n : 0);

export interface KindRow {
  label: string;
  count: number;
}

// "Photos" always leads, even at 0, because photos are what most people come back for; other
// kinds only when the chosen files hold some. A kind the table does not know counts as other.
export function kindRows(files: readonly Pick<FoundFile, "kind">[]): KindRow[] {
  const counts = countKinds(files);
  return FILE_KINDS.filter((k) => k.key === "photo" || (counts.get(k.key) ?? 0) > 0).map((k) => ({
    label: k.label,
    count: counts.get(k.key) ?? 0,
  }));
}

// The files the recover sheet works on: the scan's files in review order, less those left out.
export function chosenFiles(ordered: readonly FoundFile[], deselected: ReadonlySet<number>): FoundFile[] {
  return ordered.filter((f) => !deselected.has(f.id));
}

export function recoverHeading(count: number): string {
  return `Recover ${plural(count, "file")}`;
}

export function recoverButtonText(count: number): string {
  return `Recover ${plural(count, "File")}`;
}

export function fromLine(scanName: string, files: readonly Pick<FoundFile, "size">[]): string {
  const bytes = files.reduce((sum, f) => sum + f.size, 0);
  return `From ${scanName} · ${formatSize(bytes)}`;
}

// The photos that came back, in order of first arrival: only those the backend says it wrote,
// or, from a backend that does not list them, every file that was not left out.
export function recoveredPhotos(scan: Pick<ScanRecord, "order" | "files" | "deselected">, result: RecoveryResult): FoundFile[] {
  const written = Array.isArray(result.recovered_ids) ? new Set(result.recovered_ids) : null;
  const photos: FoundFile[] = [];
  for (const id of scan.order) {
    const file = scan.files.get(id);
    if (file === undefined || !canPreview(file)) continue;
    if (written === null ? scan.deselected.has(id) : !written.has(id)) continue;
    photos.push(file);
  }
  return photos;
}

// Whole minutes of scan and recovery together; nobody reads "finished in 0 min" as good news.
export function finishedMinutes(scanElapsedMs: number, recoveryElapsedMs: number): number {
  const ms = (Number.isFinite(scanElapsedMs) ? scanElapsedMs : 0) + (Number.isFinite(recoveryElapsedMs) ? recoveryElapsedMs : 0);
  return Math.max(1, Math.round(ms / 60_000));
}

export function finishedLine(scanName: string, minutes: number): string {
  return `${scanName} · finished in ${formatCount(minutes)} min`;
}

export function doneTitle(recovered: number): string {
  return `${plural(recovered, "file")} recovered`;
}

// Only files found with their folders are laid out in them; a card whose files all came from
// the deep scan has none to keep.
export function savedLine(result: Pick<RecoveryResult, "display" | "dest">, keptFolders: boolean): string {
  const where = destination(result);
  return keptFolders ? `Saved to ${where}, in their original folders.` : `Saved to ${where}.`;
}

// Whether any file that came back kept its original folder: those the backend says it wrote,
// or, from a backend that does not list them, every file that was not left out.
export function keptFolders(scan: Pick<ScanRecord, "order" | "files" | "deselected">, result: RecoveryResult): boolean {
  const written = Array.isArray(result.recovered_ids) ? new Set(result.recovered_ids) : null;
  for (const id of scan.order) {
    const file = scan.files.get(id);
    if (file === undefined || !file.has_original_folder) continue;
    if (written === null ? !scan.deselected.has(id) : written.has(id)) return true;
  }
  return false;
}

export interface Figure {
  key: string;
  label: string;
  value: number;
  format: (n: number) => string;
}

export function figures(result: RecoveryResult): Figure[] {
  const out: Figure[] = [
    { key: "intact", label: "Intact", value: result.intact, format: formatCount },
    { key: "damaged", label: "Partly damaged", value: result.damaged, format: formatCount },
  ];
  if (result.unchecked !== 0) out.push({ key: "unchecked", label: "Not checked", value: result.unchecked, format: formatCount });
  out.push({ key: "bytes", label: "Total size", value: result.bytes, format: formatSize });
  return out;
}

export const ENHANCE_HINT = "AI photo repair and enhance tools can often improve them; try them on a copy. ";
export const ENHANCE_LEAD = "Enhance can often improve the photos: ";
export const ENHANCE_LINK = "Enhance damaged photos";
export const ENHANCE_AFTER = ". ";
export const DAMAGED_TAIL = "Open a few before you reuse the card.";

// The damaged banner in three parts, so the hint between them can become a link.
export function damagedLead(damaged: number): string {
  return (
    `The ${plural(damaged, "partly damaged file")}${damaged === 1 ? " is" : " are"}` +
    " in a separate folder called Needs Checking, with everything that was still on the card. "
  );
}

export function failedText(failed: number): string {
  return `${plural(failed, "file")} could not be read from the drive. Rescanning with the card in a different reader sometimes helps.`;
}

function destination(result: Pick<RecoveryResult, "display" | "dest">): string {
  return result.display !== "" ? result.display : result.dest;
}

export function notSavedText(count: number, where: string, reason: string | null | undefined): string {
  const why = typeof reason === "string" && reason !== "" ? `: ${reason.replace(/\.$/, "")}` : "";
  return `${plural(count, "file")} could not be saved to ${where}${why}.`;
}

// The error banners' texts: the files the destination would not take are its fault, and only
// the rest are blamed on the drive, whose banner tells the user to try another reader.
export function failureTexts(result: Pick<RecoveryResult, "display" | "dest" | "failed" | "dest_failed" | "dest_error">): string[] {
  const failed = count(result.failed);
  const notSaved = Math.min(failed, count(result.dest_failed ?? 0));
  const unread = failed - notSaved;
  const texts: string[] = [];
  if (notSaved > 0) texts.push(notSavedText(notSaved, destination(result), result.dest_error));
  if (unread > 0) texts.push(failedText(unread));
  return texts;
}

export function enhanceButtonText(chosen: number): string {
  return chosen === 0 ? "Enhance Photos…" : `Enhance ${plural(chosen, "Photo")}`;
}

export interface EnhanceOffer {
  button: boolean;
  damagedLink: boolean;
}

// Only photos in a format enhancement reads are worth offering it for.
export function enhanceOffer(
  status: EnhanceStatus | null,
  photos: readonly Pick<FoundFile, "condition" | "name" | "ext">[],
): EnhanceOffer {
  const enhanceable = photos.filter(canEnhance);
  const button = status !== null && status.local === true && enhanceable.length > 0;
  return { button, damagedLink: button && enhanceable.some((p) => p.condition === "damaged") };
}

export interface GridHead {
  count: string;
  selectAll: boolean;
  clear: boolean;
}

export function gridHead(chosen: number, total: number): GridHead {
  return {
    count: chosen > 0 ? `${plural(chosen, "photo")} selected` : `${plural(total, "photo")} recovered`,
    selectAll: chosen < total,
    clear: chosen > 0,
  };
}

// The photos offered for enhancement: the chosen ones in grid order, or all when none is chosen.
export function photosToEnhance(photos: readonly FoundFile[], chosen: ReadonlySet<number>): FoundFile[] {
  return chosen.size === 0 ? [...photos] : photos.filter((p) => chosen.has(p.id));
}

export const TILE_BATCH = 120;
export const EAGER_IMAGES = 24;

export function recoveringTitle(total: number): string {
  return `Recovering ${plural(total, "file")}`;
}

export function toLine(display: string | null | undefined, your: string): string {
  return `To ${typeof display === "string" && display !== "" ? display : your}`;
}

export interface ProgressView {
  percent: number;
  percentText: string;
  countText: string;
  fileText: string;
}

export const BLANK = "\u00a0";

// The bar never runs backwards past 0 or beyond its end, whatever the numbers say.
export function progressView(done: number, total: number, name: string): ProgressView {
  const d = count(done);
  const t = count(total);
  const percent = t === 0 ? 0 : Math.min(100, Math.round((d / t) * 100));
  return {
    percent,
    percentText: `${percent}%`,
    countText: `${formatCount(d)} of ${formatCount(t)}`,
    // A no-break space keeps the line's height while no name is shown.
    fileText: typeof name === "string" && name !== "" ? name : BLANK,
  };
}
