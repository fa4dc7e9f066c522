import { describe, expect, it } from "vitest";
import {
  applyChecked,
  applyFound,
  applyProgress,
  imageName,
  isRunning,
  MAX_EARLY_CHECKS,
  newScanRecord,
  orderedFiles,
  ScanRouter,
  type ScanProgress,
} from "../src/records";
import { drive, file } from "./fixtures";

function progress(phase: string, over: Partial<ScanProgress> = {}): ScanProgress {
  return { scan_id: 1, phase, done: 0, total: 0, rate: 0, elapsed_ms: 0, error: null, resumed: false, volume: null, ...over };
}

describe("scan routing", () => {
  function setup(current: number | null) {
    const state = { current };
    const applied: string[] = [];
    const router = new ScanRouter(() => state.current);
    const route = (id: number, tag: string) => router.route(id, () => applied.push(tag));
    return { state, applied, router, route };
  }

  it("applies the current scan's events, holds newer ones and drops older ones", () => {
    const { applied, route } = setup(2);
    expect([route(2, "a"), route(3, "b"), route(1, "c")]).toEqual(["applied", "held", "dropped"]);
    expect(applied).toEqual(["a"]);
  });

  it("replays the held events of the scan that start_scan answered, in arrival order", () => {
    const { state, applied, router, route } = setup(1);
    route(2, "new-1");
    route(1, "old");
    route(2, "new-2");
    state.current = 2;
    router.release();
    expect(applied).toEqual(["old", "new-1", "new-2"]);
    expect(router.heldCount).toBe(0);
    route(1, "late-old");
    expect(applied).toEqual(["old", "new-1", "new-2"]);
  });

  it("holds everything without a scan record and discards other scans' events at the next start", () => {
    const { state, applied, router, route } = setup(null);
    route(1, "stopped-old");
    route(4, "new");
    state.current = 4;
    router.release();
    expect(applied).toEqual(["new"]);
  });
});

describe("applying scan events", () => {
  it("records phase starts and ends and keeps totals only from the passes", () => {
    const scan = newScanRecord(1, "CARD", drive("disk4", { total: 500 }), false);
    expect(scan.total).toBe(500);
    applyProgress(scan, progress("quick", { elapsed_ms: 10, total: 0, done: 5, rate: 2 }));
    expect(scan).toMatchObject({ total: 500, done: 5, rate: 2, phase: "quick", elapsedMs: 10 });
    applyProgress(scan, progress("deep", { elapsed_ms: 900, total: 1000, done: 100, rate: 50 }));
    applyProgress(scan, progress("deep", { elapsed_ms: 1200, total: 0, done: 300, rate: 60 }));
    applyProgress(scan, progress("done", { elapsed_ms: 2000, total: 7, done: 7, rate: 7 }));
    expect(scan).toMatchObject({ phase: "done", total: 1000, done: 300, rate: 60, elapsedMs: 2000 });
    expect([...scan.phaseStarts]).toEqual([["quick", 10], ["deep", 900], ["done", 2000]]);
    expect([...scan.phaseEnds]).toEqual([["quick", 900], ["deep", 2000]]);
    expect(isRunning(scan)).toBe(false);
  });

  it("keeps the first error and the first volume", () => {
    const scan = newScanRecord(1, "x", null, true);
    applyProgress(scan, progress("quick", { volume: { fs: "fat32" } }));
    applyProgress(scan, progress("error", { error: "The card was removed." }));
    applyProgress(scan, progress("error", { error: "" }));
    expect(scan.error).toBe("The card was removed.");
    expect(scan.volume).toEqual({ fs: "fat32" });
  });

  it("stores each file once, keeps first-arrival order, and names the latest", () => {
    const scan = newScanRecord(1, "x", null, true);
    applyFound(scan, { scan_id: 1, files: [file(2), file(1)] });
    applyFound(scan, {
      scan_id: 1,
      files: [file(2, { name: "again.jpg" }), file(3, { name: "b.jpg", folder: ["DCIM", "100CANON"], has_original_folder: true })],
    });
    expect(scan.order).toEqual([2, 1, 3]);
    expect(scan.files.get(2)?.name).toBe("again.jpg");
    expect(scan.latest).toBe("100CANON/b.jpg");
    applyFound(scan, { scan_id: 1, files: [file(4, { name: "c.jpg", folder: [""], has_original_folder: true })] });
    expect(scan.latest).toBe("c.jpg");
    applyChecked(scan, { scan_id: 1, updates: [[1, "intact"], [99, "damaged"]] });
    expect(scan.files.get(1)?.condition).toBe("intact");
    expect(scan.files.has(99)).toBe(false);
  });

  it("keeps a verdict that comes before its file and gives it to the file when it arrives", () => {
    const scan = newScanRecord(1, "x", null, true);
    applyFound(scan, { scan_id: 1, files: [file(1)] });
    applyChecked(scan, { scan_id: 1, updates: [[1, "intact"], [2, "damaged"], [3, "intact"], [4, "intact"]] });
    // File 3 comes with a condition of its own, settled after the verdict was made.
    applyFound(scan, { scan_id: 1, files: [file(2), file(3, { condition: "damaged" })] });
    expect([1, 2, 3].map((id) => scan.files.get(id)?.condition)).toEqual(["intact", "damaged", "damaged"]);
    expect([...scan.earlyChecks]).toEqual([[4, "intact"]]);
    // A file sent again later is not given a verdict that was already used.
    applyFound(scan, { scan_id: 1, files: [file(2)] });
    expect(scan.files.get(2)?.condition).toBe("unchecked");
  });

  it("holds early verdicts for its own scan only, and only so many, dropping the oldest", () => {
    const old = newScanRecord(1, "x", null, true);
    applyChecked(old, { scan_id: 1, updates: [[5, "damaged"]] });
    const now = newScanRecord(2, "x", null, true);
    applyFound(now, { scan_id: 2, files: [file(5)] });
    expect(now.files.get(5)?.condition).toBe("unchecked");

    const updates = Array.from({ length: MAX_EARLY_CHECKS + 2 }, (_, i): [number, "intact"] => [1000 + i, "intact"]);
    applyChecked(now, { scan_id: 2, updates });
    expect(now.earlyChecks.size).toBe(MAX_EARLY_CHECKS);
    applyFound(now, { scan_id: 2, files: [file(1000), file(1001), file(1002), file(1000 + MAX_EARLY_CHECKS + 1)] });
    expect([1000, 1001, 1002, 1000 + MAX_EARLY_CHECKS + 1].map((id) => now.files.get(id)?.condition)).toEqual([
      "unchecked",
      "unchecked",
      "intact",
      "intact",
    ]);
  });

  it("orders dated files newest first, then undated by id", () => {
    const scan = newScanRecord(1, "x", null, true);
    applyFound(scan, {
      scan_id: 1,
      files: [
        file(5),
        file(3, { modified: "2021-01-01T00:00:00" }),
        file(1),
        file(4, { modified: "2022-06-01T00:00:00" }),
        file(2, { modified: "2021-01-01T00:00:00" }),
      ],
    });
    expect(orderedFiles(scan).map((f) => f.id)).toEqual([4, 3, 2, 1, 5]);
  });

  it.each([
    ["/media/bob/CARD/card.img", "card"],
    ["/tmp/backup.2024.dd", "backup.2024"],
    ["/tmp/noext", "noext"],
    ["/tmp/.hidden", ".hidden"],
  ])("a disk image at %s is called %s", (path, name) => {
    expect(imageName(path)).toBe(name);
  });
});
