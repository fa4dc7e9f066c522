import { describe, expect, it } from "vitest";
import { newReview, newScanRecord, type Condition, type FoundFile, type ReviewRecord, type ScanRecord } from "../../../src/records";
import {
  arrowTarget,
  conditionItems,
  crumbText,
  facts,
  folderRows,
  footer,
  kindItems,
  moreText,
  pickAmong,
  selectAllState,
  sidebar,
  sift,
  verdict,
} from "../../../src/screens/results/review";
import { file } from "../../fixtures";

// The grid's list, the sidebar's counts and the sidebar, each from one pass over the files.
const filterFiles = (files: readonly FoundFile[], r: ReviewRecord): FoundFile[] => sift(files, r).filtered;
const sidebarCounts = (files: readonly FoundFile[], r: ReviewRecord) => sift(files, r).counts;
const sidebarOf = (files: readonly FoundFile[], r: ReviewRecord, scanName: string) => sidebar(sift(files, r).counts, r, scanName);

function review(over: Partial<ReviewRecord> = {}): ReviewRecord {
  return { ...newReview(), ...over };
}

function scanOf(files: FoundFile[], over: Partial<ScanRecord> = {}): ScanRecord {
  const scan = { ...newScanRecord(1, "CARD", null, false), ...over };
  for (const f of files) {
    scan.files.set(f.id, f);
    scan.order.push(f.id);
  }
  return scan;
}

const inFolder = (id: number, folder: string[], over: Partial<FoundFile> = {}) =>
  file(id, { folder, has_original_folder: true, ...over });

// Two kinds, three conditions, two folders and the no-folder group, in one small card.
const CARD = [
  inFolder(1, ["DCIM"], { kind: "photo", condition: "intact" }),
  inFolder(2, ["DCIM"], { kind: "photo", condition: "damaged" }),
  inFolder(3, ["DCIM"], { kind: "video", condition: "intact", name: "MVI_3.MP4" }),
  inFolder(4, ["MISC"], { kind: "video", condition: "unchecked", name: "MVI_4.MP4" }),
  file(5, { kind: "photo", condition: "unchecked", found_by: "deep_scan" }),
];

describe("filters", () => {
  it.each([
    ["nothing set", {}, [1, 2, 3, 4, 5]],
    ["one kind", { kind: "video" }, [3, 4]],
    ["conditions", { conditions: new Set<Condition>(["damaged", "unchecked"]) }, [2, 4, 5]],
    ["a folder", { folder: "DCIM" }, [1, 2, 3]],
    ["the files without a folder", { folder: "" }, [5]],
    ["a search in another case", { query: "mvi" }, [3, 4]],
    ["everything at once", { kind: "video", folder: "DCIM", query: "MVI", conditions: new Set<Condition>(["intact"]) }, [3]],
  ])("%s", (_name, over, ids) => {
    expect(filterFiles(CARD, review(over)).map((f) => f.id)).toEqual(ids);
  });

  // The search compares names without regard to case, anywhere in the name, and nothing else.
  it.each([
    ["upper-case text finds a lower-case name", "BEACH", ["beach.jpg"], [1]],
    ["lower-case text finds an upper-case name", "img_", ["IMG_0012.JPG"], [1]],
    ["letters beyond ASCII fold too", "été", ["ÉTÉ 2023.JPG"], [1]],
    ["any part of the name, blanks included", "h d", ["Beach day.jpg", "beach-day.jpg"], [1]],
    ["not the folder", "dcim", ["IMG_1.JPG"], []],
    ["the text as written, not as a pattern", "img.*", ["IMG_1.JPG", "img.*.jpg"], [2]],
  ])("search: %s", (_name, query, names, ids) => {
    const files = names.map((name, i) => inFolder(i + 1, ["DCIM"], { name }));
    expect(filterFiles(files, review({ query })).map((f) => f.id)).toEqual(ids);
  });

  // The names are read once per record; a record the scan sends again must be searched as
  // it now is.
  it("searches a file sent again under its new name", () => {
    const first = file(1, { name: "Recovered 00001.jpg" });
    const r = review({ query: "img" });
    expect(filterFiles([first], r)).toEqual([]);
    const again = { ...first, name: "IMG_0001.JPG" };
    expect(filterFiles([again], r)).toEqual([again]);
    expect(filterFiles([first], r)).toEqual([]);
  });

  it("agrees with the sidebar's count of the chosen filters", () => {
    for (const over of [{}, { kind: "video" }, { query: "img" }, { folder: "DCIM", conditions: new Set<Condition>(["intact"]) }]) {
      const r = review(over);
      const { filtered, counts } = sift(CARD, r);
      expect(filtered.length).toBe(counts.kinds.get(r.kind));
    }
  });

  it("files a kind the filters do not know with the other files", () => {
    const odd = [file(1, { kind: "font" }), file(2, { kind: "other" })];
    expect(filterFiles(odd, review({ kind: "other" })).map((f) => f.id)).toEqual([1, 2]);
  });
});

describe("the picked file", () => {
  const shown = [file(3), file(1), file(2)];
  it.each([
    ["stays while the filters let it through", shown, 2, 2],
    ["gives way to the first file shown once hidden", shown, 9, 3],
    ["is the first file shown when nothing was picked", shown, null, 3],
    ["is none when the filters hide everything", [], 2, null],
    ["is none over an empty list with nothing picked", [], null, null],
  ])("%s", (_name, filtered, picked, want) => {
    expect(pickAmong(filtered, picked)).toBe(want);
  });
});

describe("sidebar counts", () => {
  // Each count ignores its own filter and applies all the others.
  it.each([
    ["no filters", {}, { all: 5, photo: 3, video: 2 }, { intact: 2, damaged: 1, unchecked: 2 }, [["DCIM", 3], ["MISC", 1], ["", 1]]],
    ["videos", { kind: "video" }, { all: 5, photo: 3, video: 2 }, { intact: 1, damaged: 0, unchecked: 1 }, [["DCIM", 1], ["MISC", 1]]],
    [
      "intact only",
      { conditions: new Set<Condition>(["intact"]) },
      { all: 2, photo: 1, video: 1 },
      { intact: 2, damaged: 1, unchecked: 2 },
      [["DCIM", 2]],
    ],
    ["folder DCIM", { folder: "DCIM" }, { all: 3, photo: 2, video: 1 }, { intact: 2, damaged: 1, unchecked: 0 }, [["DCIM", 3], ["MISC", 1], ["", 1]]],
    ["a search", { query: "img" }, { all: 3, photo: 3, video: 0 }, { intact: 1, damaged: 1, unchecked: 1 }, [["DCIM", 2], ["", 1]]],
  ])("with %s", (_name, over, kinds, conditions, folders) => {
    const counts = sidebarCounts(CARD, review(over));
    for (const [kind, n] of Object.entries(kinds)) expect(counts.kinds.get(kind), kind).toBe(n);
    expect(counts.conditions).toEqual(conditions);
    expect(folderRows(counts.folders, null).map((r) => [r.path, r.count])).toEqual(folders);
  });

  it("lists All files, the chosen kind and the kinds the scan holds, whatever the filters", () => {
    const counts = sidebarCounts(CARD, review({ kind: "archive", query: "nothing like it" }));
    expect(kindItems(counts, "archive").map((k) => [k.key, k.count, k.active])).toEqual([
      ["all", 0, false],
      ["photo", 0, false],
      ["video", 0, false],
      ["archive", 0, true],
    ]);
  });

  it.each([
    ["ticked with no unchecked files: hidden", [file(1, { condition: "intact" })], ["intact", "damaged", "unchecked"], ["intact", "damaged"]],
    ["unticked with no unchecked files: kept to tick again", [file(1, { condition: "intact" })], ["intact", "damaged"], ["intact", "damaged", "unchecked"]],
    ["ticked with unchecked files: shown", [file(1)], ["intact", "damaged", "unchecked"], ["intact", "damaged", "unchecked"]],
  ])("Not checked row %s", (_name, files, ticked, rows) => {
    const set = new Set(ticked as Condition[]);
    const items = conditionItems(sidebarCounts(files, review({ conditions: set })), set);
    expect(items.map((c) => c.condition)).toEqual(rows);
  });

  it("keeps its key while only the grid would change, and changes it with any count", () => {
    const r = review();
    const before = sidebarOf(CARD, r, "CARD").key;
    expect(sidebarOf([...CARD], r, "CARD").key).toBe(before);
    expect(sidebarOf([...CARD, file(6)], r, "CARD").key).not.toBe(before);
    expect(sidebarOf(CARD, review({ kind: "photo" }), "CARD").key).not.toBe(before);
    expect(sidebarOf(CARD, r, "OTHER").key).not.toBe(before);
  });
});

describe("folder rows", () => {
  it("keeps the 12 busiest folders, puts files without a folder last and drops them first", () => {
    const counts = new Map<string, number>([["", 50]]);
    for (let i = 1; i <= 13; i++) counts.set(`F${i}`, i);
    const rows = folderRows(counts, null);
    expect(rows.map((r) => r.path)).toEqual(["F13", "F12", "F11", "F10", "F9", "F8", "F7", "F6", "F5", "F4", "F3", "F2"]);

    counts.delete("F1");
    counts.delete("F2");
    expect(folderRows(counts, null).map((r) => r.path).slice(-2)).toEqual(["F3", ""]);
  });

  it("keeps the order of first arrival between equal counts", () => {
    const counts = new Map([["B", 2], ["", 2], ["A", 2], ["C", 3]]);
    expect(folderRows(counts, null).map((r) => r.path)).toEqual(["C", "B", "A", ""]);
  });

  it.each([
    ["", "No original folder", "Found by deep scan; the original name and folder are lost"],
    ["DCIM/100CANON", "100CANON", "DCIM › 100CANON"],
    ["DCIM/", "Top level", "DCIM › "],
  ])("labels %j as %j with the title %j", (path, label, title) => {
    expect(folderRows(new Map([[path, 1]]), null)[0]).toMatchObject({ label, title, count: 1 });
  });

  it("keeps a row for the chosen folder even when nothing is in it, so it can be cleared", () => {
    const counts = new Map<string, number>();
    for (let i = 1; i <= 13; i++) counts.set(`F${i}`, 100 - i);
    expect(folderRows(counts, "F13").map((r) => [r.path, r.active])).toContainEqual(["F13", true]);
    expect(folderRows(new Map(), "Pictures/Trip")).toEqual([
      { path: "Pictures/Trip", label: "Trip", title: "Pictures › Trip", count: 0, active: true },
    ]);
  });

  it.each([
    [null, "All folders"],
    ["", "No original folder"],
    ["DCIM/100CANON", "DCIM › 100CANON"],
  ])("the crumb for %j reads %j", (folder, text) => {
    expect(crumbText(folder)).toBe(text);
  });
});

describe("selection", () => {
  it.each([
    ["nothing left out", [], "on"],
    ["one left out", [2], "mixed"],
    ["all left out", [1, 2, 3], "off"],
    ["only files outside the filter left out", [9], "on"],
  ])("Select all with %s is %s", (_name, left, mark) => {
    expect(selectAllState([file(1), file(2), file(3)], new Set(left))).toBe(mark);
  });

  it("is empty over an empty list", () => {
    expect(selectAllState([], new Set())).toBe("off");
  });

  it.each([
    ["nothing left out", 12, [], "done", { selected: "12 files selected", detail: " · 12 KB", button: "Recover All", disabled: false }],
    ["one file, running", 1, [], "deep", { selected: "1 file selected", detail: " · 1 KB · scan still running", button: "Recover All", disabled: false }],
    ["one left out", 12, [3], "stopped", { selected: "11 files selected", detail: " · 11 KB", button: "Recover 11 Files", disabled: false }],
    ["all but one left out", 3, [1, 2], "done", { selected: "1 file selected", detail: " · 1 KB", button: "Recover 1 File", disabled: false }],
    ["all left out", 2, [1, 2], "quick", { selected: "0 files selected", detail: " · 0 bytes · scan still running", button: "Recover 0 Files", disabled: true }],
  ])("footer with %s", (_name, n, left, phase, want) => {
    const files = Array.from({ length: n }, (_, i) => file(i + 1));
    expect(footer(scanOf(files, { phase, deselected: new Set(left) }))).toMatchObject(want);
  });

  it("counts files left out behind a filter", () => {
    const scan = scanOf([file(1, { size: 2_500_000 }), file(2, { kind: "video", size: 1_000_000 })], { phase: "done" });
    scan.deselected.add(2);
    expect(footer(scan)).toMatchObject({ selected: "1 file selected", detail: " · 2.5 MB", button: "Recover 1 File" });
  });
});

describe("paging", () => {
  it.each([
    [1000, 240, "Show 240 more of 760"],
    [1000, 720, "Show 240 more of 280"],
    [1000, 960, "Show 40 more of 40"],
    [1000, 1200, null],
    [240, 240, null],
    [0, 240, null],
    [5000, 240, "Show 240 more of 4,760"],
  ])("%i matching with %i shown: %j", (matching, shown, text) => {
    expect(moreText(matching, shown)).toBe(text);
  });
});

describe("arrow keys", () => {
  it.each([
    ["ArrowRight", 0, 10, 4, 1],
    ["ArrowLeft", 1, 10, 4, 0],
    ["ArrowLeft", 0, 10, 4, 0],
    ["ArrowRight", 9, 10, 4, 9],
    ["ArrowDown", 1, 10, 4, 5],
    ["ArrowDown", 7, 10, 4, 9],
    ["ArrowUp", 5, 10, 4, 1],
    ["ArrowUp", 2, 10, 4, 0],
    ["ArrowDown", 0, 10, 0, 1],
    ["ArrowRight", -1, 10, 4, 0],
    ["ArrowUp", -1, 10, 4, 0],
    ["Enter", 3, 10, 4, null],
    ["ArrowDown", -1, 0, 4, null],
  ])("%s from %i of %i with %i a row goes to %j", (key, index, count, perRow, target) => {
    expect(arrowTarget(key, index, count, perRow)).toBe(target);
  });
});

describe("inspector", () => {
  const DAMAGED =
    " Part of this file was overwritten, so it comes back with what is still there. It is saved to a separate Needs Checking folder. AI photo repair and enhance tools can often improve it.";
  const CAMERA =
    " The preview is the one your camera stored inside the file. The photo itself is recovered exactly as found; open a few afterwards to be sure.";
  const NOT_YET = " This file has not been checked yet. It is recovered exactly as found.";
  const CANNOT = " This format cannot be opened in the app yet, so it is recovered exactly as found.";

  it.each([
    ["intact", { condition: "intact" }, "linux", "Intact.", " Read back in full and opens correctly."],
    ["damaged", { condition: "damaged" }, "linux", "Partly damaged.", DAMAGED],
    ["RAW on linux", { ext: "cr3" }, "linux", "Not checked.", CAMERA],
    ["RAW on mac", { ext: "cr3" }, "mac", "Not checked.", NOT_YET],
    ["a JPEG", { ext: "jpg" }, "windows", "Not checked.", NOT_YET],
    ["a video", { kind: "video", ext: "mp4" }, "linux", "Not checked.", NOT_YET],
    ["a Photoshop file", { ext: "psd" }, "linux", "Not checked.", CANNOT],
    [
      "an intact file on reused space",
      { condition: "intact", likely_overwritten: true },
      "linux",
      "Intact.",
      " Read back in full and opens correctly. Part of the drive it used has since been reused.",
    ],
  ] as const)("verdict for %s", (_name, over, platform, lead, rest) => {
    const f = file(1, { condition: "unchecked", ...(over as Partial<FoundFile>) });
    expect(verdict(f, platform)).toMatchObject({ lead, rest });
  });

  it("takes the date taken over the file's date, and lists what the preview told", () => {
    const f = inFolder(1, ["DCIM", "100CANON"], { modified: "2021-12-31T23:59:58" });
    const preview = { data_url: null, width: 6000, height: 4000, taken: "2024:03:07 09:05:33", camera: "Canon EOS R6", condition: "intact" as const };
    expect(facts(f, preview)).toEqual([
      ["Taken", "7 Mar 2024, 09:05"],
      ["Dimensions", "6000 × 4000"],
      ["Camera", "Canon EOS R6"],
      ["Folder", "DCIM › 100CANON"],
      ["Found by", "Quick scan, original name kept"],
      ["Status", "Deleted"],
    ]);
  });

  it("falls back to the file's date and leaves out what is not known", () => {
    const f = file(1, { modified: "2021-12-31T23:59:58", found_by: "deep_scan", deleted: false });
    const preview = { data_url: null, width: 6000, height: null, taken: "no date", camera: null, condition: "unchecked" as const };
    expect(facts(f, preview)).toEqual([
      ["Modified", "31 Dec 2021, 23:59"],
      ["Folder", "No original folder"],
      ["Found by", "Deep scan, original name lost"],
      ["Status", "Not deleted"],
    ]);
    expect(facts(file(2), undefined).map(([term]) => term)).toEqual(["Folder", "Found by", "Status"]);
  });
});
