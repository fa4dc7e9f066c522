import { describe, expect, it } from "vitest";
import { canPreview, folderLabel, formatTaken, kindIcon, tileColour, typeName } from "../src/files";

describe("file texts", () => {
  it.each([
    ["jpg", "JPEG image"],
    ["jpeg", "JPEG image"],
    ["cr2", "Canon RAW"],
    ["m2ts", "AVCHD video"],
    ["aif", "AIFF audio"],
    ["numbers", "Numbers spreadsheet"],
    ["apk", "Android app"],
    ["xyz", "XYZ file"],
    ["JPG", "JPG file"],
    ["constructor", "CONSTRUCTOR file"],
    ["", "File"],
  ])("typeName of %j is %s", (ext, name) => {
    expect(typeName({ ext })).toBe(name);
  });

  it.each([
    [false, ["DCIM"], "No original folder"],
    [true, [], "Top level of the drive"],
    [true, ["DCIM"], "DCIM"],
    [true, ["DCIM", "100CANON"], "DCIM › 100CANON"],
  ])("folderLabel with original folder %s and %j is %s", (has, folder, label) => {
    expect(folderLabel({ has_original_folder: has, folder })).toBe(label);
  });

  it.each([
    ["2024:03:07 09:05:33", "7 Mar 2024, 09:05"],
    ["2021-12-31T23:59:58", "31 Dec 2021, 23:59"],
    ["taken 2020-01-02 03:04 by hand", "2 Jan 2020, 03:04"],
    ["2020:13:02 03:04:00", "2 ? 2020, 03:04"],
    ["2020:00:02 03:04:00", "2 ? 2020, 03:04"],
    ["2020-01-02", null],
    ["2020/01/02 03:04", null],
    ["", null],
    [null, null],
    [undefined, null],
  ])("formatTaken of %j is %j", (text, shown) => {
    expect(formatTaken(text)).toBe(shown);
  });

  it.each([
    ["a", "#9A8F7E"],
    ["b", "#6F8F86"],
    ["", "#7C8FA6"],
    // 97 × 31 + 98 = 3105, and 3105 mod 12 = 9.
    ["ab", "#75869C"],
    // A character outside the basic plane counts once, by its first UTF-16 unit: 0xD83D mod 12 = 1.
    ["📷", "#9A8F7E"],
  ])("tileColour of %j is %s", (name, colour) => {
    expect(tileColour(name)).toBe(colour);
  });

  it("keeps long-name hashes within 32 bits", () => {
    let expected = 0n;
    const name = "Holiday at the sea, the whole family on the beach.jpg";
    for (const ch of name) expected = (expected * 31n + BigInt(ch.charCodeAt(0))) % 2n ** 32n;
    const colours = ["#7C8FA6", "#9A8F7E", "#6F8F86", "#8E7F93", "#A39270", "var(--faint)", "#6E8AA8", "#7F9479", "#A08678", "#75869C", "#8C8A6E", "#7A8E99"];
    expect(tileColour(name)).toBe(colours[Number(expected % 12n)]);
  });

  it.each([
    [{ kind: "photo", ext: "jpg" }, true],
    [{ kind: "photo", ext: "cr3" }, true],
    [{ kind: "photo", ext: "psd" }, false],
    [{ kind: "video", ext: "mp4" }, false],
  ])("canPreview of %j is %s", (file, can) => {
    expect(canPreview(file)).toBe(can);
  });

  it.each([
    ["photo", "photo"],
    ["document", "doc"],
    ["other", "folder"],
    ["all", "folder"],
    ["unknown", "folder"],
  ])("kindIcon of %s is %s", (kind, name) => {
    expect(kindIcon(kind)).toBe(name);
  });
});
