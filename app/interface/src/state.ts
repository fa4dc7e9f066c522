// What the interface remembers while it runs: the drives, the scan on show with its review,
// the last recovery and the account. Screens read it freely but change it only through the
// setters here, each of which asks for a redraw, so no change goes unseen by the page.
import type { AccountStatus } from "./api";
import { newReview, type RecoveryResult, type ReviewRecord, type ScanRecord, type SourceInfo } from "./records";
import { scheduleRedraw } from "./redraw";
import type { FilterKey } from "./screens/source/sources";

export type ScreenKey = "source" | "scan" | "results" | "recover" | "done";

export interface State {
  screen: ScreenKey;
  sources: SourceInfo[];
  sourceFilter: FilterKey;
  selectedSource: string | null;
  scan: ScanRecord | null;
  review: ReviewRecord;
  recovery: RecoveryResult | null;
  destination: string | null;
  account: AccountStatus | null;
}

const record: State = {
  screen: "source",
  sources: [],
  sourceFilter: "all",
  selectedSource: null,
  scan: null,
  review: newReview(),
  recovery: null,
  destination: null,
  account: null,
};

export const state: Readonly<State> = record;

function change(apply: (s: State) => void): void {
  apply(record);
  scheduleRedraw();
}

export function setScreen(screen: ScreenKey): void {
  change((s) => (s.screen = screen));
}

export function setSources(sources: SourceInfo[]): void {
  change((s) => (s.sources = sources));
}

export function selectSource(id: string | null): void {
  change((s) => (s.selectedSource = id));
}

export function setSourceFilter(filter: FilterKey): void {
  change((s) => (s.sourceFilter = filter));
}

export function setAccount(account: AccountStatus): void {
  change((s) => (s.account = account));
}

// A new scan comes with a review of its own (narrowed to a folder for a folder scan), and
// nothing of the last scan's recovery or destination.
export function setNewScan(scan: ScanRecord, folder: string | null): void {
  change((s) => {
    s.scan = scan;
    s.review = newReview();
    if (folder !== null) s.review.folder = folder;
    s.recovery = null;
    s.destination = null;
  });
}

export function dropScan(): void {
  change((s) => (s.scan = null));
}

// The scan whose files were recovered; a result that arrives after another scan took its place
// is not this scan's and is dropped.
export function setRecovery(scan: ScanRecord, result: RecoveryResult): boolean {
  if (record.scan !== scan) return false;
  change((s) => (s.recovery = result));
  return true;
}

export function setDestination(scan: ScanRecord, path: string): void {
  if (record.scan === scan) change((s) => (s.destination = path));
}
