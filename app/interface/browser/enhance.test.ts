// The enhance dialog over the done screen against a mock backend: the tests hold the start of
// a job and send its events when each case needs them.
import { describe, expect, it } from "vitest";
import type { Locator } from "playwright-core";
import { foundFile as found, type Found } from "./fixtures";
import { jpeg, PICTURES, QUIET, recovery, toDone } from "./journey";
import { enhanceEnd, enhanceStep, ENHANCE_READY, mockSuite, stopTime, toasted, type MockPage } from "./mock";

const shows = (where: Locator, text: string) => expect.poll(() => where.allTextContents()).toEqual([text]);
const texts = (where: Locator, want: string[]) => expect.poll(() => where.allTextContents()).toEqual(want);

const openPage = mockSuite();
const open = (): Promise<MockPage> => openPage({ ...QUIET, ...ENHANCE_READY });


const photos = (n: number, damaged: number[] = []): Found[] =>
  Array.from({ length: n }, (_, i) => found(i + 1, damaged.includes(i + 1) ? { condition: "damaged" } : {}));

const matches = (args: Record<string, unknown>, want: Record<string, unknown>) =>
  Object.entries(want).every(([k, v]) => args[k] === v);

// Answers every waiting call of the command with these arguments: the done screen's grid and
// the dialog ask for the same small previews, each for itself.
async function answerEvery(mock: MockPage, cmd: string, args: Record<string, unknown>, body: { ok: unknown } | { error: string }) {
  await expect.poll(async () => (await mock.pending(cmd)).some((c) => matches(c.args, args))).toBe(true);
  for (const call of (await mock.pending(cmd)).filter((c) => matches(c.args, args))) {
    await mock.page.evaluate(([id, b]) => window.__mock.reply(id, b), [call.id, body] as const);
  }
}

const previewOf = (url: string | null, width: number, height: number) => ({
  ok: { data_url: url, width, height, taken: null, camera: null, condition: "unchecked" },
});

// Recovers the photos and opens the dialog from the done screen's button.
async function openDialogOver(mock: MockPage, files: Found[], damaged = 0): Promise<Locator> {
  await toDone(mock, files, recovery({ recovered: files.length, intact: files.length - damaged, damaged, recovered_ids: files.map((f) => f.id) }));
  const button = mock.page.locator(".btn-magic");
  await expect.poll(() => button.isVisible()).toBe(true);
  await button.click();
  const dialog = mock.page.getByRole("dialog", { name: "Enhance photos" });
  await dialog.waitFor();
  return dialog;
}

// Starts the job with the dialog's first choices and waits for its start to be asked.
async function start(mock: MockPage, dialog: Locator): Promise<void> {
  await dialog.locator(".enh-actions .btn-primary").click();
  await expect.poll(async () => (await mock.pending("enhance_start")).length).toBe(1);
}

const opRows = (dialog: Locator) =>
  dialog.locator('[aria-label="What to do"] .enh-choice').evaluateAll((rows) =>
    rows.map((row) => {
      const input = row.querySelector("input") as HTMLInputElement;
      return [row.querySelector("b")?.textContent, input.checked, input.disabled, row.classList.contains("off")];
    }),
  );

const focused = (mock: MockPage) => mock.page.evaluate(() => document.activeElement?.textContent ?? null);

interface Rect {
  left: number;
  top: number;
  width: number;
  height: number;
}

// Where the picture itself stands on screen, inside its element's box as the element's
// object-fit lays it out, once it has loaded.
async function shownRect(img: Locator): Promise<Rect> {
  await expect.poll(() => img.evaluate((i: HTMLImageElement) => i.complete && i.naturalWidth > 0)).toBe(true);
  return img.evaluate((i: HTMLImageElement) => {
    const box = i.getBoundingClientRect();
    const fit = getComputedStyle(i).objectFit;
    if (fit === "fill") return { left: box.left, top: box.top, width: box.width, height: box.height };
    const scales = [box.width / i.naturalWidth, box.height / i.naturalHeight];
    const scale = fit === "cover" ? Math.max(...scales) : Math.min(...scales);
    const width = i.naturalWidth * scale;
    const height = i.naturalHeight * scale;
    return { left: box.left + (box.width - width) / 2, top: box.top + (box.height - height) / 2, width, height };
  });
}

// A photo of this size made by the page: a scene down to row `scene`, and below it the flat
// grey a card leaves where a file's data ran out.
const picture = (mock: MockPage, width: number, height: number, scene: number) =>
  mock.page.evaluate(
    ([w, h, s]) => {
      const canvas = document.createElement("canvas");
      canvas.width = w;
      canvas.height = h;
      const g = canvas.getContext("2d");
      if (g !== null) {
        const sky = g.createLinearGradient(0, 0, 0, s);
        sky.addColorStop(0, "#4a7bd0");
        sky.addColorStop(1, "#d9a441");
        g.fillStyle = sky;
        g.fillRect(0, 0, w, s);
        g.fillStyle = "#808080";
        g.fillRect(0, s, w, h - s);
      }
      return canvas.toDataURL("image/jpeg");
    },
    [width, height, scene] as const,
  );

const TAIL = ", 3 photos at a time. You can keep using this computer meanwhile.";

describe("choosing", () => {
  it("starts on the damaged photos and renews the note, estimate and button with every choice", async () => {
    const mock = await open();
    const { page } = mock;
    await toDone(mock, photos(10, [2, 5]), recovery({ recovered: 10, intact: 8, damaged: 2, recovered_ids: photos(10).map((f) => f.id) }));
    await shows(page.locator(".btn-magic"), "Enhance Photos…");
    await page.locator(".banner.warn").getByRole("button", { name: "Enhance damaged photos" }).click();
    const dialog = page.getByRole("dialog", { name: "Enhance photos" });
    await dialog.waitFor();

    await shows(dialog.locator(".lede"), "Enhanced copies are saved as new files. Your recovered photos are not changed.");
    await texts(dialog.locator('[aria-label="Which photos"] .enh-choice'), ["Partly damaged photos2 photos", "All recovered photos10 photos"]);
    expect(await dialog.getByRole("radio", { name: /^Partly damaged photos/ }).isChecked()).toBe(true);
    expect(await dialog.getByRole("radio", { name: "Next to the originals" }).isChecked()).toBe(true);
    await expect.poll(() => dialog.locator(".enh-mosaic-item").count()).toBe(2);
    expect(await dialog.locator(".enh-mosaic-item.damaged").count()).toBe(2);
    expect(await opRows(dialog)).toEqual([
      ["Sharpen and upscale", true, false, false],
      ["Fix colour and brightness", false, false, false],
      ["Crop away damaged parts", true, false, false],
      ["Restore with AINot available yet", false, true, true],
    ]);
    await shows(dialog.locator(".enh-estimate"), `About 1 minute${TAIL}`);
    const primary = dialog.locator(".enh-actions .btn-primary");
    await shows(primary, "Enhance 2 Photos");
    expect(await primary.isEnabled()).toBe(true);

    // The note starts at the size's hint and names the first chosen photo once its size is known.
    const notes = dialog.locator(".enh-sub-note");
    await texts(notes, ["Twice as wide and tall. Good for most photos.", "Right for most photos."]);
    await answerEvery(mock, "preview", { fileId: 2, maxPx: 240 }, previewOf(null, 3000, 2000));
    await expect
      .poll(() => notes.first().textContent())
      .toBe("Twice as wide and tall. Good for most photos. IMG_2.JPG: 3,000 × 2,000 → 6,000 × 4,000.");
    await dialog.getByRole("radio", { name: "4×" }).click();
    await expect
      .poll(() => notes.first().textContent())
      .toBe("For small, old or cropped photos. IMG_2.JPG: 3,000 × 2,000 → 6,000 × 4,000; 4× would pass 8,192 px, so it gets 2×.");
    await texts(dialog.locator('[aria-label="Size"] .on'), ["4×"]);
    expect(await dialog.getByRole("radio", { name: "4×" }).getAttribute("aria-checked")).toBe("true");
    await dialog.getByRole("radio", { name: "Strong" }).click();
    await expect.poll(() => notes.last().textContent()).toBe("Landscapes, buildings and text.");

    // All ten: seven pictures and the rest counted; the note waits for the new first photo.
    await dialog.getByRole("radio", { name: /^All recovered photos/ }).check();
    await expect.poll(() => dialog.locator(".enh-mosaic-item").count()).toBe(8);
    await shows(dialog.locator(".enh-mosaic-item.more"), "+3");
    await shows(primary, "Enhance 10 Photos");
    expect(await notes.first().textContent()).toBe("For small, old or cropped photos.");
    // 10 / 3 × (2.5 × 3.5 + 0.1) s rounds to a minute at least.
    await shows(dialog.locator(".enh-estimate"), `About 1 minute${TAIL}`);

    await dialog.getByRole("checkbox", { name: /^Sharpen and upscale/ }).uncheck();
    expect(await dialog.locator(".enh-sub").isHidden()).toBe(true);
    await dialog.getByRole("checkbox", { name: /^Crop away damaged parts/ }).uncheck();
    await shows(dialog.locator(".enh-estimate"), "Choose at least one thing to do.");
    expect(await primary.isDisabled()).toBe(true);

    await dialog.getByRole("button", { name: "Cancel" }).click();
    await expect.poll(() => page.locator(".enh-sheet").count()).toBe(0);
    await expect.poll(() => focused(mock)).toBe("Enhance damaged photos");
    expect(await mock.calls("enhance_start")).toEqual([]);
  });

  it("offers only the photos chosen on the done screen, none of them damaged", async () => {
    const mock = await open();
    const { page } = mock;
    await toDone(mock, photos(3), recovery({ recovered: 3, intact: 3, recovered_ids: [1, 2, 3] }));
    await page.getByRole("button", { name: "Choose IMG_3.JPG" }).click();
    await page.getByRole("button", { name: "Choose IMG_2.JPG" }).click();
    await shows(page.locator(".btn-magic"), "Enhance 2 Photos");
    await page.locator(".btn-magic").click();
    const dialog = page.getByRole("dialog", { name: "Enhance photos" });
    await dialog.waitFor();

    await texts(dialog.locator('[aria-label="Which photos"] .enh-choice'), ["All recovered photos2 photos"]);
    expect(await dialog.getByRole("radio", { name: /^All recovered photos/ }).isChecked()).toBe(true);
    expect(await opRows(dialog)).toEqual([
      ["Sharpen and upscale", true, false, false],
      ["Fix colour and brightness", true, false, false],
      ["Crop away damaged parts", false, true, true],
      ["Restore with AINot available yet", false, true, true],
    ]);
    // In grid order, so IMG_2 comes first.
    await answerEvery(mock, "preview", { fileId: 2, maxPx: 240 }, previewOf(null, 5000, 3000));
    await expect
      .poll(() => dialog.locator(".enh-sub-note").first().textContent())
      .toBe(
        "Twice as wide and tall. Good for most photos. IMG_2.JPG is already 5,000 × 3,000, so it is sharpened at its own size (the app makes photos up to 8,192 px across).",
      );

    // Escape closes here, and goes no further.
    await page.keyboard.press("Escape");
    await expect.poll(() => page.locator(".enh-sheet").count()).toBe(0);
    expect(await page.locator(".done-card").isVisible()).toBe(true);
    await expect.poll(() => focused(mock)).toBe("Enhance 2 Photos");
  });

  it("saves to a chosen folder, and closes with the backend's text when the start is refused", async () => {
    const mock = await open();
    const { page } = mock;
    const dialog = await openDialogOver(mock, photos(3));
    const folderText = dialog.locator(".enh-folder > span");
    const where = (name: string) => dialog.getByRole("radio", { name: new RegExp(`^${name}`) });

    await dialog.getByRole("button", { name: "Change" }).click();
    await expect.poll(async () => (await mock.pending("plugin:dialog|open")).length).toBe(1);
    expect(await mock.answer("plugin:dialog|open", null)).toEqual({
      options: { title: "Save enhanced photos to", directory: true, multiple: false, canCreateDirectories: true, defaultPath: PICTURES.path },
    });
    await expect.poll(() => where("Next to the originals").isChecked()).toBe(true);
    await shows(folderText, "Choose a folder…");

    // Choosing the folder line with no folder asks for one.
    await where("In a folder you choose").check();
    await expect.poll(async () => (await mock.pending("plugin:dialog|open")).length).toBe(1);
    await mock.answer("plugin:dialog|open", "/backup/photos");
    await shows(folderText, "/backup/photos");
    expect(await mock.answer("describe_folder", { path: "/backup/photos", display: "backup › photos", volume: "Backup · 2 TB free" })).toEqual({
      path: "/backup/photos",
    });
    await shows(folderText, "backup › photos");
    expect(await where("In a folder you choose").isChecked()).toBe(true);

    // Cancelling a change keeps the folder.
    await dialog.getByRole("button", { name: "Change" }).click();
    await expect.poll(async () => (await mock.pending("plugin:dialog|open")).length).toBe(1);
    expect((await mock.answer("plugin:dialog|open", null)).options).toMatchObject({ defaultPath: "/backup/photos" });
    await shows(folderText, "backup › photos");
    expect(await where("In a folder you choose").isChecked()).toBe(true);

    await start(mock, dialog);
    await expect.poll(() => dialog.evaluate((sheet) => sheet.classList.contains("working"))).toBe(true);
    const text = "Choose a folder on a different drive. Saving to the drive you are recovering from can overwrite the files you want back.";
    expect(await mock.fail("enhance_start", text)).toEqual({
      scanId: 1,
      fileIds: [1, 2, 3],
      settings: { ops: ["upscale", "autofix"], scale: 2, strength: "standard", folder: "/backup/photos" },
    });
    await toasted(mock, text);
    await expect.poll(() => page.locator(".enh-sheet").count()).toBe(0);
  });
});

describe("the choosing view's place", () => {
  it.each([
    [1040, 700],
    [1200, 780],
  ])("at %i x %i keeps the estimate and its buttons in view, and nothing moves when the size note fills in", async (width, height) => {
    const mock = await open();
    const { page } = mock;
    await page.setViewportSize({ width, height });
    const dialog = await openDialogOver(mock, photos(10, [2, 5]), 2);
    const primary = dialog.locator(".enh-actions .btn-primary");
    await shows(primary, "Enhance 2 Photos");
    const inView = async (what: Locator) => {
      const box = await what.boundingBox();
      if (box === null) throw new Error("not laid out");
      expect(box.y).toBeGreaterThanOrEqual(0);
      expect(box.y + box.height).toBeLessThanOrEqual(height);
      return box;
    };
    // Measured once the sheet has entered.
    await page.evaluate(() => Promise.all(document.getAnimations().map((a) => a.finished.catch(() => {}))));
    await inView(dialog.locator(".enh-estimate"));
    await inView(dialog.getByRole("button", { name: "Cancel" }));
    const before = await inView(primary);
    const note = dialog.locator(".enh-size-note");
    await shows(note, "Twice as wide and tall. Good for most photos.");

    const shot = await jpeg(mock, "#456");
    await answerEvery(mock, "preview", { fileId: 2, maxPx: 240 }, previewOf(shot, 4032, 3024));
    await shows(note, "Twice as wide and tall. Good for most photos. IMG_2.JPG: 4,032 × 3,024 → 8,064 × 6,048.");
    expect(await inView(primary)).toEqual(before);
  });

  it("leaves photos it cannot enhance out of the choice and says why", async () => {
    const mock = await open();
    const files = [found(1), found(2, { name: "IMG_2.HEIC", ext: "heic" }), found(3, { name: "IMG_3.AVIF", ext: "avif" })];
    const dialog = await openDialogOver(mock, files);
    await texts(dialog.locator('[aria-label="Which photos"] .enh-choice'), ["All recovered photos1 photo"]);
    await texts(dialog.locator('[aria-label="Which photos"] .enh-note'), ["2 photos left out: HEIC and AVIF can't be enhanced yet."]);
    await shows(dialog.locator(".enh-actions .btn-primary"), "Enhance 1 Photo");
    await start(mock, dialog);
    expect((await mock.pending("enhance_start"))[0]?.args.fileIds).toEqual([1]);
  });
});

describe("a job", () => {
  it("paints the stage tile by tile, follows the photos in the filmstrip and stops on Escape", async () => {
    const mock = await open();
    const { page } = mock;
    const dialog = await openDialogOver(mock, photos(3));
    // A finished photo's hold lasts as long as the test needs to look at it, however busy the machine.
    await stopTime(page);
    await start(mock, dialog);

    await shows(dialog.locator(".modal-title"), "Enhancing 3 photos");
    await texts(dialog.locator(".meta .num"), ["0 of 3", "Starting…"]);
    const thumbs = dialog.locator(".enh-strip .enh-thumb");
    const marks = () => thumbs.evaluateAll((all) => all.map((t) => t.className.replace("enh-thumb ", "")));
    await expect.poll(marks).toEqual(["next", "next", "next"]);
    // Nothing to stop before the job has a name.
    await page.keyboard.press("Escape");
    await shows(dialog.getByRole("button", { name: /^Stop/ }), "Stop");

    expect(await mock.answer("enhance_start", 7)).toEqual({
      scanId: 1,
      fileIds: [1, 2, 3],
      settings: { ops: ["upscale", "autofix"], scale: 2, strength: "standard", folder: null },
    });
    const [stageShot, tileShot, previewShot, resultShot] = await Promise.all([
      jpeg(mock, "#345"),
      jpeg(mock, "#c00"),
      jpeg(mock, "#0c0"),
      jpeg(mock, "#00c"),
    ]);
    const stage = dialog.locator(".enh-stage");
    const tiles = stage.locator(".enh-tile");
    const tileClass = (i: number) => tiles.nth(i).getAttribute("class");
    const status = dialog.locator(".enh-caption > span");

    await mock.emit("enhance-progress", enhanceStep(7, 0, "working", { stage_url: stageShot, width: 4000, height: 3000 }));
    await expect.poll(() => stage.locator(".enh-before").getAttribute("src")).toBe(stageShot);
    await shows(dialog.locator(".enh-caption b"), "IMG_1.JPG");
    expect(await tiles.count()).toBe(24);
    expect(await stage.evaluate((s) => s.style.width)).toBe("453px");
    expect(await tileClass(0)).toBe("enh-tile working");
    await expect.poll(marks).toEqual(["current", "next", "next"]);

    await mock.emit("enhance-progress", enhanceStep(7, 0, "working", { tile: { col: 0, row: 0, data_url: tileShot }, tiles_done: 1 }));
    await expect.poll(() => tileClass(0)).toBe("enh-tile done");
    expect(await tiles.nth(0).evaluate((t) => t.style.backgroundImage)).toContain(tileShot);
    expect(await tileClass(1)).toBe("enh-tile working");
    await shows(status, "Sharpening · part 1 of 24");

    // Another job's tile lands nowhere; this job's next one does.
    await mock.emit("enhance-progress", enhanceStep(8, 0, "working", { tile: { col: 1, row: 0, data_url: tileShot }, tiles_done: 2 }));
    await mock.emit("enhance-progress", enhanceStep(7, 0, "working", { tile: { col: 2, row: 0, data_url: tileShot }, tiles_done: 2 }));
    await expect.poll(() => tileClass(2)).toBe("enh-tile done");
    expect(await tileClass(1)).toBe("enh-tile working");

    // A second photo starts; the stage stays with the first until it is done and held.
    await mock.emit("enhance-progress", enhanceStep(7, 1, "working"));
    await expect.poll(marks).toEqual(["current", "current", "next"]);
    await mock.emit(
      "enhance-progress",
      enhanceStep(7, 0, "done", { result_url: resultShot, path: "/p/IMG_1 (enhanced).jpg", tiles_done: 24 }),
    );
    await shows(stage.locator(".enh-badge.show.ok"), "Enhanced");
    expect(await stage.evaluate((s) => s.classList.contains("finished"))).toBe(true);
    expect(await stage.locator(".enh-tile.working").count()).toBe(0);
    await shows(status, "Enhanced");
    await texts(dialog.locator(".meta .num"), ["1 of 3", "Less than a minute left"]);
    expect(await dialog.locator(".progress-fill").evaluate((f) => f.style.width)).toBe("33%");
    await expect.poll(marks).toEqual(["done", "current", "next"]);
    expect(await thumbs.nth(0).locator(".enh-thumb-mark svg").count()).toBe(1);

    // Held a moment, then it takes the next photo, whose stage image the job has not sent: the
    // larger preview.
    await page.clock.runFor(700);
    await shows(dialog.locator(".enh-caption b"), "IMG_1.JPG");
    await shows(status, "Enhanced");
    await page.clock.runFor(20);
    await shows(dialog.locator(".enh-caption b"), "IMG_2.JPG");
    await shows(status, "Starting…");
    await expect.poll(async () => (await mock.pending("preview")).some((c) => matches(c.args, { fileId: 2, maxPx: 1000 }))).toBe(true);
    await answerEvery(mock, "preview", { fileId: 2, maxPx: 1000 }, previewOf(previewShot, 3000, 2000));
    await expect.poll(() => stage.locator(".enh-before").getAttribute("src")).toBe(previewShot);
    expect(await stage.locator(".enh-tile.done").count()).toBe(0);
    expect(await stage.locator(".enh-badge.show").count()).toBe(0);

    await page.keyboard.press("Escape");
    const stop = dialog.getByRole("button", { name: /^Stop/ });
    await shows(stop, "Stopping…");
    expect(await stop.isDisabled()).toBe(true);
    await expect.poll(async () => (await mock.calls("enhance_stop")).map((c) => c.args)).toEqual([{ job: 7 }]);

    await mock.emit("enhance-progress", enhanceStep(7, 1, "skipped", { reason: "Nothing to improve" }));
    await shows(status, "Nothing to improve");
    await mock.emit("enhance-finished", enhanceEnd(7, { enhanced: 1, skipped: 1, stopped: true }));
    await page.clock.runFor(450);
    await shows(dialog.locator(".enh-result-head .modal-title"), "1 photo enhanced");
    await shows(dialog.locator(".enh-result-head .lede"), `Saved beside the originals in ${PICTURES.display}, named “(enhanced)”. Click one to compare.`);
    await texts(dialog.locator(".enh-note"), ["1 photo had nothing to improve. Stopped before the end; the rest were left as they are."]);
    expect(await dialog.getByRole("button", { name: "Compare IMG_1.JPG before and after" }).count()).toBe(1);
    await expect.poll(() => focused(mock)).toBe("Show in Files");

    await dialog.getByRole("button", { name: "Show in Files" }).click();
    await expect.poll(async () => (await mock.pending("reveal")).length).toBe(1);
    expect(await mock.fail("reveal", "No file manager found")).toEqual({ path: "/p/IMG_1 (enhanced).jpg" });
    await toasted(mock, "No file manager found");
  });

  it("lists what it made, and compares each with its original by mouse and keys", async () => {
    const mock = await open();
    const { page } = mock;
    const dialog = await openDialogOver(mock, photos(3));
    await start(mock, dialog);
    await mock.answer("enhance_start", 9);
    const [before1, after1, after3] = await Promise.all([jpeg(mock, "#222"), jpeg(mock, "#eee"), jpeg(mock, "#e80")]);
    await mock.emit("enhance-progress", enhanceStep(9, 0, "working", { before_url: before1 }));
    await mock.emit("enhance-progress", enhanceStep(9, 0, "done", { result_url: after1, path: "/p/IMG_1 (enhanced).jpg" }));
    await mock.emit("enhance-progress", enhanceStep(9, 2, "done", { result_url: after3, path: "/p/IMG_3 (enhanced).jpg", ai_redrawn: true }));
    await mock.emit("enhance-progress", enhanceStep(9, 1, "failed", { reason: "Could not open the recovered photo" }));
    await mock.emit("enhance-finished", enhanceEnd(9, { enhanced: 2, failed: 1 }));

    const results = dialog.locator(".enh-gallery .enh-result");
    await texts(results.locator(".enh-result-name"), ["IMG_1.JPG", "IMG_3.JPG"]);
    expect(await results.locator(".enh-result-tag").evaluateAll((t) => t.map((x) => x.className))).toEqual([
      "enh-result-tag ok",
      "enh-result-tag ai",
    ]);
    await texts(results.locator(".enh-result-tag"), ["Enhanced", "AI-redrawn"]);
    await texts(dialog.locator(".enh-note"), ["1 photo could not be enhanced."]);

    await results.first().click();
    const cmp = dialog.locator(".enh-cmp");
    const range = dialog.getByRole("slider", { name: "Before and after divider" });
    const line = () => cmp.locator(".enh-cmp-line").evaluate((l) => l.style.left);
    const clip = () => cmp.locator(".enh-cmp-before").evaluate((b) => b.style.clipPath);
    await texts(dialog.locator(".enh-caption"), ["IMG_1.JPG · 1 of 2"]);
    expect(await cmp.getByRole("img", { name: "Before" }).getAttribute("src")).toBe(before1);
    expect(await cmp.getByRole("img", { name: "After" }).getAttribute("src")).toBe(after1);
    expect(await range.inputValue()).toBe("50");
    expect([await line(), await clip()]).toEqual(["50%", "inset(0px 50% 0px 0px)"]);
    await texts(cmp.locator(".enh-cmp-label"), ["Before", "Enhanced"]);
    await texts(dialog.locator(".enh-note"), ["Drag the divider to compare. The original is kept as it was."]);
    expect(await dialog.getByRole("button", { name: "Previous photo" }).isDisabled()).toBe(true);

    await range.press("ArrowRight");
    await range.press("ArrowRight");
    expect(await range.inputValue()).toBe("52");
    expect([await line(), await clip()]).toEqual(["52%", "inset(0px 48% 0px 0px)"]);
    const box = await cmp.boundingBox();
    if (box === null) throw new Error("the compare frame is not laid out");
    await page.mouse.click(box.x + box.width * 0.25, box.y + box.height / 2);
    const value = Number(await range.inputValue());
    expect(Math.abs(value - 25)).toBeLessThanOrEqual(2);
    expect(await line()).toBe(`${value}%`);

    await dialog.getByRole("button", { name: "Next photo" }).click();
    await texts(dialog.locator(".enh-caption"), ["IMG_3.JPG · 2 of 2"]);
    // No original was sent for this one: both sides show the copy.
    expect(await cmp.getByRole("img", { name: "Before" }).getAttribute("src")).toBe(after3);
    await shows(cmp.locator(".enh-cmp-label.right.ai"), "AI-redrawn");
    await texts(dialog.locator(".enh-note"), [
      "Redrawn by AI: faces and fine detail may differ from the original. The original is kept as it was.",
    ]);
    expect(await dialog.getByRole("button", { name: "Next photo" }).isDisabled()).toBe(true);
    await dialog.getByRole("button", { name: "Show in Files" }).click();
    await expect.poll(async () => (await mock.pending("reveal")).length).toBe(1);
    expect(await mock.answer("reveal", null)).toEqual({ path: "/p/IMG_3 (enhanced).jpg" });

    await page.keyboard.press("Escape");
    await expect.poll(() => results.count()).toBe(2);
    await page.keyboard.press("Escape");
    await expect.poll(() => page.locator(".enh-sheet").count()).toBe(0);
  });

  // The crop keeps the photo's top rows at full width and drops the flat band below them, so
  // both sides must show those rows in the same place: the original is laid at the copy's
  // scale from the top, its band hidden past the copy's bottom edge.
  it.each([
    ["a landscape photo cropped", { width: 640, height: 480 }, 288, 2],
    ["a portrait photo cropped, taller than the frame may be", { width: 480, height: 640 }, 512, 2],
    ["a photo left its own shape", { width: 600, height: 400 }, 400, 1],
  ])("lines the original up with the copy: %s", async (_, original, keptRows, scale) => {
    const mock = await open();
    const dialog = await openDialogOver(mock, photos(1, [1]), 1);
    await start(mock, dialog);
    await mock.answer("enhance_start", 11);
    const [beforeShot, afterShot] = await Promise.all([
      picture(mock, original.width, original.height, keptRows),
      picture(mock, original.width * scale, keptRows * scale, keptRows * scale),
    ]);
    await mock.emit("enhance-progress", enhanceStep(11, 0, "working", { total: 1, before_url: beforeShot }));
    await mock.emit("enhance-progress", enhanceStep(11, 0, "done", { total: 1, result_url: afterShot, path: "/p/IMG_1 (enhanced).jpg" }));
    await mock.emit("enhance-finished", enhanceEnd(11, { enhanced: 1 }));
    await dialog.getByRole("button", { name: "Compare IMG_1.JPG before and after" }).click();

    const cmp = dialog.locator(".enh-cmp");
    const frameRect = () => cmp.evaluate((f) => f.getBoundingClientRect().toJSON() as Rect);
    const sides = ["left", "top", "width", "height"] as const;
    // The copy fills the frame: no strip of the frame shows the original alone. The frame takes
    // the copy's shape in the picture's load event, which a busy machine runs some while after
    // the picture reads as complete, so the fit is awaited before anything is measured.
    const gap = async () => {
      const [shown, frame] = [await shownRect(cmp.getByRole("img", { name: "After" })), await frameRect()];
      return Math.max(...sides.map((side) => Math.abs(shown[side] - frame[side])));
    };
    await expect.poll(gap).toBeLessThanOrEqual(1);
    const after = await shownRect(cmp.getByRole("img", { name: "After" }));
    const before = await shownRect(cmp.getByRole("img", { name: "Before" }));
    // Each kept row of the photo, and each column, at the same place on screen on both sides.
    for (const row of [0, keptRows / 2, keptRows]) {
      const onBefore = before.top + (row / original.height) * before.height;
      const onAfter = after.top + (row / keptRows) * after.height;
      expect(Math.abs(onBefore - onAfter)).toBeLessThanOrEqual(1);
    }
    expect(Math.abs(before.left - after.left)).toBeLessThanOrEqual(1);
    expect(Math.abs(before.width - after.width)).toBeLessThanOrEqual(1);
  });

  it("applies a short job that ended before its start was answered, and only that job", async () => {
    const mock = await open();
    const dialog = await openDialogOver(mock, photos(1));
    await start(mock, dialog);
    const [theirs, ours] = await Promise.all([jpeg(mock, "#f0f"), jpeg(mock, "#0ff")]);
    await mock.emit("enhance-progress", enhanceStep(3, 0, "done", { total: 1, result_url: theirs, path: "/p/theirs.jpg" }));
    await mock.emit("enhance-finished", enhanceEnd(3, { enhanced: 1 }));
    await mock.emit("enhance-progress", enhanceStep(4, 0, "done", { total: 1, result_url: ours, path: "/p/IMG_1 (enhanced).jpg" }));
    await mock.emit("enhance-finished", enhanceEnd(4, { enhanced: 1 }));
    await mock.answer("enhance_start", 4);

    await shows(dialog.locator(".enh-result-head .modal-title"), "1 photo enhanced");
    expect(await dialog.locator(".enh-result img").evaluateAll((all) => all.map((i) => i.getAttribute("src")))).toEqual([ours]);
    expect(await dialog.locator(".enh-note").count()).toBe(0);
  });

  it("paints a tile sent without a picture as done and goes on to the next part", async () => {
    const mock = await open();
    const dialog = await openDialogOver(mock, photos(1));
    await start(mock, dialog);
    await mock.answer("enhance_start", 6);
    const stageShot = await jpeg(mock, "#345");
    const stage = dialog.locator(".enh-stage");
    const tileClass = (i: number) => stage.locator(".enh-tile").nth(i).getAttribute("class");
    await mock.emit("enhance-progress", enhanceStep(6, 0, "working", { total: 1, stage_url: stageShot, width: 3000, height: 2000 }));
    await expect.poll(() => tileClass(0)).toBe("enh-tile working");
    await mock.emit("enhance-progress", enhanceStep(6, 0, "working", { total: 1, tile: { col: 0, row: 0, data_url: null }, tiles_done: 1 }));
    await expect.poll(() => tileClass(0)).toBe("enh-tile done");
    expect(await tileClass(1)).toBe("enh-tile working");
    await shows(dialog.locator(".enh-caption > span"), "Sharpening · part 1 of 24");
  });

  it("claims no success when no copy was made, and gives each photo's reason", async () => {
    const mock = await open();
    const files = [found(1, { name: "IMG_1005.JPG" }), found(2)];
    const dialog = await openDialogOver(mock, files);
    await start(mock, dialog);
    await mock.answer("enhance_start", 8);
    await mock.emit("enhance-progress", enhanceStep(8, 0, "failed", { total: 2, reason: "Could not open the recovered photo" }));
    await mock.emit("enhance-progress", enhanceStep(8, 1, "failed", { total: 2, reason: "Could not save: No space left on device (os error 28)" }));
    await mock.emit("enhance-finished", enhanceEnd(8, { failed: 2 }));

    await shows(dialog.locator(".enh-result-head .modal-title"), "0 photos enhanced");
    expect(await dialog.locator(".enh-mark").count()).toBe(0);
    expect(await dialog.locator(".enh-result-head .lede").count()).toBe(0);
    await texts(dialog.locator(".enh-note"), ["No photos were changed.", "2 photos could not be enhanced."]);
    await texts(dialog.getByRole("list", { name: "Photos not enhanced" }).locator("li"), [
      "IMG_1005.JPG: Could not open the recovered photo",
      "IMG_2.JPG: Could not save: No space left on device (os error 28)",
    ]);
  });

  it("lets a gallery of hundreds of copies scroll, each tile whole and clickable", async () => {
    const mock = await open();
    const { page } = mock;
    const many = photos(300);
    const dialog = await openDialogOver(mock, many);
    await start(mock, dialog);
    await mock.answer("enhance_start", 10);
    const shot = await jpeg(mock, "#468");
    for (let i = 0; i < many.length; i++) {
      await mock.emit("enhance-progress", enhanceStep(10, i, "done", { total: many.length, result_url: shot, path: `/p/IMG_${i + 1} (enhanced).jpg` }));
    }
    await mock.emit("enhance-finished", enhanceEnd(10, { enhanced: many.length }));
    const results = dialog.locator(".enh-gallery .enh-result");
    await expect.poll(() => results.count()).toBe(300);
    const heights = await results.evaluateAll((all) => all.map((r) => r.getBoundingClientRect().height));
    expect(Math.min(...heights)).toBeGreaterThanOrEqual(90);
    const gallery = dialog.locator(".enh-gallery");
    expect(await gallery.evaluate((g) => g.scrollHeight > g.clientHeight + 1000)).toBe(true);
    // A tile far down the list scrolls into view and opens its comparison.
    await results.nth(250).click();
    await texts(dialog.locator(".enh-caption"), ["IMG_251.JPG · 251 of 300"]);
    void page;
  });

  it("says so when every photo was left as it was", async () => {
    const mock = await open();
    const dialog = await openDialogOver(mock, photos(2));
    await start(mock, dialog);
    await mock.answer("enhance_start", 5);
    await mock.emit("enhance-progress", enhanceStep(5, 0, "skipped", { total: 2, reason: "Nothing to improve" }));
    await mock.emit("enhance-progress", enhanceStep(5, 1, "skipped", { total: 2 }));
    await mock.emit("enhance-finished", enhanceEnd(5, { skipped: 2 }));

    await shows(dialog.locator(".enh-result-head .modal-title"), "0 photos enhanced");
    await texts(dialog.locator(".enh-note"), ["No photos were changed.", "2 photos had nothing to improve."]);
    await dialog.getByRole("button", { name: "Show in Files" }).click();
    await expect.poll(async () => (await mock.pending("reveal")).length).toBe(1);
    expect(await mock.answer("reveal", null)).toEqual({ path: PICTURES.path });
    await dialog.getByRole("button", { name: "Close" }).click();
    await expect.poll(() => mock.page.locator(".enh-sheet").count()).toBe(0);
  });
});
