// The recover sheet, its progress sheet, the done screen and the viewer against a mock backend
// whose answers the tests hold and release.
import { describe, expect, it } from "vitest";
import type { Locator } from "playwright-core";
import { foundFile as found, type Found } from "./fixtures";
import {
  answerWhere,
  callsWhere,
  jpeg,
  PICTURES,
  preview,
  QUIET,
  recoverButton,
  recovery,
  toDone,
  toResults,
  toSheet,
} from "./journey";
import { mockSuite, toasted, type MockPage } from "./mock";

const shows = (where: Locator, text: string) => expect.poll(() => where.allTextContents()).toEqual([text]);

const CHOSEN = { path: "/chosen/path", display: "chosen › path", volume: "Backup · 2 TB free" };

const photos = (n: number): Found[] => Array.from({ length: n }, (_, i) => found(i + 1));

const openPage = mockSuite();
const open = (options: { fakeClock?: boolean } = {}): Promise<MockPage> => openPage(QUIET, options);

describe("the recover sheet", () => {
  it("sums up the chosen files and offers the default destination", async () => {
    const mock = await open();
    const { page } = mock;
    const files = [found(1, { size: 2_000_000 }), found(2, { size: 500_000 }), found(3, { kind: "video", ext: "mov", name: "MVI_3.MOV" })];
    await toSheet(mock, 7, files);
    await shows(page.locator(".sheet-title"), "Recover 3 files");
    await shows(page.locator(".sheet-left .lede"), "From EOS_DIGITAL · 2.5 MB");
    expect(await page.locator(".table-card .tr").allTextContents()).toEqual(["Photos2", "Videos1"]);
    await shows(page.locator(".dest .text"), "…");
    expect(await recoverButton(mock).textContent()).toBe("Recover 3 Files");
    expect(await recoverButton(mock).isDisabled()).toBe(true);
    await shows(page.locator(".sheet-right .fine"), "Your files stay on this computer and are never uploaded.");

    expect(await mock.answer("default_destination", PICTURES)).toEqual({ scanId: 7 });
    await shows(page.locator(".dest-display"), PICTURES.display);
    await shows(page.locator(".dest-volume"), PICTURES.volume);
    await expect.poll(() => recoverButton(mock).isEnabled()).toBe(true);
  });

  it("keeps the button disabled after a failed default until a folder is chosen, and offers that folder again", async () => {
    const mock = await open();
    const { page } = mock;
    await toSheet(mock, 1, photos(2));
    await mock.fail("default_destination", "No Pictures folder");
    await toasted(mock, "No Pictures folder");
    await shows(page.locator(".dest .text"), "…");
    expect(await recoverButton(mock).isDisabled()).toBe(true);

    // Cancelling the dialog changes nothing.
    await page.getByRole("button", { name: "Change…" }).click();
    await expect.poll(async () => (await mock.pending("plugin:dialog|open")).length).toBe(1);
    await mock.answer("plugin:dialog|open", null);
    await page.getByRole("button", { name: "Change…" }).click();
    await expect.poll(async () => (await mock.pending("plugin:dialog|open")).length).toBe(1);
    expect(await mock.answer("plugin:dialog|open", "/chosen/path")).toEqual({
      options: { title: "Save recovered files to", directory: true, multiple: false, canCreateDirectories: true },
    });
    await expect.poll(async () => (await mock.pending("describe_folder")).length).toBe(1);
    expect(await mock.answer("describe_folder", CHOSEN)).toEqual({ path: "/chosen/path" });
    await shows(page.locator(".dest-display"), CHOSEN.display);
    await expect.poll(() => recoverButton(mock).isEnabled()).toBe(true);

    // The next dialog starts at the chosen folder.
    await page.getByRole("button", { name: "Change…" }).click();
    await expect.poll(async () => (await mock.pending("plugin:dialog|open")).length).toBe(1);
    expect((await mock.answer("plugin:dialog|open", null)).options).toMatchObject({ defaultPath: "/chosen/path" });

    // Back to the review and in again: the chosen folder, not the default.
    await page.getByRole("button", { name: "Back to files" }).click();
    await page.locator(".footer-bar").getByRole("button", { name: /^Recover/ }).click();
    await expect.poll(async () => (await mock.pending("describe_folder")).length).toBe(1);
    expect(await mock.answer("describe_folder", CHOSEN)).toEqual({ path: "/chosen/path" });
    await shows(page.locator(".dest-display"), CHOSEN.display);
    expect(await mock.calls("default_destination")).toHaveLength(1);

    // A new scan starts again from the default.
    await page.getByRole("button", { name: "Source" }).click();
    await toSheet(mock, 2, photos(1));
    expect(await mock.answer("default_destination", PICTURES)).toEqual({ scanId: 2 });
    await shows(page.locator(".dest-display"), PICTURES.display);
    expect(await mock.calls("describe_folder")).toHaveLength(2);
  });

  it("shows a failed folder description and keeps the previous destination", async () => {
    const mock = await open();
    const { page } = mock;
    await toSheet(mock, 1, photos(1));
    await mock.answer("default_destination", PICTURES);
    await page.getByRole("button", { name: "Change…" }).click();
    await expect.poll(async () => (await mock.pending("plugin:dialog|open")).length).toBe(1);
    await mock.answer("plugin:dialog|open", "/gone");
    await expect.poll(async () => (await mock.pending("describe_folder")).length).toBe(1);
    await mock.fail("describe_folder", "No such file or directory (os error 2)");
    await toasted(mock, "No such file or directory (os error 2)");
    await shows(page.locator(".dest-display"), PICTURES.display);
    expect(await recoverButton(mock).isEnabled()).toBe(true);
  });

  it("recovers 1 file: 0 of 1, then 1 of 1 at 100% for 350 ms, then the done screen", async () => {
    const mock = await open({ fakeClock: true });
    const { page } = mock;
    await toSheet(mock, 3, photos(1));
    await mock.answer("default_destination", PICTURES);
    await expect.poll(() => recoverButton(mock).isEnabled()).toBe(true);
    await recoverButton(mock).click();

    const sheet = page.getByRole("dialog", { name: "Recovering files" });
    await shows(sheet.locator(".modal-title"), "Recovering 1 file");
    await shows(sheet.locator(".lede"), `To ${PICTURES.display}`);
    await shows(sheet.locator(".meta"), "0 of 10%");
    await expect.poll(async () => (await mock.pending("recover_files")).length).toBe(1);
    expect(await recoverButton(mock).isDisabled()).toBe(true);

    await mock.emit("recover-progress", { done: 0, total: 1, name: "IMG_1.JPG" });
    await shows(sheet.locator(".file"), "IMG_1.JPG");
    await mock.emit("recover-progress", { done: 1, total: 1, name: "" });
    await shows(sheet.locator(".meta .num").last(), "100%");

    expect(await mock.answer("recover_files", recovery({ recovered: 1, intact: 1, bytes: 1000, recovered_ids: [1] }))).toEqual({
      scanId: 3,
      fileIds: [1],
      dest: PICTURES.path,
    });
    await expect.poll(() => sheet.locator(".meta .num").allTextContents()).toEqual(["1 of 1", "100%"]);
    await expect.poll(() => sheet.locator(".progress-fill").getAttribute("style")).toContain("width: 100%");
    await page.clock.runFor(340);
    expect(await sheet.count()).toBe(1);
    expect(await page.locator(".done-card").count()).toBe(0);
    await page.clock.runFor(20);
    await page.locator(".done-card").waitFor();
    await expect.poll(() => sheet.count()).toBe(0);

    // The listener went with the recovery: a late event changes nothing and breaks nothing.
    await mock.emit("recover-progress", { done: 0, total: 9, name: "late" });
    await shows(page.locator(".done-title"), "1 file recovered");
  });

  it("sends the files in review order, without those left out", async () => {
    const mock = await open();
    const { page } = mock;
    const files = [
      found(1, { modified: "2021-01-01T10:00:00" }),
      found(2, { modified: "2023-05-01T10:00:00" }),
      found(3),
      found(4, { modified: "2022-01-01T10:00:00" }),
    ];
    await toResults(mock, 1, files);
    await page.getByRole("button", { name: "Leave out IMG_4.JPG" }).click();
    await page.locator(".footer-bar").getByRole("button", { name: /^Recover/ }).click();
    await mock.answer("default_destination", PICTURES);
    await shows(page.locator(".sheet-title"), "Recover 3 files");
    await recoverButton(mock).click();
    await expect.poll(async () => (await mock.pending("recover_files")).length).toBe(1);
    expect((await mock.pending("recover_files"))[0]?.args.fileIds).toEqual([2, 1, 3]);
  });

  it("shows a failed recovery's text unchanged and lets the user try again", async () => {
    const mock = await open();
    const { page } = mock;
    const refusal =
      "Choose a folder on a different drive. Saving to the drive you are recovering from can overwrite the files you want back.";
    await toSheet(mock, 1, photos(2));
    await mock.answer("default_destination", PICTURES);
    await expect.poll(() => recoverButton(mock).isEnabled()).toBe(true);
    await recoverButton(mock).click();
    await page.getByRole("dialog", { name: "Recovering files" }).waitFor();

    // Neither the back button nor a second press does anything while the recovery runs.
    await page.getByRole("button", { name: "Back to files" }).dispatchEvent("click");
    await recoverButton(mock).dispatchEvent("click");
    await expect.poll(async () => (await mock.pending("recover_files")).length).toBe(1);
    await mock.fail("recover_files", refusal);

    await toasted(mock, refusal);
    await expect.poll(() => page.locator(".modal-backdrop").count()).toBe(0);
    await expect.poll(() => recoverButton(mock).isEnabled()).toBe(true);
    expect(await page.locator(".sheet").count()).toBe(1);
    expect(await mock.calls("recover_files")).toHaveLength(1);
    await expect.poll(() => page.evaluate(() => document.activeElement?.textContent)).toBe("Recover 2 Files");

    // The listener went too: events of no recovery reach no sheet.
    await mock.emit("recover-progress", { done: 1, total: 2, name: "IMG_1.JPG" });
    await recoverButton(mock).click();
    await shows(page.locator(".modal-sheet .meta"), "0 of 20%");
  });
});

describe("the done screen", () => {
  it.each([
    [
      "damaged, unchecked and failed files",
      recovery({ recovered: 12, intact: 9, damaged: 2, unchecked: 1, failed: 3, bytes: 12_300_000, elapsed_ms: 5_000 }),
      {
        title: "12 files recovered",
        stats: ["9Intact", "2Partly damaged", "1Not checked", "12.3 MBTotal size"],
        warn: [
          "The 2 partly damaged files are in a separate folder called Needs Checking, with everything that was still on the card. AI photo repair and enhance tools can often improve them; try them on a copy. Open a few before you reuse the card.",
        ],
        error: ["3 files could not be read from the drive. Rescanning with the card in a different reader sometimes helps."],
      },
    ],
    [
      "files the destination would not take beside files the card would not give",
      recovery({ recovered: 2, intact: 2, failed: 15, dest_failed: 12, dest_error: "No space left on device", bytes: 2000 }),
      {
        title: "2 files recovered",
        stats: ["2Intact", "0Partly damaged", "2 KBTotal size"],
        warn: [],
        error: [
          `12 files could not be saved to ${PICTURES.display}: No space left on device.`,
          "3 files could not be read from the drive. Rescanning with the card in a different reader sometimes helps.",
        ],
      },
    ],
    [
      "one damaged file",
      recovery({ recovered: 1, damaged: 1, bytes: 640_000 }),
      {
        title: "1 file recovered",
        stats: ["0Intact", "1Partly damaged", "640 KBTotal size"],
        warn: [
          "The 1 partly damaged file is in a separate folder called Needs Checking, with everything that was still on the card. AI photo repair and enhance tools can often improve them; try them on a copy. Open a few before you reuse the card.",
        ],
        error: [],
      },
    ],
    [
      "everything intact",
      recovery({ recovered: 2, intact: 2, bytes: 2000 }),
      { title: "2 files recovered", stats: ["2Intact", "0Partly damaged", "2 KBTotal size"], warn: [], error: [] },
    ],
  ])("reports %s", async (_name, result, want) => {
    const mock = await open();
    const { page } = mock;
    await toDone(mock, [found(1, { kind: "document", ext: "pdf" })], { ...result, recovered_ids: [1] }, 15_000);
    await shows(page.locator(".topbar .panel-title"), "Recovery complete");
    await shows(page.locator(".topbar .panel-sub"), "EOS_DIGITAL · finished in 1 min");
    await shows(page.locator(".done-title"), want.title);
    await shows(page.locator(".done-text .lede"), `Saved to ${PICTURES.display}, in their original folders.`);
    await expect.poll(() => page.locator(".stats .stat").allTextContents()).toEqual(want.stats);
    expect(await page.locator(".banner.warn").allTextContents()).toEqual(want.warn);
    expect(await page.locator(".banner.error").allTextContents()).toEqual(want.error);
    // No photo came back: no grid.
    expect(await page.locator(".done-grid").count()).toBe(0);
    // No photo came back: nothing to enhance, nothing asked.
    expect(await page.locator(".btn-magic").isHidden()).toBe(true);
    expect(await mock.calls("enhance_status")).toHaveLength(0);
  });

  it("speaks of original folders only when some files kept theirs", async () => {
    const mock = await open();
    const { page } = mock;
    // A formatted card: every file came from the deep scan, without a folder.
    const carved = [1, 2].map((id) => found(id, { name: `Recovered 0000${id}.jpg`, folder: [], has_original_folder: false, found_by: "deep_scan" }));
    await toDone(mock, carved, recovery({ recovered: 2, intact: 2, bytes: 2000, recovered_ids: [1, 2] }));
    await shows(page.locator(".done-text .lede"), `Saved to ${PICTURES.display}.`);
  });

  it("fits the fullest card, main button included, in the smallest window", async () => {
    const mock = await open();
    const { page } = mock;
    await page.setViewportSize({ width: 1040, height: 700 });
    const all = photos(40).map((f, i) => (i < 2 ? { ...f, condition: "damaged" } : f));
    await toDone(
      mock,
      all,
      recovery({ recovered: 40, intact: 37, damaged: 2, unchecked: 1, failed: 3, bytes: 80_000_000, recovered_ids: all.map((f) => f.id) }),
    );
    await expect.poll(() => page.locator(".done-thumb").count()).toBe(40);
    const card = await page.locator(".done-card").boundingBox();
    const button = await page.getByRole("button", { name: "Show in Files" }).boundingBox();
    if (card === null || button === null) throw new Error("the done card is not laid out");
    expect(card.y).toBeGreaterThanOrEqual(52);
    expect(button.y + button.height).toBeLessThanOrEqual(700);
    // Nothing of the card is left below the window's edge either.
    const around = page.locator(".centered");
    expect(await around.evaluate((node) => node.scrollHeight - node.clientHeight)).toBeLessThanOrEqual(0);
  });

  it("shows the folder in the file manager and a failure to do so", async () => {
    const mock = await open();
    const { page } = mock;
    await toDone(mock, photos(1), recovery({ recovered: 1, intact: 1, recovered_ids: [1] }));
    await page.getByRole("button", { name: "Show in Files" }).click();
    await expect.poll(async () => (await mock.pending("reveal")).length).toBe(1);
    expect(await mock.answer("reveal", null)).toEqual({ path: PICTURES.path });
    await page.getByRole("button", { name: "Show in Files" }).click();
    await expect.poll(async () => (await mock.pending("reveal")).length).toBe(1);
    await mock.fail("reveal", "No file manager found");
    await toasted(mock, "No file manager found");
  });

  it("goes back to the files and on to another drive", async () => {
    const mock = await open();
    const { page } = mock;
    await toDone(mock, photos(1), recovery({ recovered: 1, intact: 1, recovered_ids: [1] }));
    await page.getByRole("button", { name: "Back to Files" }).click();
    await page.locator(".window.results").waitFor();
    await page.locator(".footer-bar").getByRole("button", { name: /^Recover/ }).click();
    await page.getByRole("button", { name: "Back to files" }).click();
    await page.locator(".window.results").waitFor();
    await page.getByRole("button", { name: "Source" }).click();
    await page.locator('.drive-row[data-key="disk4"]').waitFor();
  });

  it("pages 300 recovered photos by 120 and loads images only near the visible part", async () => {
    const mock = await open();
    const { page } = mock;
    const all = photos(300);
    await toDone(mock, all, recovery({ recovered: 300, intact: 300, recovered_ids: all.map((f) => f.id) }));
    const tiles = page.locator(".done-thumb");
    await expect.poll(() => tiles.count()).toBe(120);
    await shows(page.locator(".done-grid-count"), "300 photos recovered");

    const asked = async () => (await callsWhere(mock, "preview", { maxPx: 240 })).map((c) => c.args.fileId as number);
    await expect.poll(async () => (await asked()).length).toBeGreaterThanOrEqual(24);
    const first = await asked();
    expect(first.slice(0, 24)).toEqual(all.slice(0, 24).map((f) => f.id));
    // What lies well below the visible rows waits.
    expect(first.filter((id) => id > 60)).toEqual([]);

    const list = page.locator(".done-thumbs");
    const toEnd = () => list.evaluate((node) => node.scrollTo({ top: node.scrollHeight }));
    await toEnd();
    await expect.poll(() => tiles.count()).toBe(240);
    await expect.poll(async () => (await asked()).includes(120)).toBe(true);
    expect((await asked()).filter((id) => id > 160)).toEqual([]);
    await toEnd();
    await expect.poll(() => tiles.count()).toBe(300);
    await toEnd();
    await expect.poll(async () => (await asked()).includes(300)).toBe(true);
    expect(await tiles.count()).toBe(300);
    // Each image is asked for once.
    expect(new Set(await asked()).size).toBe((await asked()).length);
  });

  it("uses the review's previews, and the chosen set drives the head", async () => {
    const mock = await open();
    const { page } = mock;
    const files = photos(3);
    await toResults(mock, 1, files);
    const red = await jpeg(mock, "#c00");
    for (const f of files) await answerWhere(mock, "preview", { fileId: f.id, maxPx: 480 }, preview(red));
    await page.locator(".footer-bar").getByRole("button", { name: /^Recover/ }).click();
    await mock.answer("default_destination", PICTURES);
    await expect.poll(() => recoverButton(mock).isEnabled()).toBe(true);
    await recoverButton(mock).click();
    await expect.poll(async () => (await mock.pending("recover_files")).length).toBe(1);
    await mock.answer("recover_files", recovery({ recovered: 3, intact: 3, recovered_ids: [1, 2, 3] }));

    await expect.poll(() => page.locator(".done-thumb img.ready").count()).toBe(3);
    expect(await callsWhere(mock, "preview", { maxPx: 240 })).toEqual([]);

    const head = page.locator(".done-grid-head");
    const selectAll = head.getByRole("button", { name: "Select All" });
    const clear = head.getByRole("button", { name: "Clear" });
    await shows(page.locator(".done-grid-count"), "3 photos recovered");
    expect([await selectAll.isVisible(), await clear.isVisible()]).toEqual([true, false]);

    await page.getByRole("button", { name: "Choose IMG_2.JPG" }).click();
    await shows(page.locator(".done-grid-count"), "1 photo selected");
    expect([await selectAll.isVisible(), await clear.isVisible()]).toEqual([true, true]);
    expect(await page.locator(".done-thumb.selected").count()).toBe(1);
    // Choosing is not viewing.
    expect(await page.locator(".viewer").count()).toBe(0);

    await selectAll.click();
    await shows(page.locator(".done-grid-count"), "3 photos selected");
    expect([await selectAll.isVisible(), await clear.isVisible()]).toEqual([false, true]);
    await clear.click();
    await shows(page.locator(".done-grid-count"), "3 photos recovered");
    expect(await page.locator(".done-thumb.selected").count()).toBe(0);
  });

  it.each([
    ["answered", true],
    ["failed", false],
  ])("settles the conditions of files the recovery checked (list %s)", async (_name, answered) => {
    const mock = await open();
    const { page } = mock;
    const files = [found(1, { condition: "intact" }), found(2)];
    await toDone(mock, files, recovery({ recovered: 2, intact: 1, damaged: 1, recovered_ids: [1, 2] }));
    const tags = page.locator(".done-thumb-tag:visible");
    expect(await tags.count()).toBe(0);
    await expect.poll(async () => (await mock.pending("scan_files")).length).toBe(1);
    if (answered) {
      expect(await mock.answer("scan_files", [found(1, { condition: "intact" }), found(2, { condition: "damaged" })])).toEqual({ scanId: 1 });
      await expect.poll(() => tags.count()).toBe(1);
      expect(await page.locator(".done-thumb", { has: tags }).getAttribute("title")).toBe("IMG_2.JPG");
      // The review shows it too.
      await page.getByRole("button", { name: "Back to Files" }).click();
      await expect.poll(() => page.locator(".tile .badge.partial:visible").count()).toBe(1);
    } else {
      await mock.fail("scan_files", "That scan is no longer open.");
      // The refusal has been handled when the reply returns; a redraw it asked for has run by
      // the second frame after.
      await page.evaluate(() => new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done))));
      expect(await tags.count()).toBe(0);
      expect(await mock.toasts()).toEqual([]);
    }
  });
});

describe("the viewer", () => {
  async function viewerOverPhotos(mock: MockPage) {
    const files = photos(3);
    await toResults(mock, 1, files);
    const thumb = await jpeg(mock, "#c00");
    for (const f of files) await answerWhere(mock, "preview", { fileId: f.id, maxPx: 480 }, preview(thumb));
    await mock.page.locator(".footer-bar").getByRole("button", { name: /^Recover/ }).click();
    await mock.answer("default_destination", PICTURES);
    await expect.poll(() => recoverButton(mock).isEnabled()).toBe(true);
    await recoverButton(mock).click();
    await expect.poll(async () => (await mock.pending("recover_files")).length).toBe(1);
    await mock.answer("recover_files", recovery({ recovered: 3, intact: 3, recovered_ids: [1, 2, 3] }));
    await mock.page.locator(".done-thumb img.ready").first().waitFor();
    return thumb;
  }

  const stageImage = (mock: MockPage) => mock.page.locator(".viewer .viewer-stage img");
  const count = (mock: MockPage) => mock.page.locator(".viewer .viewer-count");

  it("moves with the keys, keeps the 480 px image when the larger one fails, and asks once per file", async () => {
    const mock = await open();
    const { page } = mock;
    const thumb = await viewerOverPhotos(mock);
    const big = await jpeg(mock, "#00c");

    await page.locator('.done-thumb[title="IMG_2.JPG"]').click();
    const viewer = page.getByRole("dialog", { name: "File preview" });
    await viewer.waitFor();
    await shows(count(mock), "2 of 3");
    await shows(viewer.locator(".viewer-name"), "IMG_2.JPG");
    await shows(viewer.locator(".viewer-meta"), "JPEG image · 1 KB · DCIM › 100CANON");
    await shows(viewer.locator(".chip"), "Not checked");
    expect(await stageImage(mock).getAttribute("src")).toBe(thumb);
    expect(await page.evaluate(() => document.activeElement?.getAttribute("aria-label"))).toBe("Close");

    await answerWhere(mock, "preview", { fileId: 2, maxPx: 1600 }, { error: "File not found." });
    await page.keyboard.press("ArrowRight");
    await shows(count(mock), "3 of 3");
    expect(await viewer.getByRole("button", { name: "Next file" }).isDisabled()).toBe(true);
    await answerWhere(mock, "preview", { fileId: 3, maxPx: 1600 }, preview(big, "intact"));
    await expect.poll(() => stageImage(mock).getAttribute("src")).toBe(big);
    expect(await page.locator(".viewer-stage img.waiting").count()).toBe(0);
    // The larger preview settled the file's condition.
    await shows(viewer.locator(".chip"), "Intact");

    // Nothing lies past the last file.
    await page.keyboard.press("ArrowRight");
    await page.keyboard.press("ArrowDown");
    await shows(count(mock), "3 of 3");

    // Back on the file whose larger preview failed: the 480 px image, and no second request.
    await page.keyboard.press("ArrowUp");
    await shows(count(mock), "2 of 3");
    expect(await stageImage(mock).getAttribute("src")).toBe(thumb);
    await page.keyboard.press("ArrowLeft");
    await shows(count(mock), "1 of 3");
    expect(await viewer.getByRole("button", { name: "Previous file" }).isDisabled()).toBe(true);
    await page.keyboard.press("ArrowLeft");
    await shows(count(mock), "1 of 3");
    await page.keyboard.press("ArrowRight");
    await page.keyboard.press("ArrowRight");
    await shows(count(mock), "3 of 3");
    await expect.poll(() => stageImage(mock).getAttribute("src")).toBe(big);
    expect(await callsWhere(mock, "preview", { fileId: 2, maxPx: 1600 })).toHaveLength(1);
    expect(await callsWhere(mock, "preview", { fileId: 3, maxPx: 1600 })).toHaveLength(1);
    expect(await page.locator(".done-card").isVisible()).toBe(true);
  });

  it.each([
    ["Escape", "Escape"],
    ["Space", " "],
  ])("%s closes and gives the focus back", async (_name, key) => {
    const mock = await open();
    const { page } = mock;
    await viewerOverPhotos(mock);
    await page.locator('.done-thumb[title="IMG_3.JPG"]').focus();
    await page.keyboard.press("Enter");
    await page.getByRole("dialog", { name: "File preview" }).waitFor();
    await shows(count(mock), "3 of 3");
    await page.keyboard.press(key);
    await expect.poll(() => page.locator(".viewer").count()).toBe(0);
    await expect.poll(() => page.evaluate(() => document.activeElement?.getAttribute("title"))).toBe("IMG_3.JPG");
    // The key went no further: the screen is where it was.
    expect(await page.locator(".done-card").count()).toBe(1);
  });

  it("closes on a click beside the picture", async () => {
    const mock = await open();
    const { page } = mock;
    await viewerOverPhotos(mock);
    await page.locator('.done-thumb[title="IMG_1.JPG"]').click();
    await page.locator(".viewer").waitFor();
    await page.locator(".viewer").click({ position: { x: 30, y: 30 } });
    await expect.poll(() => page.locator(".viewer").count()).toBe(0);
    await expect.poll(() => page.evaluate(() => document.activeElement?.getAttribute("title"))).toBe("IMG_1.JPG");
  });
});
