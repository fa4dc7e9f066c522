// Starting a scan, and the scan events that bring its record up to date.
import { api, bridge } from "./api";
import {
  applyChecked,
  applyFound,
  applyProgress,
  isRunning,
  newScanRecord,
  ScanRouter,
  scanName,
  type ScanChecked,
  type ScanFound,
  type ScanProgress,
  type ScanRecord,
  type ScanTarget,
  type SourceInfo,
} from "./records";
import { showScreen } from "./navigation";
import { scheduleRedraw } from "./redraw";
import { setNewScan, state } from "./state";
import { toast } from "./toast";

const router = new ScanRouter(() => state.scan?.id ?? null);
let starting = false;

// One start at a time: a double click, a repeated Enter or a second button press while the
// first start is on its way must not open a second scan of the same card.
export async function beginScan(target: ScanTarget, source: SourceInfo | null, folder: string | null = null): Promise<void> {
  if (starting) return;
  starting = true;
  try {
    const running = state.scan;
    if (running !== null && isRunning(running)) await api.stopScan(running.id).catch(() => {});
    let id: number;
    try {
      id = await api.startScan(target);
    } catch (error) {
      toast(String(error));
      return;
    }
    setNewScan(newScanRecord(id, scanName(target), source, target.type === "image"), folder);
    router.release();
    showScreen("scan");
  } finally {
    starting = false;
  }
}

function routed<T extends { scan_id: number }>(apply: (scan: ScanRecord, payload: T) => void) {
  return (event: { payload: T }): void => {
    const payload = event.payload;
    if (payload === null || typeof payload !== "object" || typeof payload.scan_id !== "number") return;
    router.route(payload.scan_id, () => {
      if (state.scan === null) return;
      apply(state.scan, payload);
      scheduleRedraw();
    });
  };
}

export async function listenToScans(): Promise<void> {
  await bridge.listen<ScanProgress>(
    "scan-progress",
    routed<ScanProgress>((scan, p) => {
      applyProgress(scan, p);
      if (p.phase === "stopped" && scan.files.size > 0 && state.screen === "scan") showScreen("results");
    }),
  );
  await bridge.listen<ScanFound>("scan-found", routed<ScanFound>(applyFound));
  await bridge.listen<ScanChecked>("scan-checked", routed<ScanChecked>(applyChecked));
}
