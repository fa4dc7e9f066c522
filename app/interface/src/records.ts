// The records the backend sends and the interface keeps: drives, found files, the scan record
// and how the scan events change it. Nothing here touches the page.

export type SourceKind = "sd_card" | "usb_drive" | "hard_drive" | "external_ssd" | "this_mac" | "disk_image";
export type Chance = "high" | "good" | "varies" | "low";

export interface SourceInfo {
  id: string;
  name: string;
  kind: SourceKind;
  detail: string;
  total: number;
  used: number | null;
  chance: Chance;
  internal: boolean;
}

export type Condition = "intact" | "damaged" | "unchecked";

export interface FoundFile {
  id: number;
  name: string;
  folder: string[];
  has_original_folder: boolean;
  size: number;
  kind: string;
  ext: string;
  deleted: boolean;
  found_by: string;
  modified: string | null;
  extents: { offset: number; len: number }[];
  condition: Condition;
  likely_overwritten: boolean;
}

export interface ScanProgress {
  scan_id: number;
  phase: string;
  done: number;
  total: number;
  rate: number;
  elapsed_ms: number;
  error: string | null;
  resumed: boolean;
  volume: unknown;
}

export interface ScanFound {
  scan_id: number;
  files: FoundFile[];
}

export interface ScanChecked {
  scan_id: number;
  updates: [number, Condition][];
}

// The reply of a preview: a JPEG data URL (or none), the photo's own size, its date and camera
// when the file carries them, and the condition the backend settled while reading it.
export interface PreviewReply {
  data_url: string | null;
  width: number | null;
  height: number | null;
  taken: string | null;
  camera: string | null;
  condition: Condition;
}

export interface RecoveryResult {
  dest: string;
  display: string;
  recovered: number;
  intact: number;
  damaged: number;
  unchecked: number;
  failed: number;
  bytes: number;
  elapsed_ms: number;
  recovered_ids?: number[];
  // Of failed, the files the destination would not take, and the system's reason; absent from
  // a backend that does not tell them apart.
  dest_failed?: number;
  dest_error?: string | null;
}

export interface RecoverProgress {
  done: number;
  total: number;
  name: string;
}

export type ScanTarget = { type: "device"; bsd: string; name: string } | { type: "image"; path: string };

// A time the user held the scan, on the scan's own clock (elapsed ms); `to` is null while it
// lasts. A held deep pass sends no events to tell how long the hold was, so its length is
// taken from the page's clock, read when the hold began (`heldAt`).
export interface PauseSpan {
  from: number;
  to: number | null;
  heldAt: number;
}

export interface ScanRecord {
  id: number;
  name: string;
  source: SourceInfo | null;
  isImage: boolean;
  phase: string;
  done: number;
  total: number;
  rate: number;
  elapsedMs: number;
  error: string | null;
  volume: unknown;
  phaseStarts: Map<string, number>;
  phaseEnds: Map<string, number>;
  files: Map<number, FoundFile>;
  order: number[];
  latest: string | null;
  paused: boolean;
  pauses: PauseSpan[];
  resumed: boolean;
  deselected: Set<number>;
  previews: Map<number, PreviewReply>;
  // Verdicts for files whose scan-found batch has not come yet (see applyChecked).
  earlyChecks: Map<number, Condition>;
}

export interface ReviewRecord {
  kind: string;
  conditions: Set<Condition>;
  folder: string | null;
  query: string;
  picked: number | null;
  shown: number;
}

export function newReview(): ReviewRecord {
  return {
    kind: "all",
    conditions: new Set<Condition>(["intact", "damaged", "unchecked"]),
    folder: null,
    query: "",
    picked: null,
    shown: 240,
  };
}

// The name a disk image scan goes by: its file name without the last extension.
export function imageName(path: string): string {
  const base = path.split("/").filter((p) => p !== "").pop() ?? path;
  const dot = base.lastIndexOf(".");
  return dot > 0 ? base.slice(0, dot) : base;
}

export function scanName(target: ScanTarget): string {
  return target.type === "device" ? target.name : imageName(target.path);
}

export function newScanRecord(id: number, name: string, source: SourceInfo | null, isImage: boolean): ScanRecord {
  return {
    id,
    name,
    source,
    isImage,
    phase: "quick",
    done: 0,
    total: source?.total ?? 0,
    rate: 0,
    elapsedMs: 0,
    error: null,
    volume: null,
    phaseStarts: new Map(),
    phaseEnds: new Map(),
    files: new Map(),
    order: [],
    latest: null,
    paused: false,
    pauses: [],
    resumed: false,
    deselected: new Set(),
    previews: new Map(),
    earlyChecks: new Map(),
  };
}

export function isRunning(scan: ScanRecord): boolean {
  return scan.phase === "auth" || scan.phase === "quick" || scan.phase === "deep";
}

export function applyProgress(scan: ScanRecord, p: ScanProgress): void {
  if (!scan.phaseStarts.has(p.phase)) scan.phaseStarts.set(p.phase, p.elapsed_ms);
  if (p.phase !== scan.phase && isRunning(scan) && scan.phaseStarts.has(scan.phase)) {
    scan.phaseEnds.set(scan.phase, p.elapsed_ms);
  }
  scan.phase = p.phase;
  scan.elapsedMs = p.elapsed_ms;
  if (p.phase === "quick" || p.phase === "deep") {
    scan.done = p.done;
    scan.rate = p.rate;
    if (p.total !== 0) scan.total = p.total;
  }
  if (p.volume !== null && p.volume !== undefined) scan.volume = p.volume;
  scan.resumed = p.resumed;
  if (typeof p.error === "string" && p.error !== "" && scan.error === null) scan.error = p.error;
}

export function latestText(file: FoundFile): string {
  const inner = file.folder[file.folder.length - 1];
  return file.has_original_folder && inner !== undefined && inner !== "" ? `${inner}/${file.name}` : file.name;
}

export function applyFound(scan: ScanRecord, found: ScanFound): void {
  for (const file of found.files) {
    if (!scan.files.has(file.id)) scan.order.push(file.id);
    const early = scan.earlyChecks.get(file.id);
    if (early !== undefined) {
      scan.earlyChecks.delete(file.id);
      // The record was written before the checker looked at it, so only an unchecked one
      // takes the verdict; a condition the record already carries was settled later.
      if (file.condition === "unchecked") file.condition = early;
    }
    scan.files.set(file.id, file);
  }
  const last = found.files[found.files.length - 1];
  if (last !== undefined) scan.latest = latestText(last);
}

// The backend queues a found file for its checker before the file's batch goes out, so a
// verdict can come up to a batch interval ahead of its file. Such verdicts wait in the scan
// record until the file arrives; the oldest go first once too many wait, as a verdict whose
// file never comes must not hold memory for the rest of the scan.
export const MAX_EARLY_CHECKS = 10_000;

export function applyChecked(scan: ScanRecord, checked: ScanChecked): void {
  for (const [id, condition] of checked.updates) {
    const file = scan.files.get(id);
    if (file !== undefined) {
      file.condition = condition;
      continue;
    }
    scan.earlyChecks.delete(id);
    scan.earlyChecks.set(id, condition);
    if (scan.earlyChecks.size > MAX_EARLY_CHECKS) {
      const oldest = scan.earlyChecks.keys().next().value;
      if (oldest !== undefined) scan.earlyChecks.delete(oldest);
    }
  }
}

export function folderPath(file: FoundFile): string {
  return file.has_original_folder ? file.folder.join("/") : "";
}

// Dated files first, newest first (ISO texts compare as dates); undated ones by id. The sort
// is stable, so equal dates keep their order of arrival.
export function orderedFiles(scan: ScanRecord): FoundFile[] {
  const files = scan.order.map((id) => scan.files.get(id)).filter((f): f is FoundFile => f !== undefined);
  return files.sort((a, b) => {
    if (a.modified !== null && b.modified !== null) return a.modified < b.modified ? 1 : a.modified > b.modified ? -1 : 0;
    if (a.modified !== null) return -1;
    if (b.modified !== null) return 1;
    return a.id - b.id;
  });
}

// Scan events arrive in any order relative to the reply of start_scan that names their scan:
// a newer scan's first events can beat that reply, so they wait; an older scan's stragglers
// must never touch the record of the scan now shown.
export class ScanRouter {
  private held: { id: number; apply: () => void }[] = [];

  constructor(private readonly currentId: () => number | null) {}

  route(id: number, apply: () => void): "applied" | "held" | "dropped" {
    const current = this.currentId();
    if (current === id) {
      apply();
      return "applied";
    }
    if (current === null || current < id) {
      this.held.push({ id, apply });
      return "held";
    }
    return "dropped";
  }

  // Called once start_scan has answered and the new record is in place.
  release(): void {
    const held = this.held;
    this.held = [];
    const current = this.currentId();
    for (const event of held) if (event.id === current) event.apply();
  }

  get heldCount(): number {
    return this.held.length;
  }
}
