import { describe, expect, it } from "vitest";
import type { EnhanceOp } from "../../../src/api";
import {
  canEnhance,
  chosenPhotos,
  disabledOps,
  estimateSeconds,
  estimateText,
  firstChoices,
  leftOutNote,
  opsInEffect,
  primaryText,
  scaleFor,
  settingsOf,
  sizeNote,
  type Scale,
} from "../../../src/screens/enhance/enhance-choices";
import type { Condition } from "../../../src/records";
import { file } from "../../fixtures";

const photos = (...conditions: Condition[]) => conditions.map((condition, i) => file(i + 1, { condition }));
const LOCAL = { local: true, cloud: false };

describe("the first choices", () => {
  it.each([
    ["no damaged photo", photos("intact", "unchecked"), LOCAL, "all", ["upscale", "autofix"], ["crop", "restore"]],
    ["a damaged photo", photos("intact", "damaged"), LOCAL, "damaged", ["upscale", "crop"], ["restore"]],
    ["a damaged photo, with the AI service", photos("damaged"), { local: true, cloud: true }, "damaged", ["upscale", "crop"], []],
  ])("with %s", (_name, offered, status, which, ops, off) => {
    const first = firstChoices(offered, status);
    expect(first.which).toBe(which);
    expect([...first.ops].sort()).toEqual([...ops].sort());
    expect([...disabledOps(offered, status)].sort()).toEqual([...off].sort());
    expect([first.scale, first.strength, first.folder]).toEqual([2, "standard", null]);
  });

  it("chooses the damaged photos in their order, or all of them", () => {
    const offered = photos("damaged", "intact", "damaged");
    expect(chosenPhotos(offered, "damaged").map((p) => p.id)).toEqual([1, 3]);
    expect(chosenPhotos(offered, "all").map((p) => p.id)).toEqual([1, 2, 3]);
  });

  it("leaves the crop out when none of the chosen photos is damaged", () => {
    const ticked = new Set<EnhanceOp>(["crop", "autofix", "upscale"]);
    expect(opsInEffect(ticked, photos("intact"))).toEqual(["upscale", "autofix"]);
    expect(opsInEffect(ticked, photos("intact", "damaged"))).toEqual(["upscale", "autofix", "crop"]);
  });

  it("sends the ticked operations in their listed order, with the settings' keys in order", () => {
    const settings = settingsOf({
      which: "all",
      ops: new Set<EnhanceOp>(["crop", "upscale"]),
      scale: 4,
      strength: "gentle",
      folder: { path: "/backup/photos", display: "backup › photos" },
    });
    expect(JSON.stringify(settings)).toBe('{"ops":["upscale","crop"],"scale":4,"strength":"gentle","folder":"/backup/photos"}');
    expect(settingsOf({ ...firstChoices(photos("intact"), LOCAL) }).folder).toBeNull();
  });

  it.each([
    [1, "Enhance 1 Photo"],
    [12, "Enhance 12 Photos"],
    [1200, "Enhance 1,200 Photos"],
  ])("the primary button for %i photos reads %s", (n, text) => {
    expect(primaryText(n)).toBe(text);
  });
});

describe("the estimate", () => {
  const tail = ", 3 photos at a time. You can keep using this computer meanwhile.";

  it("takes 10 photos sharpened at 2x and fixed as 9 seconds", () => {
    expect(estimateSeconds(10, ["upscale", "autofix"], 2)).toBeCloseTo(9, 9);
  });

  it.each<[number, EnhanceOp[], Scale, string]>([
    [10, ["upscale", "autofix"], 2, `About 1 minute${tail}`],
    // 100 / 3 × 2.5 × 3.5 s is 4.9 minutes.
    [100, ["upscale"], 4, `About 5 minutes${tail}`],
    // Fewer photos than run at once take one photo's time.
    [2, ["restore"], 2, `About 1 minute${tail}`],
    [300, ["restore", "crop"], 1, `About 14 minutes${tail}`],
    [5, [], 2, "Choose at least one thing to do."],
  ])("%i photos, %j at %ix", (n, ops, scale, text) => {
    expect(estimateText(n, ops, scale, "this computer")).toBe(text);
  });
});

describe("the size of each photo", () => {
  it.each<[number, number, Scale, Scale]>([
    [3000, 2000, 4, 2],
    [3000, 2000, 2, 2],
    [5000, 3000, 2, 1],
    [4096, 10, 2, 2],
    [4097, 10, 2, 1],
    [2048, 1536, 4, 4],
    [800, 600, 1, 1],
    [0, 0, 4, 4],
  ])("%i x %i at %ix is enlarged %ix", (w, h, chosen, factor) => {
    expect(scaleFor(w, h, chosen)).toBe(factor);
  });

  const FOUR = "For small, old or cropped photos.";
  const TWO = "Twice as wide and tall. Good for most photos.";
  it.each<[number, number, Scale, string, string]>([
    [3000, 2000, 4, FOUR, `${FOUR} IMG_7.JPG: 3,000 × 2,000 → 6,000 × 4,000; 4× would pass 8,192 px, so it gets 2×.`],
    [3000, 2000, 2, TWO, `${TWO} IMG_7.JPG: 3,000 × 2,000 → 6,000 × 4,000.`],
    [
      5000,
      3000,
      2,
      TWO,
      `${TWO} IMG_7.JPG is already 5,000 × 3,000, so it is sharpened at its own size (the app makes photos up to 8,192 px across).`,
    ],
  ])("%i x %i at %ix", (w, h, chosen, hint, note) => {
    expect(sizeNote(hint, "IMG_7.JPG", w, h, chosen)).toBe(note);
  });
});

describe("the formats offered", () => {
  it.each([
    ["IMG_1.JPG", "jpg", true],
    ["scan.tiff", "tiff", true],
    ["a.webp", "webp", true],
    ["IMG_1005.HEIC", "heic", false],
    ["IMG_1005.AVIF", "avif", false],
    ["anim.gif", "gif", false],
    // The recovered copy's name decides, as it does for the enhancement.
    ["Recovered 00001.png", "jpg", true],
    [".jpg", "jpg", true],
  ])("%s (%s) can be enhanced: %s", (name, ext, can) => {
    expect(canEnhance(file(1, { name, ext }))).toBe(can);
  });

  it.each<[string[], string]>([
    [[], ""],
    [["IMG_1.HEIC"], "1 photo left out: HEIC can't be enhanced yet."],
    [["IMG_1.HEIC", "IMG_2.heic", "IMG_3.AVIF"], "3 photos left out: HEIC and AVIF can't be enhanced yet."],
    [["a.heic", "b.avif", "c.gif"], "3 photos left out: HEIC, AVIF and GIF can't be enhanced yet."],
  ])("%j", (names, note) => {
    expect(leftOutNote(names.map((name, i) => file(i + 1, { name, ext: "" })))).toBe(note);
  });
});
