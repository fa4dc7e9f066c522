import { describe, expect, it } from "vitest";
import {
  BLANK,
  chosenFiles,
  damagedLead,
  DAMAGED_TAIL,
  doneTitle,
  ENHANCE_HINT,
  enhanceButtonText,
  enhanceOffer,
  failedText,
  failureTexts,
  figures,
  finishedMinutes,
  fromLine,
  gridHead,
  kindRows,
  photosToEnhance,
  progressView,
  recoverButtonText,
  recoverHeading,
  recoveredPhotos,
  recoveringTitle,
  keptFolders,
  savedLine,
  toLine,
} from "../../../src/screens/done/done-view";
import { applyFound, newScanRecord, type RecoveryResult } from "../../../src/records";
import { file } from "../../fixtures";

function result(over: Partial<RecoveryResult> = {}): RecoveryResult {
  return {
    dest: "/home/ana/Pictures/Recovered from CARD",
    display: "Pictures › Recovered from CARD",
    recovered: 0,
    intact: 0,
    damaged: 0,
    unchecked: 0,
    failed: 0,
    bytes: 0,
    elapsed_ms: 0,
    recovered_ids: [],
    ...over,
  };
}

describe("the recover sheet's summary", () => {
  it.each([
    ["photos and a video", ["photo", "photo", "video"], [["Photos", 2], ["Videos", 1]]],
    ["no photo", ["document", "audio"], [["Photos", 0], ["Music and audio", 1], ["Documents", 1]]],
    ["nothing at all", [], [["Photos", 0]]],
    ["a kind nobody knows, with the other files", ["font", "other"], [["Photos", 0], ["Other files", 2]]],
  ])("%s", (_name, kinds, rows) => {
    const files = kinds.map((kind, i) => file(i + 1, { kind }));
    expect(kindRows(files).map((r) => [r.label, r.count])).toEqual(rows);
  });

  it("keeps the review order and leaves out the unticked files", () => {
    const ordered = [file(5), file(2), file(9)];
    expect(chosenFiles(ordered, new Set([2])).map((f) => f.id)).toEqual([5, 9]);
  });

  it.each([
    [1, "Recover 1 file", "Recover 1 File", "Recovering 1 file"],
    [12, "Recover 12 files", "Recover 12 Files", "Recovering 12 files"],
    [1234, "Recover 1,234 files", "Recover 1,234 Files", "Recovering 1,234 files"],
  ])("%d files: %s", (n, heading, button, title) => {
    expect(recoverHeading(n)).toBe(heading);
    expect(recoverButtonText(n)).toBe(button);
    expect(recoveringTitle(n)).toBe(title);
  });

  it("sums the sizes for the line under the heading", () => {
    expect(fromLine("EOS_DIGITAL", [file(1, { size: 2_000_000 }), file(2, { size: 500_000 })])).toBe("From EOS_DIGITAL · 2.5 MB");
  });
});

describe("the progress sheet", () => {
  it.each([
    [0, 1, "IMG_1.JPG", { percent: 0, percentText: "0%", countText: "0 of 1", fileText: "IMG_1.JPG" }],
    [1, 1, "", { percent: 100, percentText: "100%", countText: "1 of 1", fileText: BLANK }],
    [1, 3, "b.jpg", { percent: 33, percentText: "33%", countText: "1 of 3", fileText: "b.jpg" }],
    [2, 3, "c.jpg", { percent: 67, percentText: "67%", countText: "2 of 3", fileText: "c.jpg" }],
    [1500, 2000, "x", { percent: 75, percentText: "75%", countText: "1,500 of 2,000", fileText: "x" }],
    [0, 0, "", { percent: 0, percentText: "0%", countText: "0 of 0", fileText: BLANK }],
    [5, 0, "", { percent: 0, percentText: "0%", countText: "5 of 0", fileText: BLANK }],
    [7, 5, "", { percent: 100, percentText: "100%", countText: "7 of 5", fileText: BLANK }],
    [Number.NaN, -1, "", { percent: 0, percentText: "0%", countText: "0 of 0", fileText: BLANK }],
  ])("%d of %d", (done, total, name, view) => {
    expect(progressView(done, total, name)).toEqual(view);
  });

  it.each([
    ["Pictures › Recovered from CARD", "To Pictures › Recovered from CARD"],
    ["", "To your computer"],
    [null, "To your computer"],
  ])("destination %s", (display, line) => {
    expect(toLine(display, "your computer")).toBe(line);
  });
});

describe("the done screen", () => {
  it.each([
    [20_000, 0, 1],
    [15_000, 5_000, 1],
    [0, 0, 1],
    [89_000, 0, 1],
    [90_000, 0, 2],
    [600_000, 125_000, 12],
    [Number.NaN, 125_000, 2],
  ])("scan %d ms and recovery %d ms: finished in %d min", (scanMs, recoveryMs, minutes) => {
    expect(finishedMinutes(scanMs, recoveryMs)).toBe(minutes);
  });

  it.each([
    [1, "1 file recovered"],
    [12, "12 files recovered"],
  ])("%d recovered", (n, text) => {
    expect(doneTitle(n)).toBe(text);
  });

  it("names the folder by its display text, or by its path when the backend gave none", () => {
    expect(savedLine(result(), true)).toBe("Saved to Pictures › Recovered from CARD, in their original folders.");
    expect(savedLine(result({ display: "" }), true)).toBe("Saved to /home/ana/Pictures/Recovered from CARD, in their original folders.");
    expect(savedLine(result(), false)).toBe("Saved to Pictures › Recovered from CARD.");
  });

  it("speaks of original folders only when a file that came back kept one", () => {
    const scan = newScanRecord(1, "CARD", null, false);
    applyFound(scan, {
      scan_id: 1,
      files: [file(1, { found_by: "deep_scan" }), file(2, { found_by: "deep_scan" }), file(3, { folder: ["DCIM"], has_original_folder: true })],
    });
    // A formatted card: everything came from the deep scan.
    expect(keptFolders(scan, result({ recovered_ids: [1, 2] }))).toBe(false);
    expect(keptFolders(scan, result({ recovered_ids: [1, 3] }))).toBe(true);
    // A backend that does not list what it wrote: everything that was not left out.
    const { recovered_ids: _, ...unlisted } = result();
    scan.deselected.add(3);
    expect(keptFolders(scan, unlisted)).toBe(false);
    scan.deselected.delete(3);
    expect(keptFolders(scan, unlisted)).toBe(true);
  });

  it.each([
    [1, "The 1 partly damaged file is in a separate folder called Needs Checking, with everything that was still on the card. "],
    [2, "The 2 partly damaged files are in a separate folder called Needs Checking, with everything that was still on the card. "],
  ])("damaged banner for %d", (n, lead) => {
    expect(damagedLead(n) + ENHANCE_HINT + DAMAGED_TAIL).toBe(
      `${lead}AI photo repair and enhance tools can often improve them; try them on a copy. Open a few before you reuse the card.`,
    );
  });

  it.each([
    [1, "1 file could not be read from the drive. Rescanning with the card in a different reader sometimes helps."],
    [3, "3 files could not be read from the drive. Rescanning with the card in a different reader sometimes helps."],
  ])("failed banner for %d", (n, text) => {
    expect(failedText(n)).toBe(text);
  });

  const DRIVE = "could not be read from the drive. Rescanning with the card in a different reader sometimes helps.";
  it.each([
    ["nothing failed", {}, []],
    ["the card alone, or a backend that does not tell the two apart", { failed: 3 }, [`3 files ${DRIVE}`]],
    [
      "the destination alone",
      { failed: 12, dest_failed: 12, dest_error: "No space left on device" },
      ["12 files could not be saved to Pictures › Recovered from CARD: No space left on device."],
    ],
    [
      "both, each blamed for its own",
      { failed: 5, dest_failed: 1, dest_error: "File too large" },
      ["1 file could not be saved to Pictures › Recovered from CARD: File too large.", `4 files ${DRIVE}`],
    ],
    [
      "no display text and a reason that ends its own sentence",
      { display: "", failed: 2, dest_failed: 2, dest_error: "Read-only file system." },
      ["2 files could not be saved to /home/ana/Pictures/Recovered from CARD: Read-only file system."],
    ],
    ["no reason given", { failed: 2, dest_failed: 2, dest_error: null }, ["2 files could not be saved to Pictures › Recovered from CARD."]],
    // Counts that do not add up never blame more files than failed.
    ["more refused than failed", { failed: 2, dest_failed: 9, dest_error: "Stale file handle" }, ["2 files could not be saved to Pictures › Recovered from CARD: Stale file handle."]],
  ] as const)("failure banners: %s", (_name, over, texts) => {
    expect(failureTexts(result(over))).toEqual(texts);
  });

  it("shows Not checked only when some files were not checked", () => {
    const plain = figures(result({ intact: 3, bytes: 2_500_000 }));
    expect(plain.map((f) => [f.label, f.format(f.value)])).toEqual([
      ["Intact", "3"],
      ["Partly damaged", "0"],
      ["Total size", "2.5 MB"],
    ]);
    expect(figures(result({ unchecked: 2 })).map((f) => f.label)).toContain("Not checked");
  });

  it("lists the recovered photos in order of arrival, only those written", () => {
    const scan = newScanRecord(1, "CARD", null, false);
    applyFound(scan, {
      scan_id: 1,
      files: [
        file(7),
        file(3, { kind: "video", ext: "mov" }),
        file(4, { ext: "psd" }),
        file(1),
        file(9),
        file(2),
      ],
    });
    scan.deselected.add(9);
    const ids = (r: RecoveryResult) => recoveredPhotos(scan, r).map((f) => f.id);
    expect(ids(result({ recovered_ids: [1, 2, 3, 4, 7] }))).toEqual([7, 1, 2]);
    // A backend that does not list what it wrote: everything that was not left out.
    const { recovered_ids: _, ...unlisted } = result();
    expect(ids(unlisted)).toEqual([7, 1, 2]);
  });
});

describe("the photo grid and the enhance offer", () => {
  it.each([
    [0, 5, "5 photos recovered", true, false],
    [0, 1, "1 photo recovered", true, false],
    [1, 5, "1 photo selected", true, true],
    [3, 5, "3 photos selected", true, true],
    [5, 5, "5 photos selected", false, true],
  ])("%d of %d chosen", (chosen, total, count, selectAll, clear) => {
    expect(gridHead(chosen, total)).toEqual({ count, selectAll, clear });
  });

  it.each([
    [0, "Enhance Photos…"],
    [1, "Enhance 1 Photo"],
    [3, "Enhance 3 Photos"],
  ])("button with %d chosen", (n, text) => {
    expect(enhanceButtonText(n)).toBe(text);
  });

  it("offers the chosen photos in grid order, or all when none is chosen", () => {
    const photos = [file(4), file(1), file(8), file(2)];
    expect(photosToEnhance(photos, new Set([2, 4, 8])).map((p) => p.id)).toEqual([4, 8, 2]);
    expect(photosToEnhance(photos, new Set()).map((p) => p.id)).toEqual([4, 1, 8, 2]);
  });

  const intact = [file(1, { condition: "intact" })];
  const damaged = [file(1, { condition: "intact" }), file(2, { condition: "damaged" })];
  it.each([
    ["no answer", null, damaged, { button: false, damagedLink: false }],
    ["local false", { local: false, cloud: true }, damaged, { button: false, damagedLink: false }],
    ["no photos", { local: true, cloud: false }, [], { button: false, damagedLink: false }],
    ["intact photos", { local: true, cloud: false }, intact, { button: true, damagedLink: false }],
    ["a damaged photo", { local: true, cloud: false }, damaged, { button: true, damagedLink: true }],
    ["only photos it cannot read", { local: true, cloud: false }, [file(1, { name: "IMG_1.HEIC", ext: "heic" })], { button: false, damagedLink: false }],
    [
      "a damaged photo it cannot read",
      { local: true, cloud: false },
      [...intact, file(2, { name: "IMG_2.AVIF", ext: "avif", condition: "damaged" })],
      { button: true, damagedLink: false },
    ],
  ])("%s", (_name, status, photos, offer) => {
    expect(enhanceOffer(status, photos)).toEqual(offer);
  });
});
