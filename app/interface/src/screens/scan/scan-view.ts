// What the scan screen shows for a scan record: texts, shares, the drive map and the passes.
// Kept apart from the page so every rule can be checked on its own.
import { countKinds } from "../../files";
import { formatCapacity, formatClock, timeLeftText } from "../../format";
import type { Words } from "../../platform";
import { isRunning, type ScanRecord } from "../../records";

export const MAP_CELLS = 256;
export const CELL_WAIT = 0;
export const CELL_READ = 1;
export const CELL_HIT = 2;

const scale = (scan: ScanRecord): number => (scan.total === 0 ? 1 : scan.total);

export function shareDone(scan: ScanRecord): number {
  const n = scale(scan);
  switch (scan.phase) {
    case "auth":
    case "quick":
      return 0;
    case "done":
      return 1;
    default:
      return Math.min(1, scan.done / n);
  }
}

export function percentDone(scan: ScanRecord): number {
  return Math.round(shareDone(scan) * 100);
}

export function readPosition(scan: ScanRecord): number {
  if (scan.phase === "auth" || scan.phase === "quick") return 0;
  if (scan.phase === "done") return scale(scan);
  return scan.done;
}

export function kindCounts(scan: ScanRecord): Map<string, number> {
  return countKinds(scan.files.values());
}

export function mapCells(scan: ScanRecord): Uint8Array {
  const n = scale(scan);
  const cells = new Uint8Array(MAP_CELLS);
  const boundary = Math.floor((readPosition(scan) / n) * MAP_CELLS);
  for (let k = 0; k < Math.min(boundary, MAP_CELLS); k++) cells[k] = CELL_READ;
  for (const file of scan.files.values()) {
    const first = file.extents[0];
    if (first === undefined) continue;
    cells[Math.min(MAP_CELLS - 1, Math.floor((first.offset / n) * MAP_CELLS))] = CELL_HIT;
  }
  return cells;
}

// Sets the pause flag and notes the hold on the scan's clock; `now` is the page's clock in ms.
export function markPaused(scan: ScanRecord, paused: boolean, now: number): void {
  scan.paused = paused;
  const open = scan.pauses.find((p) => p.to === null);
  if (paused && open === undefined) scan.pauses.push({ from: scan.elapsedMs, to: null, heldAt: now });
  else if (!paused && open !== undefined) open.to = open.from + Math.max(0, now - open.heldAt);
}

// How long the scan was held between two points of its clock. A hold still going counts up to
// the last event only, so the estimate stands still while nothing is read.
function heldBetween(scan: ScanRecord, from: number, to: number): number {
  let held = 0;
  for (const p of scan.pauses) held += Math.max(0, Math.min(to, p.to ?? to) - Math.max(from, p.from));
  return held;
}

// The backend's deep-pass rate spreads what was read over all the time since the pass began,
// holds included; the reading speed is that rate over the time the pass actually ran.
export function runningRate(scan: ScanRecord): number {
  const start = scan.phaseStarts.get("deep");
  if (scan.phase !== "deep" || start === undefined || !(scan.rate > 0)) return scan.rate;
  const span = scan.elapsedMs - start;
  const ran = span - heldBetween(scan, start, scan.elapsedMs);
  return ran > 0 && ran < span ? (scan.rate * span) / ran : scan.rate;
}

// The backend holds only the deep pass; the quick pass reads on through a pause. A held pass
// reads nothing, so it has no speed and no time left, and its mark stands still.
export function isHeld(scan: ScanRecord): boolean {
  return scan.paused && scan.phase === "deep";
}

export function mapMeta(scan: ScanRecord): string {
  const n = scale(scan);
  const rate = runningRate(scan);
  if (scan.phase !== "deep" || isHeld(scan) || !(rate > 0)) return formatCapacity(n);
  const read = readPosition(scan) / (n >= 1e9 ? 1e9 : 1e6);
  return `${read.toFixed(1)} of ${formatCapacity(n)} read · ${Math.round(rate / 1e6)} MB/s`;
}

export interface Title {
  count: number | null;
  text: string;
}

export function title(scan: ScanRecord): Title {
  const files = scan.files.size;
  if (scan.phase === "auth") return { count: null, text: "Waiting for permission" };
  if (scan.phase === "done" && files === 0) return { count: null, text: "No files found" };
  const word = files === 1 ? " file" : " files";
  return { count: files, text: isRunning(scan) ? `${word} found so far` : `${word} found` };
}

export function lede(scan: ScanRecord, words: Words): string {
  switch (scan.phase) {
    case "auth":
      return words.permission;
    case "quick":
      return "Reading the file table for deleted entries.";
    case "deep": {
      const resumed = scan.resumed ? "Picked up where the last scan of this card stopped. " : "";
      // Nothing is read while held, so there is no time left to give.
      const left = isHeld(scan) ? "" : `${timeLeftText((scan.total - scan.done) / runningRate(scan))} `;
      return `${resumed}${left}You can start reviewing now while the scan finishes.`;
    }
    case "done":
      return scan.files.size === 0
        ? "Nothing recoverable is left on this drive. Files deleted a while ago are often overwritten by what was saved after them."
        : "The scan is complete. Review what was found and choose what to recover.";
    case "stopped":
      return "The scan was stopped. You can still review what it found.";
    default:
      return "The scan could not finish.";
  }
}

export function statusLine(scan: ScanRecord): string {
  switch (scan.phase) {
    case "auth":
      return "Waiting for permission";
    case "quick":
      return "Quick scan";
    case "deep":
      return `Deep scan · ${percentDone(scan)}%`;
    case "done":
      return "Scan complete";
    case "stopped":
      return "Stopped";
    default:
      return "Stopped with an error";
  }
}

export type PassState = "done" | "running" | "paused" | "waiting";

export interface Pass {
  name: string;
  description: string;
  state: PassState;
  time: string;
}

const PASSES = [
  { phase: "quick", name: "Quick scan", description: "Deleted entries with original names and folders" },
  { phase: "deep", name: "Deep scan", description: "Reading every block for photos, videos, music, documents and archives" },
] as const;

export function passes(scan: ScanRecord): Pass[] {
  return PASSES.map(({ phase, name, description }) => {
    const start = scan.phaseStarts.get(phase);
    const end = scan.phaseEnds.get(phase);
    const state: PassState =
      end !== undefined ? "done" : scan.phase !== phase ? "waiting" : isHeld(scan) ? "paused" : "running";
    let time: string;
    if (start === undefined) time = scan.phase === "stopped" ? "Stopped" : "Waiting";
    else if (end === undefined) time = formatClock(scan.elapsedMs - start);
    else time = `Done, ${formatClock(end - start)}`;
    return { name, description, state, time };
  });
}

export interface Banner {
  tone: "error" | "warn";
  icon: "warn" | "lock" | "info";
  text: string;
}

export function banner(scan: ScanRecord, words: Words): Banner | null {
  if (scan.error !== null) return { tone: "error", icon: "warn", text: scan.error };
  if (scan.phase === "auth") return { tone: "warn", icon: "lock", text: words.reader };
  if (!isRunning(scan)) return null;
  return scan.isImage
    ? { tone: "warn", icon: "info", text: "Scanning a disk image. The drive it came from is not touched." }
    : {
        tone: "warn",
        icon: "warn",
        text: "Keep the card connected and do not save anything to it. New files can overwrite the ones you want back.",
      };
}

export function footerKey(scan: ScanRecord): string {
  return `${isRunning(scan)}|${scan.paused}|${scan.files.size > 0}`;
}
