// The Review step against a mock backend whose answers the tests hold and release.
import { describe, expect, it } from "vitest";
import type { Page } from "playwright-core";
import { CARD, foundFile as photo, progress, type Found } from "./fixtures";
import { mockSuite, type Auto, type MockPage } from "./mock";

const AUTO: Auto = { check_update: { ok: null }, stop_scan: { ok: null }, past_recoveries: { ok: [] }, list_sources: { ok: [CARD] } };

const photos = (from: number, to: number): Found[] => Array.from({ length: to - from + 1 }, (_, i) => photo(from + i));

const openPage = mockSuite();
const open = (options: { fakeClock?: boolean } = {}): Promise<MockPage> => openPage(AUTO, options);

async function startScan(mock: MockPage, id: number): Promise<void> {
  await mock.page.locator('.drive-row[data-key="disk4"]').dblclick();
  await expect.poll(() => mock.pending("start_scan")).toHaveLength(1);
  await mock.answer("start_scan", id);
  await mock.page.locator(".scan-head").waitFor();
}

// A scan that found these files and was stopped: the results come by themselves.
async function stoppedScan(mock: MockPage, id: number, files: Found[]): Promise<void> {
  await startScan(mock, id);
  await mock.emit("scan-progress", progress(id, "quick"));
  await mock.emit("scan-found", { scan_id: id, files });
  await mock.emit("scan-progress", progress(id, "stopped"));
  await mock.page.locator(".window.results").waitFor();
}

const tiles = (page: Page) => page.locator(".tile-grid .tile");
const tile = (page: Page, name: string) => page.locator(".tile", { has: page.locator(".tile-name", { hasText: name }) });
const moreButton = (page: Page) => page.locator(".more button");
const subTitle = (page: Page) => page.locator(".results .panel-title .sub");

function jpeg(page: Page, width = 4, height = 3): Promise<string> {
  return page.evaluate(
    ([w, h]) => {
      const canvas = document.createElement("canvas");
      canvas.width = w;
      canvas.height = h;
      return canvas.toDataURL("image/jpeg");
    },
    [width, height] as const,
  );
}

// Answers the oldest waiting preview whose arguments match: the grid's and the viewer's
// requests wait side by side.
async function answerPreview(mock: MockPage, fileId: number, maxPx: number, body: { ok: unknown } | { error: string }) {
  await expect
    .poll(() => mock.pending("preview").then((p) => p.some((c) => c.args.fileId === fileId && c.args.maxPx === maxPx)))
    .toBe(true);
  await mock.page.evaluate(
    ([id, px, b]) => {
      const call = window.__mock.pending.find((c) => c.cmd === "preview" && c.args.fileId === id && c.args.maxPx === px);
      if (call !== undefined) window.__mock.reply(call.id, b);
    },
    [fileId, maxPx, body] as const,
  );
}

const sideRows = (page: Page) => page.locator(".results .sidebar .side-item").allInnerTexts();
const tileLabels = (page: Page) => tiles(page).evaluateAll((all) => all.map((t) => t.getAttribute("aria-label")));
const focusedLabel = (page: Page) => page.evaluate(() => document.activeElement?.getAttribute("aria-label") ?? null);

function reply(dataUrl: string | null, over: Found = {}): Found {
  return { data_url: dataUrl, width: 4000, height: 3000, taken: null, camera: null, condition: "intact", ...over };
}

describe("the results grid", () => {
  it("follows 5,000 streamed files at most every 500 ms and keeps the search box's focus and caret", async () => {
    const mock = await open({ fakeClock: true });
    const { page } = mock;
    await startScan(mock, 1);
    await mock.emit("scan-progress", progress(1, "quick"));
    await mock.emit("scan-found", { scan_id: 1, files: photos(1, 100) });
    await page.clock.runFor(20);
    await page.getByRole("button", { name: "Review Found Files" }).click();
    await page.locator(".window.results").waitFor();
    await expect(subTitle(page).textContent()).resolves.toBe("100 recoverable");

    // Every change of the count, with the page's (fake) time.
    await page.evaluate(() => {
      const w = window as unknown as { changes: number[] };
      w.changes = [];
      const sub = document.querySelector(".results .panel-title .sub") as Element;
      new MutationObserver(() => w.changes.push(performance.now())).observe(sub, { childList: true, characterData: true, subtree: true });
    });
    const changes = () => page.evaluate(() => (window as unknown as { changes: number[] }).changes.splice(0));
    const gaps = (times: number[]) => times.slice(1).map((t, i) => t - (times[i] as number));

    const search = page.locator(".search input");
    const caret = () =>
      page.evaluate(() => {
        const input = document.querySelector(".search input") as HTMLInputElement;
        return { focused: document.activeElement === input, at: input.selectionStart, value: input.value, mark: input.dataset.mark };
      });

    for (let batch = 2; batch <= 50; batch++) {
      await mock.emit("scan-found", { scan_id: 1, files: photos((batch - 1) * 100 + 1, batch * 100) });
      await page.clock.runFor(150);
      if (batch === 20) {
        const early = await changes();
        expect(early.length).toBeGreaterThan(2);
        expect(early.length).toBeLessThan(10);
        for (const gap of gaps(early)) expect(gap).toBeGreaterThanOrEqual(500);

        await search.click();
        await search.evaluate((input: HTMLInputElement) => (input.dataset.mark = "typed here"));
        await page.keyboard.type("jpg");
        await page.keyboard.press("ArrowLeft");
        await page.keyboard.press("ArrowLeft");
        // The search applies once the typing settles; that change is the user's, not the scan's.
        await page.clock.runFor(250);
        await changes();
      }
      if (batch > 20 && batch % 5 === 0) expect(await caret()).toEqual({ focused: true, at: 1, value: "jpg", mark: "typed here" });
    }
    await page.clock.runFor(600);
    const late = await changes();
    expect(late.length).toBeGreaterThan(2);
    expect(late.length).toBeLessThan(14);
    for (const gap of gaps(late)) expect(gap).toBeGreaterThanOrEqual(500);

    await expect(subTitle(page).textContent()).resolves.toBe("5,000 recoverable");
    expect(await tiles(page).count()).toBe(240);
    expect(await caret()).toEqual({ focused: true, at: 1, value: "jpg", mark: "typed here" });
    expect(mock.errors).toEqual([]);
  });

  it("pages by 240, and goes back to the first page when the filters change", async () => {
    const mock = await open();
    const { page } = mock;
    await stoppedScan(mock, 1, photos(1, 1000));
    await expect.poll(() => tiles(page).count()).toBe(240);
    // Plain clicks: a click that scrolls the button into view would also page by itself.
    for (const [text, after] of [
      ["Show 240 more of 760", 480],
      ["Show 240 more of 520", 720],
      ["Show 240 more of 280", 960],
      ["Show 40 more of 40", 1000],
    ] as const) {
      await expect(moreButton(page).textContent()).resolves.toBe(text);
      await moreButton(page).dispatchEvent("click");
      await expect.poll(() => tiles(page).count()).toBe(after);
    }
    expect(await moreButton(page).count()).toBe(0);

    await page.locator(".search input").fill("img");
    await expect.poll(() => tiles(page).count()).toBe(240);
    await expect(moreButton(page).textContent()).resolves.toBe("Show 240 more of 760");

    // Scrolled to the end, the grid grows by itself.
    await page.locator(".grid-scroll").evaluate((grid) => (grid.scrollTop = grid.scrollHeight));
    await expect.poll(() => tiles(page).count()).toBe(480);
    await page.getByRole("button", { name: /^Photos/ }).click();
    await expect.poll(() => tiles(page).count()).toBe(240);
  });

  it("shows every tile at once, even in a view that runs no animation frame", async () => {
    const mock = await open();
    const { page } = mock;
    await page.emulateMedia({ reducedMotion: "no-preference" });
    // Every animation stays at its start, as in a web view whose frames wait for the pointer.
    await page.evaluate(() => {
      const original = Element.prototype.animate;
      Element.prototype.animate = function (
        this: Element,
        keyframes: Keyframe[] | PropertyIndexedKeyframes | null,
        options?: number | KeyframeAnimationOptions,
      ): Animation {
        const run = original.call(this, keyframes, options);
        run.pause();
        run.currentTime = 0;
        return run;
      };
    });
    await stoppedScan(mock, 1, photos(1, 30));
    await expect.poll(() => tiles(page).count()).toBe(30);
    const opacities = await tiles(page).evaluateAll((all) => all.map((t) => getComputedStyle(t).opacity));
    expect(opacities).toEqual(Array.from({ length: 30 }, () => "1"));
  });

  it("filters with every key, and Select all right after typing acts on the new search", async () => {
    // The page's clock stands still: no timer can apply the search later, so whatever the
    // grid shows after each key came from that key.
    const mock = await open({ fakeClock: true });
    const { page } = mock;
    await startScan(mock, 1);
    await mock.emit("scan-found", { scan_id: 1, files: [...photos(1, 30), photo(31, { name: "Beach day.jpg" }), photo(32, { name: "beach-2.JPG" })] });
    await mock.emit("scan-progress", progress(1, "stopped"));
    await page.clock.runFor(600);
    await page.locator(".window.results").waitFor();
    await expect.poll(() => subTitle(page).textContent()).toBe("32 recoverable");
    const search = page.locator(".search input");
    await search.click();
    const steps: [string, string, number][] = [
      ["b", "2 recoverable", 2],
      ["e", "2 recoverable", 2],
      ["a", "2 recoverable", 2],
      ["c", "2 recoverable", 2],
      ["h", "2 recoverable", 2],
      [" ", "1 recoverable", 1],
    ];
    for (const [key, count, shown] of steps) {
      await page.keyboard.type(key);
      expect(await subTitle(page).textContent(), `after "${key}"`).toBe(count);
      expect(await tiles(page).count(), `after "${key}"`).toBe(shown);
    }
    // Backspace widens the search again, at once too.
    await page.keyboard.press("Backspace");
    expect(await subTitle(page).textContent()).toBe("2 recoverable");
    await page.keyboard.press("Backspace");
    expect(await subTitle(page).textContent()).toBe("2 recoverable");

    // Typed and clicked in one go: Select all leaves out what the box's text finds, nothing
    // else.
    await page.keyboard.type("h d");
    await page.locator(".select-all input").click();
    await expect(page.locator(".results .footer-note").textContent()).resolves.toBe("31 files selected · 31 KB");
    expect(await page.getByRole("button", { name: "Include Beach day.jpg" }).count()).toBe(1);
  });

  it("says why the grid is empty", async () => {
    const mock = await open();
    const { page } = mock;
    await stoppedScan(mock, 1, photos(1, 3));
    await page.locator(".search input").fill("holiday");
    await expect.poll(() => page.locator(".empty-state > *").allTextContents()).toEqual([
      "Nothing matches these filters",
      "Change the filters on the left or clear the search.",
    ]);
    await expect(subTitle(page).textContent()).resolves.toBe("0 recoverable");
    expect(await page.locator(".select-all input").isDisabled()).toBe(true);
  });
});

describe("previews", () => {
  it("runs at most three at once and asks for the last picked file next", async () => {
    const mock = await open();
    const { page } = mock;
    await stoppedScan(mock, 1, photos(1, 40));
    await expect.poll(() => mock.pending("preview")).toHaveLength(3);
    const calls = await mock.calls("preview");
    // The first file is picked at once, so it is asked for first.
    expect(calls[0]?.args).toEqual({ scanId: 1, fileId: 1, maxPx: 480 });

    for (const id of [30, 31, 32, 33, 34]) await tile(page, `IMG_${id}.JPG`).click();
    await expect(page.locator(".tile.picked .tile-name").textContent()).resolves.toBe("IMG_34.JPG");
    expect(await mock.pending("preview")).toHaveLength(3);

    const image = await jpeg(page);
    expect(await mock.answer("preview", reply(image))).toMatchObject({ fileId: 1 });
    await expect.poll(async () => (await mock.calls("preview")).map((c) => c.args.fileId).slice(3)).toEqual([34]);
    expect(await mock.pending("preview")).toHaveLength(3);
    await tile(page, "IMG_1.JPG").locator(".thumb img.loaded").waitFor();

    // A failure shows nothing and frees its place for the next pick.
    const failed = await mock.fail("preview", "File not found.");
    await expect.poll(async () => (await mock.calls("preview")).map((c) => c.args.fileId).slice(3)).toEqual([34, 33]);
    expect(await page.locator(".toast").count()).toBe(0);
    expect(await tile(page, `IMG_${String(failed.fileId)}.JPG`).locator("img").count()).toBe(0);

    // The failed file is asked for again once it is picked.
    await tile(page, `IMG_${String(failed.fileId)}.JPG`).click();
    await mock.answer("preview", reply(image));
    await expect.poll(async () => (await mock.calls("preview")).map((c) => c.args.fileId).slice(3)).toEqual([34, 33, failed.fileId]);
    expect(await mock.pending("preview")).toHaveLength(3);

    // The picked file's preview fills the inspector.
    await expect.poll(() => mock.pending("preview").then((p) => p.map((c) => c.args.fileId))).toContain(34);
    while ((await mock.pending("preview"))[0]?.args.fileId !== 34) await mock.answer("preview", reply(null));
    await tile(page, "IMG_34.JPG").click();
    await mock.answer("preview", reply(image, { taken: "2024:03:07 09:05:33", camera: "Canon EOS R6", condition: "damaged" }));
    await page.locator('.inspector .preview.has-image img[alt="Preview of IMG_34.JPG"]').waitFor();
    await expect(page.locator(".inspector .verdict b").textContent()).resolves.toBe("Partly damaged.");
    await expect(page.locator(".inspector .facts").innerText()).resolves.toContain("7 Mar 2024, 09:05");
    await expect(tile(page, "IMG_34.JPG").locator(".badge.partial").isVisible()).resolves.toBe(true);
    expect(mock.errors).toEqual([]);
  });

  it("drops a preview that lands after a new scan started, even for the same file id", async () => {
    const mock = await open();
    const { page } = mock;
    await stoppedScan(mock, 1, photos(1, 5));
    await expect.poll(() => mock.pending("preview")).toHaveLength(3);

    await page.getByRole("button", { name: "All drives" }).click();
    await stoppedScan(mock, 2, photos(1, 5));
    await expect.poll(() => mock.pending("preview")).toHaveLength(6);

    const image = await jpeg(page);
    for (let i = 0; i < 3; i++) {
      const args = await mock.answer("preview", reply(image, { condition: "damaged", camera: "Old scan camera" }));
      expect(args.scanId).toBe(1);
    }
    const args = await mock.answer("preview", reply(image));
    expect(args).toEqual({ scanId: 2, fileId: 1, maxPx: 480 });
    await tile(page, "IMG_1.JPG").locator("img").waitFor();

    // The old scan's answers came first and changed nothing.
    expect(await page.locator(".tile-grid img").count()).toBe(1);
    expect(await page.locator(".badge.partial:visible").count()).toBe(0);
    await tile(page, "IMG_2.JPG").click();
    await expect(page.locator(".inspector .verdict b").textContent()).resolves.toBe("Not checked.");
    await expect(page.locator(".inspector").innerText()).resolves.not.toContain("Old scan camera");
    expect(mock.errors).toEqual([]);
  });
});

describe("verdicts", () => {
  it("keeps a verdict that comes before its file, and the sidebar follows every settled condition", async () => {
    const mock = await open();
    const { page } = mock;
    await startScan(mock, 1);
    await mock.emit("scan-progress", progress(1, "deep"));
    await mock.emit("scan-found", { scan_id: 1, files: photos(1, 2) });
    await mock.emit("scan-checked", { scan_id: 1, updates: [[3, "intact"], [4, "damaged"]] });
    await mock.emit("scan-found", { scan_id: 1, files: photos(3, 4) });
    await mock.emit("scan-progress", progress(1, "stopped"));
    await page.locator(".window.results").waitFor();

    await expect.poll(() => tileLabels(page)).toEqual([
      "IMG_1.JPG, 1 KB, Not checked",
      "IMG_2.JPG, 1 KB, Not checked",
      "IMG_3.JPG, 1 KB, Intact",
      "IMG_4.JPG, 1 KB, Partly damaged",
    ]);
    expect((await sideRows(page)).slice(3)).toEqual(["Intact\n1", "Partly damaged\n1", "Not checked\n2", "100CANON\n4"]);

    // A preview that settles a condition moves the counts without any further scan event.
    await answerPreview(mock, 1, 480, { ok: reply(null, { condition: "intact" }) });
    await expect.poll(async () => (await sideRows(page)).slice(3, 6)).toEqual(["Intact\n2", "Partly damaged\n1", "Not checked\n1"]);
    // So do the filters: a file that is no longer unchecked leaves a grid of unchecked files.
    await page.locator(".results .sidebar").getByRole("checkbox", { name: /^Intact/ }).uncheck();
    await page.locator(".results .sidebar").getByRole("checkbox", { name: /^Partly damaged/ }).uncheck();
    await expect.poll(() => tileLabels(page)).toEqual(["IMG_2.JPG, 1 KB, Not checked"]);
    await answerPreview(mock, 2, 480, { ok: reply(null, { condition: "damaged" }) });
    // "Not checked" leaves the sidebar once no file is.
    await expect.poll(async () => (await sideRows(page)).slice(3)).toEqual(["Intact\n2", "Partly damaged\n2"]);
    await expect.poll(() => tileLabels(page)).toEqual([]);
    expect(mock.errors).toEqual([]);
  });
});

describe("the inspector", () => {
  it("shows the first file the filters let through once they hide the picked one, or none", async () => {
    const mock = await open();
    const { page } = mock;
    await stoppedScan(mock, 1, photos(1, 5));
    const inspected = () => page.locator(".inspector").innerText();
    const picked = () => page.locator(".tile.picked .tile-name").allTextContents();
    await tile(page, "IMG_3.JPG").click();
    await expect.poll(inspected).toMatch(/^IMG_3\.JPG/m);

    await page.locator(".search input").fill("img_5");
    await expect.poll(inspected).toMatch(/^IMG_5\.JPG/m);
    expect(await picked()).toEqual(["IMG_5.JPG"]);
    await page.locator(".search input").fill("holiday");
    await expect.poll(inspected).toBe("Choose a file to preview it.");
    expect(await picked()).toEqual([]);
    await page.locator(".search input").fill("");
    await expect.poll(picked).toEqual(["IMG_1.JPG"]);
    await expect.poll(inspected).toMatch(/^IMG_1\.JPG/m);
  });

  it("fits a portrait photo inside its picture as it does a landscape one", async () => {
    const mock = await open();
    const { page } = mock;
    await stoppedScan(mock, 1, photos(1, 2));
    const image = page.locator(".inspector .preview.has-image img");
    for (const [id, width, height] of [
      [1, 360, 480],
      [2, 480, 360],
    ] as const) {
      await tile(page, `IMG_${id}.JPG`).click();
      await answerPreview(mock, id, 480, { ok: reply(await jpeg(page, width, height), { width, height }) });
      await image.and(page.locator(`[alt="Preview of IMG_${id}.JPG"]`)).waitFor();
      await expect.poll(() => image.evaluate((img: HTMLImageElement) => img.complete && img.naturalHeight)).toBe(height);
      const [box, picture] = await image.evaluate((img) => [
        (img.parentElement as Element).getBoundingClientRect().toJSON() as DOMRect,
        img.getBoundingClientRect().toJSON() as DOMRect,
      ]);
      expect(picture.height, `${width} × ${height}`).toBeGreaterThan(0);
      expect(picture.top, `${width} × ${height}`).toBeGreaterThanOrEqual(box.top - 0.5);
      expect(picture.bottom, `${width} × ${height}`).toBeLessThanOrEqual(box.bottom + 0.5);
      expect(picture.right, `${width} × ${height}`).toBeLessThanOrEqual(box.right + 0.5);
    }
  });

  it("says plainly when a photo came back without a preview", async () => {
    const mock = await open();
    const { page } = mock;
    await stoppedScan(mock, 1, photos(1, 2));
    const note = page.locator(".inspector .preview .preview-note");
    expect(await note.count()).toBe(0);
    await answerPreview(mock, 1, 480, { ok: reply(null, { condition: "damaged" }) });
    await expect.poll(() => note.allTextContents()).toEqual(["No preview: this file is damaged."]);
    await answerPreview(mock, 2, 480, { ok: reply(null, { condition: "intact" }) });
    await tile(page, "IMG_2.JPG").click();
    await expect.poll(() => note.allTextContents()).toEqual(["No preview could be made for this file."]);
    await expect(page.locator(".inspector .verdict b").textContent()).resolves.toBe("Intact.");
  });
});

describe("choosing what to recover", () => {
  const MIXED = [
    photo(1),
    photo(2, { condition: "intact" }),
    photo(3, { folder: ["Pictures"], condition: "damaged" }),
    photo(4, { name: "MVI_4.MP4", kind: "video", ext: "mp4", size: 2_000_000 }),
    photo(5, { name: "MVI_5.MP4", kind: "video", ext: "mp4", size: 2_000_000, has_original_folder: false, folder: [] }),
  ];
  const footerText = (page: Page) => page.locator(".results .footer-note").textContent();
  const recover = (page: Page) => page.locator(".results .footer-bar .btn-primary");
  const selectAll = (page: Page) =>
    page.locator(".select-all input").evaluate((box: HTMLInputElement) => (box.indeterminate ? "mixed" : box.checked ? "on" : "off"));

  it("leaves files out by their tick, and Select all acts only on the filtered files", async () => {
    const mock = await open();
    const { page } = mock;
    await stoppedScan(mock, 1, MIXED);
    await expect(footerText(page)).resolves.toBe("5 files selected · 4.0 MB");
    await expect(recover(page).textContent()).resolves.toBe("Recover All");

    // The tick leaves the file out without picking it.
    await page.getByRole("button", { name: "Leave out IMG_2.JPG" }).click();
    await page.getByRole("button", { name: "Include IMG_2.JPG" }).waitFor();
    expect(await tile(page, "IMG_2.JPG").getAttribute("aria-pressed")).toBe("false");
    await expect(footerText(page)).resolves.toBe("4 files selected · 4.0 MB");
    await expect(recover(page).textContent()).resolves.toBe("Recover 4 Files");
    expect(await selectAll(page)).toBe("mixed");

    await page.getByRole("button", { name: /^Videos/ }).click();
    await expect(page.locator(".results .title-text").textContent()).resolves.toBe("Videos");
    expect(await selectAll(page)).toBe("on");
    await page.locator(".select-all input").uncheck();
    await expect(footerText(page)).resolves.toBe("2 files selected · 2 KB");
    expect(await selectAll(page)).toBe("off");

    await page.getByRole("button", { name: /^All files/ }).click();
    await page.locator(".select-all input").click();
    await expect(footerText(page)).resolves.toBe("5 files selected · 4.0 MB");
    await page.locator(".select-all input").click();
    await expect(footerText(page)).resolves.toBe("0 files selected · 0 bytes");
    expect(await recover(page).isDisabled()).toBe(true);
    await expect(recover(page).textContent()).resolves.toBe("Recover 0 Files");

    await page.getByRole("button", { name: "Include MVI_5.MP4" }).click();
    await recover(page).click();
    await page.locator(".window.results").waitFor({ state: "detached" });
  });

  it("filters by folder and condition from the sidebar, its counts ignoring their own filter", async () => {
    const mock = await open();
    const { page } = mock;
    await stoppedScan(mock, 1, MIXED);
    const side = page.locator(".results .sidebar");
    await expect(side.locator(".side-item").allInnerTexts()).resolves.toEqual([
      "All drives",
      "All files\n5",
      "Photos\n3",
      "Videos\n2",
      "Intact\n1",
      "Partly damaged\n1",
      "Not checked\n3",
      "100CANON\n3",
      "Pictures\n1",
      "No original folder\n1",
    ]);
    await side.getByTitle("DCIM › 100CANON").click();
    await expect(page.locator(".crumb").textContent()).resolves.toBe("DCIM › 100CANON");
    await expect(subTitle(page).textContent()).resolves.toBe("3 recoverable");
    await side.getByRole("checkbox", { name: /^Not checked/ }).uncheck();
    await expect(subTitle(page).textContent()).resolves.toBe("1 recoverable");
    // The folder counts follow the condition filter; the condition counts do not.
    await expect(side.locator(".side-item").allInnerTexts()).resolves.toEqual([
      "All drives",
      "All files\n1",
      "Photos\n1",
      "Videos\n0",
      "Intact\n1",
      "Partly damaged\n0",
      "Not checked\n2",
      "100CANON\n1",
      "Pictures\n1",
    ]);
    // The rebuilt sidebar keeps the keyboard focus where it was.
    expect(await page.evaluate(() => (document.activeElement as HTMLElement | null)?.dataset.focus)).toBe("condition:unchecked");
    await side.getByTitle("DCIM › 100CANON").click();
    await expect(page.locator(".crumb").textContent()).resolves.toBe("All folders");
  });

  it("moves the pick with the arrow keys by tiles and by rows", async () => {
    const mock = await open();
    const { page } = mock;
    await stoppedScan(mock, 1, photos(1, 20));
    const perRow = await page.evaluate(() => {
      const all = [...document.querySelectorAll(".tile")];
      const top = all[0]?.getBoundingClientRect().top;
      return all.filter((t) => t.getBoundingClientRect().top === top).length;
    });
    expect(perRow).toBeGreaterThan(1);
    const picked = () => page.locator(".tile.picked .tile-name").textContent();
    await tile(page, "IMG_1.JPG").click();
    await page.keyboard.press("ArrowRight");
    await expect(picked()).resolves.toBe("IMG_2.JPG");
    await page.keyboard.press("ArrowDown");
    await expect(picked()).resolves.toBe(`IMG_${2 + perRow}.JPG`);
    expect(await page.evaluate(() => document.activeElement?.classList.contains("picked"))).toBe(true);
    await page.keyboard.press("ArrowUp");
    await page.keyboard.press("ArrowUp");
    await page.keyboard.press("ArrowLeft");
    await page.keyboard.press("ArrowLeft");
    await expect(picked()).resolves.toBe("IMG_1.JPG");
    await page.locator(".search input").click();
    await page.keyboard.press("ArrowRight");
    await expect(picked()).resolves.toBe("IMG_1.JPG");
  });
});

describe("the viewer from the grid", () => {
  it("opens on the picked file with Space or a double click and moves the grid's pick with it", async () => {
    const mock = await open();
    const { page } = mock;
    await stoppedScan(mock, 1, photos(1, 5));
    const picked = () => page.locator(".tile.picked .tile-name").textContent();
    await tile(page, "IMG_2.JPG").click();
    await page.keyboard.press(" ");
    await page.locator(".viewer").waitFor();
    await page.keyboard.press("ArrowRight");
    await expect.poll(picked).toBe("IMG_3.JPG");
    await page.keyboard.press("Escape");
    await page.locator(".viewer").waitFor({ state: "detached" });

    await tile(page, "IMG_5.JPG").dblclick();
    await page.locator(".viewer").waitFor();
    await expect.poll(picked).toBe("IMG_5.JPG");
    await page.keyboard.press("ArrowLeft");
    await expect.poll(picked).toBe("IMG_4.JPG");
    expect(mock.errors).toEqual([]);
  });

  it("leaves the grid's pick and the focus on the file shown last, also past the tiles shown", async () => {
    const mock = await open();
    const { page } = mock;
    await stoppedScan(mock, 1, photos(1, 241));
    const picked = () => page.locator(".tile.picked .tile-name").allTextContents();
    await tile(page, "IMG_2.JPG").click();
    await page.keyboard.press(" ");
    await page.locator(".viewer").waitFor();
    await page.keyboard.press("ArrowRight");
    await page.keyboard.press("ArrowRight");
    await expect.poll(() => page.locator(".viewer .viewer-name").textContent()).toBe("IMG_4.JPG");
    await page.keyboard.press("Escape");
    await page.locator(".viewer").waitFor({ state: "detached" });
    await expect.poll(() => focusedLabel(page)).toBe("IMG_4.JPG, 1 KB, Not checked");
    expect(await picked()).toEqual(["IMG_4.JPG"]);

    await tile(page, "IMG_240.JPG").click();
    await page.keyboard.press(" ");
    await page.keyboard.press("ArrowRight");
    await expect.poll(() => page.locator(".viewer .viewer-name").textContent()).toBe("IMG_241.JPG");
    await page.keyboard.press("Escape");
    await page.locator(".viewer").waitFor({ state: "detached" });
    await expect.poll(() => focusedLabel(page)).toBe("IMG_241.JPG, 1 KB, Not checked");
    expect(await picked()).toEqual(["IMG_241.JPG"]);
    expect(await tiles(page).count()).toBe(241);
  });

  it("keeps the keyboard to itself: Tab and Shift+Tab go round its buttons, and Enter reaches nothing beneath", async () => {
    const mock = await open();
    const { page } = mock;
    await stoppedScan(mock, 1, photos(1, 5));
    const inViewer = () => page.evaluate(() => document.activeElement?.closest(".viewer") != null);
    // What a press beneath would change: the screen, the ticks, the sidebar's filter, the search.
    const beneath = () =>
      page.evaluate(() => ({
        screen: document.querySelector("#app .window")?.className ?? null,
        ticksOff: document.querySelectorAll(".tile .tick.off").length,
        filter: document.querySelector(".side-item.active")?.textContent ?? null,
        search: (document.querySelector(".search input") as HTMLInputElement | null)?.value ?? null,
      }));
    const before = await beneath();
    for (const key of ["Tab", "Shift+Tab"]) {
      for (let presses = 0; presses <= 7; presses++) {
        await tile(page, "IMG_3.JPG").dblclick();
        await expect.poll(() => page.locator(".viewer .viewer-name").textContent()).toBe("IMG_3.JPG");
        expect(await focusedLabel(page), `${key} × ${presses}`).toBe("Close");
        for (let i = 0; i < presses; i++) {
          await page.keyboard.press(key);
          expect(await inViewer(), `${key} × ${i + 1}`).toBe(true);
        }
        await page.keyboard.press("Enter");
        await page.evaluate(() => new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done))));
        expect(await beneath(), `${key} × ${presses}, then Enter`).toEqual(before);
        // Not Escape: a viewer already closing has let go of the keys, and the screen would go back.
        await page.evaluate(() => (document.querySelector(".viewer .viewer-close") as HTMLElement | null)?.click());
        await page.locator(".viewer").waitFor({ state: "detached" });
      }
    }
    expect(mock.errors).toEqual([]);
  });

  it("keeps the focus on a button when the one pressed goes out at the first or last file", async () => {
    // The keys go from Close, where the focus starts: Tab reaches Previous, then Next, each only
    // while enabled. With two files the way left is the one that was disabled a moment before.
    const cases = [
      { files: 5, start: "IMG_4.JPG", keys: ["Tab", "Tab", "Enter"], last: "IMG_5.JPG", focused: "Previous file", back: "IMG_4.JPG" },
      { files: 5, start: "IMG_2.JPG", keys: ["Tab", "Enter"], last: "IMG_1.JPG", focused: "Next file", back: "IMG_2.JPG" },
      { files: 2, start: "IMG_1.JPG", keys: ["Tab", "Enter"], last: "IMG_2.JPG", focused: "Previous file", back: "IMG_1.JPG" },
      { files: 2, start: "IMG_2.JPG", keys: ["Tab", "Enter"], last: "IMG_1.JPG", focused: "Next file", back: "IMG_2.JPG" },
    ];
    const scans = new Map<number, MockPage>();
    for (const c of cases) {
      const row = `${c.files} files, from ${c.start}`;
      let mock = scans.get(c.files);
      if (mock === undefined) {
        mock = await open();
        await stoppedScan(mock, 1, photos(1, c.files));
        scans.set(c.files, mock);
      }
      const { page } = mock;
      const shown = () => page.locator(".viewer .viewer-name").textContent();
      // Where Enter presses something: an enabled element of the viewer.
      const inViewer = () =>
        page.evaluate(() => {
          const focused = document.activeElement;
          return focused?.closest(".viewer") != null && !(focused as HTMLButtonElement).disabled;
        });
      await tile(page, c.start).dblclick();
      await expect.poll(shown).toBe(c.start);
      for (const [i, key] of c.keys.entries()) {
        await page.keyboard.press(key);
        expect(await inViewer(), `${row}: ${c.keys.slice(0, i + 1).join(", ")}`).toBe(true);
      }
      await expect.poll(shown).toBe(c.last);
      expect(await focusedLabel(page), row).toBe(c.focused);
      // Enter still presses what shows the focus, and the way back hands it on again.
      await page.keyboard.press("Enter");
      await expect.poll(shown, { message: row }).toBe(c.back);
      expect(await inViewer(), `${row}, back`).toBe(true);
      await page.keyboard.press("Escape");
      await page.locator(".viewer").waitFor({ state: "detached" });
      expect(mock.errors, row).toEqual([]);
    }
  });

  it("covers the page beneath it: nothing there shows through, sits above it or takes a point", async () => {
    const mock = await open();
    const { page } = mock;
    // The card and window of the report: 48 photos in a window of 1040 x 700, so the caption
    // stands where the footer is and the grid scrolls beside the picture.
    await page.setViewportSize({ width: 1040, height: 700 });
    await stoppedScan(mock, 1, photos(1, 48).map((f) => ({ ...f, size: 118_000, folder: ["DCIM", "100CAM"] })));
    await tile(page, "IMG_11.JPG").dblclick();
    await expect.poll(() => page.locator(".viewer .viewer-caption").innerText()).toContain("11 of 48");
    const points = await page.evaluate(() => {
      const middle = (selector: string): [number, number] => {
        const box = (document.querySelector(selector) as Element).getBoundingClientRect();
        return [box.x + box.width / 2, box.y + box.height / 2];
      };
      const grid = (document.querySelector(".grid-scroll") as Element).getBoundingClientRect();
      return {
        caption: middle(".viewer-caption"),
        footerNote: middle(".footer-bar .footer-note"),
        recoverAll: middle(".footer-bar .btn-primary"),
        gridScrollBar: [grid.right - 4, grid.top + grid.height / 2] as [number, number],
      };
    });
    expect(points.gridScrollBar[1]).toBeGreaterThan(0);
    for (const [name, [x, y]] of Object.entries(points)) {
      const inViewer = await page.evaluate(([px, py]) => document.elementFromPoint(px, py)?.closest(".viewer") != null, [x, y] as const);
      expect(inViewer, name).toBe(true);
    }

    // Whatever changes under the viewer, it looks the same: a footer button turned red and a
    // grid scrolled to its end leave no trace on it.
    const before = await page.screenshot();
    await page.evaluate(() => {
      const button = document.querySelector(".footer-bar .btn-primary") as HTMLElement;
      button.style.background = "#ff0000";
      button.textContent = "Recover Everything Now";
      const grid = document.querySelector(".grid-scroll") as HTMLElement;
      grid.scrollTop = grid.scrollHeight;
    });
    const after = await page.screenshot();
    expect(after.equals(before)).toBe(true);

    // Closed, the page is back, and so is the focus on the tile.
    await page.keyboard.press("Escape");
    await page.locator(".viewer").waitFor({ state: "detached" });
    expect((await page.screenshot()).equals(after)).toBe(false);
    await expect.poll(() => focusedLabel(page)).toBe("IMG_11.JPG, 118 KB, Not checked");
  });

  it("says plainly when a photo has no preview, and never waits for ever", async () => {
    const mock = await open();
    const { page } = mock;
    await stoppedScan(mock, 1, photos(1, 4));
    await answerPreview(mock, 3, 480, { ok: reply(await jpeg(page)) });
    await tile(page, "IMG_1.JPG").dblclick();
    await page.locator(".viewer").waitFor();
    const stage = page.locator(".viewer .viewer-stage");
    const shown = () => page.locator(".viewer .viewer-name").textContent();
    await stage.locator("img.waiting").waitFor();

    await answerPreview(mock, 1, 1600, { ok: reply(null, { condition: "damaged" }) });
    await expect.poll(() => stage.innerText()).toBe("No preview: this file is damaged.");
    await expect(page.locator(".viewer .chip").getAttribute("class")).resolves.toBe("chip damaged");
    await page.keyboard.press("ArrowRight");
    await answerPreview(mock, 2, 1600, { ok: reply(null, { condition: "intact" }) });
    await expect.poll(() => stage.innerText()).toBe("No preview could be made for this file.");

    // A smaller picture already on show stays when the larger one cannot be made.
    await page.keyboard.press("ArrowRight");
    await expect.poll(shown).toBe("IMG_3.JPG");
    await answerPreview(mock, 3, 1600, { error: "File not found." });
    await page.keyboard.press("ArrowRight");
    await expect.poll(shown).toBe("IMG_4.JPG");
    await answerPreview(mock, 4, 1600, { error: "File not found." });
    await expect.poll(() => stage.innerText()).toBe("No preview could be made for this file.");
    expect(await stage.locator("img").count()).toBe(0);

    // Answers are kept: coming back shows what they gave at once.
    await page.keyboard.press("ArrowLeft");
    await expect(stage.locator("img:not(.waiting)").count()).resolves.toBe(1);
    expect(await stage.locator(".viewer-none").count()).toBe(0);
    await page.keyboard.press("ArrowLeft");
    await expect(stage.innerText()).resolves.toBe("No preview could be made for this file.");
    expect(mock.errors).toEqual([]);
  });
});

describe("text from the drive", () => {
  it("shows hostile names, folders and camera texts as plain text", async () => {
    const mock = await open();
    const { page } = mock;
    const dialogs: string[] = [];
    page.on("dialog", (d) => {
      dialogs.push(d.message());
      void d.dismiss();
    });
    const names = [
      "<img src=x onerror=alert(1)>.jpg",
      '"><script>alert(2)</script>.jpg',
      "\u202Egpj.exe",
      "photo\u200F\u061C<b>.jpg",
    ];
    const folder = ["<b>bold", 'x"onmouseover=alert(3)'];
    await stoppedScan(
      mock,
      1,
      names.map((name, i) => photo(i + 1, { name, folder })),
    );
    await expect(page.locator(".tile-name").allTextContents()).resolves.toEqual(names);
    await expect(page.locator(".inspector .name").textContent()).resolves.toBe(names[0]);
    const row = page.locator(".results .sidebar .side-item", { hasText: 'x"onmouseover=alert(3)' });
    expect(await row.getAttribute("title")).toBe('<b>bold › x"onmouseover=alert(3)');
    await row.click();
    await expect(page.locator(".crumb").textContent()).resolves.toBe('<b>bold › x"onmouseover=alert(3)');

    // A camera text as text; an image address that is not a picture the backend made is not loaded.
    expect(await mock.answer("preview", reply(null, { camera: "<svg onload=alert(4)>" }))).toMatchObject({ fileId: 1 });
    await expect(page.locator(".inspector .facts").innerText()).resolves.toContain("<svg onload=alert(4)>");
    expect(await mock.answer("preview", reply("http://127.0.0.1:9/x.jpg"))).toMatchObject({ fileId: 2 });
    await page.locator(".search input").fill("<img");
    await expect.poll(() => subTitle(page).textContent()).toBe("1 recoverable");

    expect(await page.locator("#app img, #app script, #app svg[onload], .tile-meta b, .sidebar b, .crumb b").count()).toBe(0);
    expect(dialogs).toEqual([]);
    expect(mock.errors).toEqual([]);
  });
});
