// What the Review step shows for a scan and its filters: which files pass, the sidebar's
// counts and rows, the selection and footer texts, paging, arrow-key moves and what the
// inspector says about one file. No DOM here, so every rule can be checked on its own.
import { CONDITION_LABELS, CONDITIONS, KIND_FILTERS, canPreview, folderLabel, formatTaken, kindOf, needsSips } from "../../files";
import { formatCount, formatSize, plural } from "../../format";
import type { Platform } from "../../platform";
import { folderPath, isRunning, type Condition, type FoundFile, type PreviewReply, type ReviewRecord, type ScanRecord } from "../../records";

// Tiles added per page; the review record starts with one page shown.
export const PAGE = 240;
export const MAX_FOLDER_ROWS = 12;

// What the filters compare, worked out once per file record rather than on every key: a
// search over 100,000 names must not lower-case and join them all again for each letter. A
// file the scan sends again is a new record and gets its own.
interface FileKeys {
  kind: string;
  folder: string;
  name: string;
}

const fileKeys = new WeakMap<FoundFile, FileKeys>();

function keysOf(file: FoundFile): FileKeys {
  let keys = fileKeys.get(file);
  if (keys === undefined) {
    keys = { kind: kindOf(file), folder: folderPath(file), name: file.name.toLowerCase() };
    fileKeys.set(file, keys);
  }
  return keys;
}

export interface Sifted {
  // The files that pass every filter, in the order given.
  filtered: FoundFile[];
  counts: SidebarCounts;
}

// The grid's list and the sidebar's counts in one pass over the files. Each count applies
// every filter but its own, so a count always says what a click on its row would show.
export function sift(files: readonly FoundFile[], review: ReviewRecord): Sifted {
  const query = review.query.toLowerCase();
  const { kind: wantedKind, conditions: ticked, folder: wantedFolder } = review;
  const filtered: FoundFile[] = [];
  const kinds = new Map<string, number>(KIND_FILTERS.map((k) => [k.key, 0]));
  const conditions: Record<Condition, number> = { intact: 0, damaged: 0, unchecked: 0 };
  const folders = new Map<string, number>();
  const present = new Set<string>();
  for (const file of files) {
    const keys = keysOf(file);
    present.add(keys.kind);
    if (query !== "" && !keys.name.includes(query)) continue;
    const kind = wantedKind === "all" || keys.kind === wantedKind;
    const condition = ticked.has(file.condition);
    const folder = wantedFolder === null || keys.folder === wantedFolder;
    if (condition && folder) {
      kinds.set(keys.kind, (kinds.get(keys.kind) ?? 0) + 1);
      kinds.set("all", (kinds.get("all") ?? 0) + 1);
    }
    if (kind && folder && Object.hasOwn(conditions, file.condition)) conditions[file.condition] += 1;
    if (kind && condition) folders.set(keys.folder, (folders.get(keys.folder) ?? 0) + 1);
    if (kind && condition && folder) filtered.push(file);
  }
  return { filtered, counts: { kinds, conditions, folders, present } };
}

// The file the inspector shows: the picked one while the filters let it through, else the
// first file they do, or none; a file the filters hide must not stay on show beside the grid.
export function pickAmong(filtered: readonly FoundFile[], picked: number | null): number | null {
  if (picked !== null && filtered.some((f) => f.id === picked)) return picked;
  return filtered[0]?.id ?? null;
}

export interface SidebarCounts {
  // Files passing every filter but the kind, by kind; "all" is their sum.
  kinds: Map<string, number>;
  conditions: Record<Condition, number>;
  // Folder path to count, in the order the paths first occur among the counted files.
  folders: Map<string, number>;
  // Kinds the scan holds at least one file of, whatever the filters.
  present: Set<string>;
}

export interface KindItem {
  key: string;
  label: string;
  icon: string;
  count: number;
  active: boolean;
}

export function kindItems(counts: SidebarCounts, selected: string): KindItem[] {
  return KIND_FILTERS.filter((k) => k.key === "all" || k.key === selected || counts.present.has(k.key)).map((k) => ({
    key: k.key,
    label: k.label,
    icon: k.icon,
    count: counts.kinds.get(k.key) ?? 0,
    active: k.key === selected,
  }));
}

export interface ConditionItem {
  condition: Condition;
  label: string;
  count: number;
  ticked: boolean;
}

// "Not checked" hides while nothing is unchecked, unless it is unticked: then it stays so
// that it can be ticked again.
export function conditionItems(counts: SidebarCounts, ticked: ReadonlySet<Condition>): ConditionItem[] {
  return CONDITIONS.map((condition) => ({
    condition,
    label: CONDITION_LABELS[condition],
    count: counts.conditions[condition],
    ticked: ticked.has(condition),
  })).filter((c) => !(c.condition === "unchecked" && c.count === 0 && c.ticked));
}

export interface FolderRow {
  path: string;
  label: string;
  title: string;
  count: number;
  active: boolean;
}

export const showPath = (path: string): string => path.split("/").join(" › ");

function folderRow(path: string, count: number, selected: string | null): FolderRow {
  const active = path === selected;
  if (path === "") {
    return { path, label: "No original folder", title: "Found by deep scan; the original name and folder are lost", count, active };
  }
  const last = path.slice(path.lastIndexOf("/") + 1);
  return { path, label: last === "" ? "Top level" : last, title: showPath(path), count, active };
}

// The busiest folders first, files without a folder last, so those are the first to go when
// there are more folders than rows. The selected folder always keeps its row: without it a
// folder filter that matches nothing could not be cleared.
export function folderRows(counts: ReadonlyMap<string, number>, selected: string | null): FolderRow[] {
  const paths = [...counts.keys()];
  const order = new Map(paths.map((p, i) => [p, i]));
  paths.sort((a, b) => {
    if (a === "" || b === "") return a === "" ? (b === "" ? 0 : 1) : -1;
    return (counts.get(b) ?? 0) - (counts.get(a) ?? 0) || (order.get(a) ?? 0) - (order.get(b) ?? 0);
  });
  const rows = paths.slice(0, MAX_FOLDER_ROWS).map((p) => folderRow(p, counts.get(p) ?? 0, selected));
  if (selected !== null && !rows.some((r) => r.active)) rows.push(folderRow(selected, counts.get(selected) ?? 0, selected));
  return rows;
}

export interface Sidebar {
  kinds: KindItem[];
  conditions: ConditionItem[];
  folders: FolderRow[];
  // Equal keys mean equal sidebars; the sidebar is rebuilt only when this changes.
  key: string;
}

export function sidebar(counts: SidebarCounts, review: ReviewRecord, scanName: string): Sidebar {
  const kinds = kindItems(counts, review.kind);
  const conditions = conditionItems(counts, review.conditions);
  const folders = folderRows(counts.folders, review.folder);
  const ticked = CONDITIONS.filter((c) => review.conditions.has(c));
  const key = JSON.stringify([kinds, conditions, folders, review.kind, ticked, review.folder, scanName]);
  return { kinds, conditions, folders, key };
}

export function kindTitle(kind: string): string {
  return KIND_FILTERS.find((k) => k.key === kind)?.label ?? "All files";
}

export function crumbText(folder: string | null): string {
  if (folder === null) return "All folders";
  return folder === "" ? "No original folder" : showPath(folder);
}

// Changes of this text bring the grid's entrance movement and are what "the filters
// changed" means.
export function filterKey(review: ReviewRecord): string {
  return JSON.stringify([review.kind, CONDITIONS.filter((c) => review.conditions.has(c)), review.folder, review.query]);
}

export type SelectAll = "on" | "mixed" | "off";

export function selectAllState(filtered: readonly FoundFile[], deselected: ReadonlySet<number>): SelectAll {
  let left = 0;
  for (const file of filtered) if (deselected.has(file.id)) left += 1;
  if (filtered.length === 0 || left === filtered.length) return "off";
  return left === 0 ? "on" : "mixed";
}

export interface Footer {
  count: number;
  // Shown in bold: "12 files selected".
  selected: string;
  // " · 1.2 GB", and " · scan still running" while it runs.
  detail: string;
  button: string;
  disabled: boolean;
}

// Over every file of the scan, whatever the filters: what is recovered is what is ticked.
export function footer(scan: ScanRecord): Footer {
  let count = 0;
  let bytes = 0;
  for (const file of scan.files.values()) {
    if (scan.deselected.has(file.id)) continue;
    count += 1;
    bytes += file.size;
  }
  return {
    count,
    selected: `${plural(count, "file")} selected`,
    detail: ` · ${formatSize(bytes)}${isRunning(scan) ? " · scan still running" : ""}`,
    button: count === scan.files.size ? "Recover All" : `Recover ${plural(count, "File")}`,
    disabled: count === 0,
  };
}

export function moreText(matching: number, shown: number): string | null {
  const rest = matching - shown;
  if (rest <= 0) return null;
  return `Show ${formatCount(Math.min(PAGE, rest))} more of ${formatCount(rest)}`;
}

// The tile an arrow key leads to, held to the first and last; no pick among the tiles leads
// to the first. Anything but an arrow key gives null.
export function arrowTarget(key: string, index: number, count: number, perRow: number): number | null {
  const steps: Record<string, number> = { ArrowLeft: -1, ArrowRight: 1, ArrowUp: -Math.max(1, perRow), ArrowDown: Math.max(1, perRow) };
  const step = steps[key];
  if (step === undefined || count === 0) return null;
  if (index < 0 || index >= count) return 0;
  return Math.min(count - 1, Math.max(0, index + step));
}

export function tileLabel(file: FoundFile): string {
  return `${file.name}, ${formatSize(file.size)}, ${CONDITION_LABELS[file.condition] ?? CONDITION_LABELS.unchecked}`;
}


export interface Verdict {
  condition: Condition;
  lead: string;
  rest: string;
}

export function verdict(file: FoundFile, platform: Platform): Verdict {
  const condition: Condition = Object.hasOwn(CONDITION_LABELS, file.condition) ? file.condition : "unchecked";
  let lead: string;
  let rest: string;
  if (condition === "intact") {
    lead = "Intact.";
    rest = " Read back in full and opens correctly.";
  } else if (condition === "damaged") {
    lead = "Partly damaged.";
    rest =
      " Part of this file was overwritten, so it comes back with what is still there. It is saved to a separate Needs Checking folder. AI photo repair and enhance tools can often improve it.";
  } else {
    lead = "Not checked.";
    if (platform !== "mac" && needsSips.has(file.ext)) {
      rest =
        " The preview is the one your camera stored inside the file. The photo itself is recovered exactly as found; open a few afterwards to be sure.";
    } else if (canPreview(file) || file.kind !== "photo") {
      rest = " This file has not been checked yet. It is recovered exactly as found.";
    } else {
      rest = " This format cannot be opened in the app yet, so it is recovered exactly as found.";
    }
  }
  if (file.likely_overwritten) rest += " Part of the drive it used has since been reused.";
  return { condition, lead, rest };
}

export function facts(file: FoundFile, preview: PreviewReply | undefined): [string, string][] {
  const list: [string, string][] = [];
  const taken = formatTaken(preview?.taken);
  const modified = formatTaken(file.modified);
  if (taken !== null) list.push(["Taken", taken]);
  else if (modified !== null) list.push(["Modified", modified]);
  const { width, height } = preview ?? {};
  if (typeof width === "number" && typeof height === "number") list.push(["Dimensions", `${width} × ${height}`]);
  if (typeof preview?.camera === "string" && preview.camera !== "") list.push(["Camera", preview.camera]);
  list.push(["Folder", folderLabel(file)]);
  list.push(["Found by", file.found_by === "quick_scan" ? "Quick scan, original name kept" : "Deep scan, original name lost"]);
  list.push(["Status", file.deleted ? "Deleted" : "Not deleted"]);
  return list;
}
