import { describe, expect, it } from "vitest";
import { wordsFor } from "../../../src/platform";
import {
  driveLists,
  estimateText,
  filterCount,
  keyboardList,
  moveSelection,
  reconcileSelection,
  usagePercent,
  type FilterKey,
} from "../../../src/screens/source/sources";
import { drive, INTERNAL } from "../../fixtures";

const CARD = drive("disk4");
const STICK = drive("disk5", { kind: "usb_drive" });
const IMAGE = drive("disk6", { kind: "disk_image" });
const SSD = drive("disk7", { kind: "external_ssd" });
const ALL = [CARD, STICK, IMAGE, SSD, INTERNAL];

describe("drive list rules", () => {
  it.each([
    ["all", false, ["disk4", "disk5", "disk6", "disk7"], ["disk0"], 5],
    ["all", true, ["disk4", "disk5", "disk6", "disk7"], [], 5],
    ["sd", false, ["disk4"], [], 1],
    ["usb", false, ["disk5", "disk6"], [], 2],
    ["hdd", false, ["disk7"], [], 1],
    ["mac", false, [], ["disk0"], 1],
    ["mac", true, [], [], 1],
  ] as [FilterKey, boolean, string[], string[], number][])(
    "filter %s, internal hidden %s",
    (filter, hide, external, internal, count) => {
      const lists = driveLists(ALL, filter, hide);
      expect(lists.external.map((d) => d.id)).toEqual(external);
      expect(lists.internal.map((d) => d.id)).toEqual(internal);
      expect(lists.showExternal).toBe(filter !== "mac");
      expect(lists.showInternal).toBe(filter === "all" || filter === "mac");
      expect(keyboardList(lists).map((d) => d.id)).toEqual(
        lists.showInternal ? [...external, ...internal] : external,
      );
      expect(filterCount(ALL, filter)).toBe(count);
    },
  );

  it.each([
    [[CARD, INTERNAL], null, "disk4"],
    [[INTERNAL], null, null],
    [[STICK, CARD], "disk4", "disk4"],
    [[STICK, INTERNAL], "disk4", "disk5"],
    [[INTERNAL], "disk4", null],
    [[CARD, INTERNAL], "disk0", "disk0"],
  ] as [typeof ALL, string | null, string | null][])("after a poll %#, the selection is %s", (list, before, after) => {
    expect(reconcileSelection(list, before)).toBe(after);
  });

  it.each([
    [null, 1, "disk4"],
    [null, -1, "disk4"],
    ["disk4", -1, "disk4"],
    ["disk4", 1, "disk5"],
    ["disk0", 1, "disk0"],
    ["disk9", -1, "disk4"],
  ] as [string | null, 1 | -1, string][])("from %s a step of %d selects %s", (from, step, to) => {
    expect(moveSelection([CARD, STICK, INTERNAL], from, step)).toBe(to);
  });

  it.each([
    [64e9, "12 minutes"],
    [1e6, "1 minute"],
    [0, "1 minute"],
    [8e12, "1,481 minutes"],
  ])("a drive of %d bytes takes about %s", (total, text) => {
    expect(estimateText(total)).toBe(text);
  });

  it.each([
    [null, 100, 0],
    [50, 0, 0],
    [25, 100, 25],
    [150, 100, 100],
  ])("used %s of %d fills %d%%", (used, total, percent) => {
    expect(usagePercent(used, total)).toBe(percent);
  });

  it("names the computer by platform", () => {
    expect(wordsFor("linux")).toMatchObject({ thisUpper: "This computer", your: "your computer", reveal: "Show in Files" });
    expect(wordsFor("windows")).toMatchObject({ thisLower: "this PC", fileManager: "File Explorer" });
    expect(wordsFor("mac").reader).toMatch(/^The password lets/);
    expect(wordsFor("windows").reader).toMatch(/^The permission lets/);
  });
});
