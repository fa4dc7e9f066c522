import { describe, expect, it } from "vitest";
import { wordsFor } from "../../../src/platform";
import { applyFound, applyProgress, newScanRecord, type ScanRecord } from "../../../src/records";
import {
  banner,
  CELL_HIT,
  CELL_READ,
  CELL_WAIT,
  kindCounts,
  lede,
  mapCells,
  mapMeta,
  markPaused,
  passes,
  type PassState,
  percentDone,
  readPosition,
  runningRate,
  statusLine,
  title,
} from "../../../src/screens/scan/scan-view";
import { file } from "../../fixtures";

const linux = wordsFor("linux");

function record(over: Partial<ScanRecord> = {}): ScanRecord {
  return { ...newScanRecord(1, "CARD", null, false), ...over };
}

describe("scan screen figures", () => {
  it.each([
    ["auth", 50, 100, 0, 0, "Waiting for permission"],
    ["quick", 50, 100, 0, 0, "Quick scan"],
    ["deep", 25, 100, 25, 25, "Deep scan · 25%"],
    ["deep", 250, 100, 100, 250, "Deep scan · 100%"],
    ["done", 10, 100, 100, 100, "Scan complete"],
    ["stopped", 40, 100, 40, 40, "Stopped"],
    ["error", 40, 100, 40, 40, "Stopped with an error"],
    ["weird", 40, 100, 40, 40, "Stopped with an error"],
    ["done", 0, 0, 100, 1, "Scan complete"],
  ])("phase %s at %d of %d: %d%%, read to %d, %s", (phase, done, total, percent, read, status) => {
    const scan = record({ phase, done, total });
    expect(percentDone(scan)).toBe(percent);
    expect(readPosition(scan)).toBe(read);
    expect(statusLine(scan)).toBe(status);
  });

  it.each([
    ["auth", 0, null, "Waiting for permission"],
    ["quick", 0, 0, " files found so far"],
    ["deep", 1, 1, " file found so far"],
    ["done", 0, null, "No files found"],
    ["done", 2, 2, " files found"],
    ["error", 0, 0, " files found"],
    ["stopped", 1, 1, " file found"],
  ])("title in %s with %d files", (phase, n, count, text) => {
    const scan = record({ phase });
    applyFound(scan, { scan_id: 1, files: Array.from({ length: n }, (_, i) => file(i + 1)) });
    expect(title(scan)).toEqual({ count, text });
  });

  it.each([
    [{ phase: "quick" }, "Reading the file table for deleted entries."],
    [{ phase: "deep", total: 64e9, done: 0, rate: 90e6 }, "About 12 minutes left. You can start reviewing now while the scan finishes."],
    [{ phase: "deep", total: 100, done: 50, rate: 0 }, "Working out how long this will take. You can start reviewing now while the scan finishes."],
    [
      { phase: "deep", total: 100, done: 50, rate: 1, resumed: true },
      "Picked up where the last scan of this card stopped. Less than a minute left. You can start reviewing now while the scan finishes.",
    ],
    [{ phase: "stopped" }, "The scan was stopped. You can still review what it found."],
    [{ phase: "error" }, "The scan could not finish."],
    [{ phase: "auth" }, linux.permission],
  ] as [Partial<ScanRecord>, string][])("lede of %o", (over, text) => {
    expect(lede(record(over), linux)).toBe(text);
  });

  it("says the drive has nothing left, or asks to review, when done", () => {
    const scan = record({ phase: "done" });
    expect(lede(scan, linux)).toMatch(/^Nothing recoverable is left on this drive\./);
    applyFound(scan, { scan_id: 1, files: [file(1)] });
    expect(lede(scan, linux)).toBe("The scan is complete. Review what was found and choose what to recover.");
  });

  it.each([
    [{ phase: "deep", total: 64e9, done: 12.34e9, rate: 25.4e6 }, "12.3 of 64 GB read · 25 MB/s"],
    [{ phase: "deep", total: 512e6, done: 100e6, rate: 1e6 }, "100.0 of 512 MB read · 1 MB/s"],
    [{ phase: "deep", total: 64e9, done: 1e9, rate: 0 }, "64 GB"],
    [{ phase: "quick", total: 0 }, "0 MB"],
  ] as [Partial<ScanRecord>, string][])("map meta of %o is %s", (over, text) => {
    expect(mapMeta(record(over))).toBe(text);
  });

  it("marks hit cells over read cells and the rest waiting", () => {
    const scan = record({ phase: "deep", total: 256_000, done: 64_000 });
    applyFound(scan, {
      scan_id: 1,
      files: [file(1, { extents: [{ offset: 10_000, len: 1 }] }), file(2, { extents: [{ offset: 200_500, len: 1 }] }), file(3, { extents: [] })],
    });
    const cells = mapCells(scan);
    expect(cells[10]).toBe(CELL_HIT);
    expect(cells[200]).toBe(CELL_HIT);
    expect(cells[63]).toBe(CELL_READ);
    expect(cells[64]).toBe(CELL_WAIT);
    expect(cells.filter((c) => c === CELL_READ).length).toBe(63);
  });

  it("puts every file in the last cell while the size is unknown, and reads nothing in the quick pass", () => {
    const scan = record({ phase: "quick", total: 0 });
    applyFound(scan, { scan_id: 1, files: [file(1, { extents: [{ offset: 5, len: 1 }] })] });
    const cells = mapCells(scan);
    expect(cells[255]).toBe(CELL_HIT);
    expect(cells.filter((c) => c !== CELL_WAIT).length).toBe(1);
  });

  it("counts files by kind, unknown kinds as other files", () => {
    const scan = record();
    applyFound(scan, {
      scan_id: 1,
      files: [file(1), file(2, { kind: "video" }), file(3), file(4, { kind: "font" }), file(5, { kind: "other" })],
    });
    expect(Object.fromEntries(kindCounts(scan))).toEqual({ photo: 2, video: 1, audio: 0, document: 0, archive: 0, other: 2 });
  });

  it("times the passes from the phases seen", () => {
    const scan = record({ phase: "quick" });
    expect(passes(scan).map((p) => [p.state, p.time])).toEqual([["running", "Waiting"], ["waiting", "Waiting"]]);
    const at = (phase: string, ms: number) =>
      applyProgress(scan, { scan_id: 1, phase, done: 0, total: 0, rate: 0, elapsed_ms: ms, error: null, resumed: false, volume: null });
    at("quick", 1000);
    at("quick", 8000);
    expect(passes(scan).map((p) => [p.state, p.time])).toEqual([["running", "0:07"], ["waiting", "Waiting"]]);
    at("deep", 13000);
    at("deep", 75000);
    expect(passes(scan).map((p) => [p.state, p.time])).toEqual([["done", "Done, 0:12"], ["running", "1:02"]]);
    const stoppedEarly = record({ phase: "quick" });
    applyProgress(stoppedEarly, { scan_id: 1, phase: "quick", done: 0, total: 0, rate: 0, elapsed_ms: 0, error: null, resumed: false, volume: null });
    applyProgress(stoppedEarly, { scan_id: 1, phase: "stopped", done: 0, total: 0, rate: 0, elapsed_ms: 3000, error: null, resumed: false, volume: null });
    expect(passes(stoppedEarly).map((p) => [p.state, p.time])).toEqual([["done", "Done, 0:03"], ["waiting", "Stopped"]]);
  });

  it.each([
    [{ phase: "deep", error: "Gone (os error 5)" }, "error", "Gone (os error 5)"],
    [{ phase: "auth" }, "warn", linux.reader],
    [{ phase: "deep" }, "warn", "Keep the card connected and do not save anything to it. New files can overwrite the ones you want back."],
    [{ phase: "quick", isImage: true }, "warn", "Scanning a disk image. The drive it came from is not touched."],
    [{ phase: "done" }, null, null],
  ] as [Partial<ScanRecord>, string | null, string | null][])("banner of %o", (over, tone, text) => {
    const b = banner(record(over), linux);
    expect(b === null ? [null, null] : [b.tone, b.text]).toEqual([tone, text]);
  });
});

describe("the rate and time left of a paused scan", () => {
  // The deep pass starts 10 s into the scan and reads 10 MB in every second it is not held;
  // the backend's rate is what it read over all the time since the deep pass began.
  const READ_PER_S = 10e6;
  const DEEP_FROM = 10_000;

  const event = (scan: ScanRecord, phase: string, ms: number, done = 0, rate = 0) =>
    applyProgress(scan, { scan_id: 1, phase, done, total: scan.total, rate, elapsed_ms: ms, error: null, resumed: false, volume: null });

  // Pauses on the scan's clock; the page's clock runs alongside it here.
  function heldScan(spans: [number, number | null][], now: number, readS: number): ScanRecord {
    const scan = record({ phase: "quick", total: 64e9 });
    event(scan, "quick", 0);
    for (const [from, to] of spans) {
      scan.elapsedMs = from;
      markPaused(scan, true, from);
      if (to !== null) markPaused(scan, false, to);
    }
    event(scan, "deep", DEEP_FROM);
    const done = readS * READ_PER_S;
    event(scan, "deep", now, done, done / ((now - DEEP_FROM) / 1000));
    return scan;
  }

  it.each([
    ["never paused", [], 70_000, 60],
    ["held 50 s in the deep pass", [[20_000, 70_000]], 80_000, 20],
    ["held from the quick pass into the deep one", [[4_000, 30_000]], 60_000, 30],
    ["held in the quick pass only", [[2_000, 8_000]], 60_000, 50],
    ["held twice", [[20_000, 30_000], [40_000, 45_000]], 60_000, 35],
    ["held now, with an event during the pause", [[50_000, null]], 55_000, 40],
  ] as [string, [number, number | null][], number, number][])("%s", (_name, spans, now, readS) => {
    expect(runningRate(heldScan(spans, now, readS))).toBeCloseTo(READ_PER_S, 0);
  });

  it("keeps the time left where it was across a pause", () => {
    const scan = record({ phase: "deep", total: 1e9 });
    event(scan, "deep", 5_000);
    event(scan, "deep", 15_000, 100e6, 10e6);
    const before = lede(scan, linux);
    expect(before).toMatch(/^About 2 minutes left\./);
    markPaused(scan, true, 900_000);
    expect(lede(scan, linux)).toBe("You can start reviewing now while the scan finishes.");
    markPaused(scan, false, 950_000);
    expect(lede(scan, linux)).toBe(before);
    // Held 50 s: the backend's rate falls to 110 MB over 61 s, the reading speed did not.
    event(scan, "deep", 66_000, 110e6, 110e6 / 61);
    expect(lede(scan, linux)).toMatch(/^About 1 minute left\./);
    expect(mapMeta(scan)).toBe("0.1 of 1 GB read · 10 MB/s");
  });
});

describe("a paused scan", () => {
  // The deep pass holds while paused; the quick pass reads on, and a scan that has ended is
  // not held whatever the flag says.
  it.each([
    ["deep", false, "running", "12.3 of 64 GB read · 25 MB/s", "About 34 minutes left."],
    ["deep", true, "paused", "64 GB", "You can start reviewing now while the scan finishes."],
    ["quick", true, "running", "64 GB", "Reading the file table for deleted entries."],
    ["stopped", true, "waiting", "64 GB", "The scan was stopped."],
  ] as [string, boolean, PassState, string, string][])("in %s, paused %s: the pass is %s", (phase, paused, state, meta, text) => {
    const scan = record({ phase, paused, total: 64e9, done: 12.34e9, rate: 25.4e6 });
    scan.phaseStarts.set(phase, 0);
    const current = passes(scan).find((p) => p.name === (phase === "quick" ? "Quick scan" : "Deep scan"));
    expect(current?.state).toBe(state);
    expect(mapMeta(scan)).toBe(meta);
    expect(lede(scan, linux)).toContain(text);
  });
});
