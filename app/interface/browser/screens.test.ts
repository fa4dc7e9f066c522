// The source and scan screens against a mock backend whose answers the tests hold and release.
import { describe, expect, it } from "vitest";
import type { Locator, Page } from "playwright-core";
import { CARD, foundFile, progress } from "./fixtures";
import { mockSuite, toasted, type Auto, type MockPage } from "./mock";

// Texts of every match, polled until they are as expected.
const shows = (where: Locator, text: string) => expect.poll(() => where.allTextContents()).toEqual([text]);
const includes = (where: Locator, text: string) =>
  expect.poll(async () => (await where.allTextContents()).join("\n")).toContain(text);

const STICK = { ...CARD, id: "disk5", name: "KINGSTON", kind: "usb_drive", detail: "USB drive", used: null };
const OWN = {
  ...CARD,
  id: "disk0",
  name: "Computer",
  kind: "this_mac",
  detail: "Built-in drive",
  chance: "low",
  internal: true,
};

// Commands a screen makes on its own that these tests do not hold.
const QUIET: Auto = {
  check_update: { ok: null },
  stop_scan: { ok: null },
  past_recoveries: { ok: [] },
};
const DRIVES: Auto = { list_sources: { ok: [CARD, STICK, OWN] } };
const WITH_DRIVES: Auto = { ...QUIET, ...DRIVES };

function found(scanId: number, ...ids: number[]) {
  return { scan_id: scanId, files: ids.map((id) => foundFile(id)) };
}

// Each test has a page of its own, closed when it ends.
const open = mockSuite();

const title = (mock: MockPage) => mock.page.locator(".scan-head .title");

async function startCardScan(mock: MockPage, id: number): Promise<void> {
  await mock.page.locator('.drive-row[data-key="disk4"]').click();
  await mock.page.getByRole("button", { name: "Start Scan" }).click();
  await expect.poll(() => mock.pending("start_scan")).toHaveLength(1);
  await mock.answer("start_scan", id);
  await mock.page.locator(".scan-head").waitFor();
}

describe("the drive list", () => {
  it("polls 3 s after each answer, one call at a time, and drops answers after the screen is gone", async () => {
    const mock = await open(QUIET, { fakeClock: true });
    const { page } = mock;
    await expect.poll(() => mock.pending("list_sources")).toHaveLength(1);
    await page.clock.runFor(10_000);
    expect(await mock.calls("list_sources")).toHaveLength(1);

    await mock.answer("list_sources", [CARD, OWN]);
    await expect(page.locator('.drive-row[aria-pressed="true"]').textContent()).resolves.toContain("EOS_DIGITAL");
    await expect(page.locator(".footer-note").textContent()).resolves.toBe(
      "EOS_DIGITAL selected. A full scan takes about 12 minutes.",
    );
    await page.clock.runFor(2_900);
    expect(await mock.calls("list_sources")).toHaveLength(1);
    await page.clock.runFor(200);
    expect(await mock.calls("list_sources")).toHaveLength(2);

    // The card is unplugged: the selection falls to nothing, as only the computer is left.
    await mock.answer("list_sources", [OWN]);
    await page.getByText("No external drives found").waitFor();
    await expect(page.locator(".footer-note").textContent()).resolves.toBe("Choose a drive to scan.");

    // An answer that arrives after the screen was left starts nothing.
    await page.clock.runFor(3_100);
    expect(await mock.pending("list_sources")).toHaveLength(1);
    await page.getByRole("button", { name: "Past recoveries" }).click();
    await page.getByText("No recoveries yet").waitFor();
    await mock.answer("list_sources", [CARD, OWN]);
    await page.clock.runFor(3_100);
    expect(await mock.calls("list_sources")).toHaveLength(4);
  });

  it("shows a failed list's text as it stands and keeps polling", async () => {
    const mock = await open(QUIET, { fakeClock: true });
    await expect.poll(() => mock.pending("list_sources")).toHaveLength(1);
    await mock.fail("list_sources", "Command list_sources not found");
    await toasted(mock, "Command list_sources not found");
    await expect(mock.page.locator(".footer-note").textContent()).resolves.toBe("Choose a drive to scan.");
    await mock.page.clock.runFor(3_100);
    expect(await mock.pending("list_sources")).toHaveLength(1);
  });

  it("leaves one poll and one screen after ten round trips to the scan", async () => {
    const mock = await open(QUIET, { fakeClock: true });
    const { page } = mock;
    await expect.poll(() => mock.pending("list_sources")).toHaveLength(1);
    await mock.answer("list_sources", [CARD, OWN]);
    await startCardScan(mock, 1);
    // Plain clicks: what counts here is what each visit leaves behind, not the pointer.
    for (let trip = 0; trip < 10; trip++) {
      await page.getByRole("button", { name: "All drives" }).dispatchEvent("click");
      await page.getByRole("button", { name: "Back to Scan" }).dispatchEvent("click");
      await page.locator(".scan-head").waitFor();
    }
    await page.getByRole("button", { name: "All drives" }).click();
    await includes(page.locator(".scan-banner"), "Still scanning EOS_DIGITAL: 0 files found so far.");
    expect(await page.locator("#app > .screen").count()).toBe(1);

    // Every visit asked once; answering all the old calls now must start only the live poll.
    const waiting = await mock.pending("list_sources");
    expect(waiting).toHaveLength(11);
    for (let i = 0; i < waiting.length; i++) await mock.answer("list_sources", [CARD, OWN]);
    await page.clock.runFor(3_100);
    expect(await mock.pending("list_sources")).toHaveLength(1);
    await mock.answer("list_sources", [CARD, OWN]);
    await page.clock.runFor(3_100);
    expect(await mock.pending("list_sources")).toHaveLength(1);
    expect(await mock.calls("list_sources")).toHaveLength(14);
  });
});

describe("the drives view", () => {
  const UPDATE: Auto = { check_update: { ok: { version: "1.1.0", notes: null } } };
  const many = Array.from({ length: 30 }, (_, i) => ({ ...STICK, id: `disk${10 + i}`, name: `STICK ${i + 1}` }));

  it("keeps Updating… through every redraw and sends one install", async () => {
    const mock = await open({ ...QUIET, ...DRIVES, ...UPDATE, past_recoveries: { ok: [] } });
    const { page } = mock;
    const link = page.locator(".notice-slot .banner button");
    await shows(link, "Restart to Update");
    await link.click();
    await shows(link, "Updating…");
    // A click on a drive, a filter, another view and back: each draws the view again.
    await page.locator('.drive-row[data-key="disk5"]').click();
    await page.locator(".sidebar").getByRole("button", { name: /^SD cards/ }).click();
    await page.locator(".sidebar").getByRole("button", { name: "Past recoveries", exact: true }).click();
    await page.locator(".sidebar").getByRole("button", { name: /^All sources/ }).click();
    await shows(link, "Updating…");
    expect(await link.isDisabled()).toBe(true);
    await link.click({ force: true });
    expect(await mock.calls("install_update")).toHaveLength(1);

    await mock.fail("install_update", "Could not make room for the update: Permission denied");
    await toasted(mock, "Could not make room for the update: Permission denied");
    await shows(link, "Restart to Update");
    expect(await link.isEnabled()).toBe(true);
  });

  it("changes only what a click changed: the list keeps its scroll and the banners stay", async () => {
    const mock = await open({ ...QUIET, ...UPDATE, list_sources: { ok: [...many, OWN] } });
    const { page } = mock;
    await shows(page.locator(".notice-slot .banner-text"), "Version 1.1.0 is ready.");
    const list = page.locator(".panel-main > .scroll");
    await list.evaluate((l) => {
      l.scrollTop = l.scrollHeight;
      (document.querySelector(".notice-slot .banner") as HTMLElement).dataset.mark = "first";
    });
    const scrolled = await list.evaluate((l) => l.scrollTop);
    expect(scrolled).toBeGreaterThan(200);
    await page.locator('.drive-row[data-key="disk38"]').click();
    await expect.poll(() => page.locator('.drive-row[data-key="disk38"]').getAttribute("aria-pressed")).toBe("true");
    expect(await list.evaluate((l) => l.scrollTop)).toBe(scrolled);
    expect(await page.locator(".notice-slot .banner").getAttribute("data-mark")).toBe("first");
    // The keyboard stays on the row it clicked, and the arrows move the selection in place.
    await page.keyboard.press("ArrowUp");
    await expect.poll(() => page.locator('.drive-row[data-key="disk37"]').getAttribute("aria-pressed")).toBe("true");
    expect(await page.locator('.drive-row[aria-pressed="true"]').count()).toBe(1);
    expect(await page.locator(".notice-slot .banner").getAttribute("data-mark")).toBe("first");
  });
});

describe("starting a scan", () => {
  it.each([
    ["a double click on the row", async (page: Page) => page.locator('.drive-row[data-key="disk5"]').dblclick()],
    [
      "Enter on the focused row, twice",
      async (page: Page) => {
        await page.locator('.drive-row[data-key="disk5"]').click();
        await page.keyboard.press("Enter");
        await page.keyboard.press("Enter");
      },
    ],
    [
      "Enter on the Start Scan button",
      async (page: Page) => {
        await page.locator('.drive-row[data-key="disk5"]').click();
        await page.getByRole("button", { name: "Start Scan" }).focus();
        await page.keyboard.press("Enter");
      },
    ],
  ])("%s starts exactly one scan", async (_name, act) => {
    const mock = await open(WITH_DRIVES);
    await mock.page.locator('.drive-row[data-key="disk5"]').waitFor();
    await act(mock.page);
    await expect.poll(() => mock.calls("start_scan")).toHaveLength(1);
    expect((await mock.calls("start_scan"))[0]?.args).toEqual({ target: { type: "device", bsd: "disk5", name: "KINGSTON" } });
    await mock.answer("start_scan", 1);
    await shows(mock.page.locator(".panel-title"), "Scanning KINGSTON");
    expect(await mock.calls("start_scan")).toHaveLength(1);
  });

  it.each([
    ["Open disk image", "plugin:dialog|open"],
    ["Past recoveries", "past_recoveries"],
    ["Folders", "plugin:dialog|open"],
  ])("Enter on the focused %s button does that button's action and starts no scan", async (name, cmd) => {
    const mock = await open({ ...WITH_DRIVES, past_recoveries: { ok: [] } });
    const { page } = mock;
    await page.locator('.drive-row[data-key="disk5"]').click();
    const before = (await mock.calls(cmd)).length;
    await page.locator(".sidebar").getByRole("button", { name, exact: true }).focus();
    await page.keyboard.press("Enter");
    await expect.poll(async () => (await mock.calls(cmd)).length).toBeGreaterThan(before);
    expect(await mock.calls("start_scan")).toHaveLength(0);
  });

  it("Enter on a focused filter shows that filter and starts no scan", async () => {
    const mock = await open(WITH_DRIVES);
    const { page } = mock;
    await page.locator('.drive-row[data-key="disk5"]').click();
    await page.locator(".sidebar").getByRole("button", { name: /^USB drives/ }).focus();
    await page.keyboard.press("Enter");
    await expect.poll(() => page.locator(".drive-row[data-key]").evaluateAll((rows) => rows.map((r) => r.getAttribute("data-key")))).toEqual([
      "disk5",
    ]);
    expect(await mock.calls("start_scan")).toHaveLength(0);
  });

  it("does not scan the computer's own drive", async () => {
    const mock = await open(WITH_DRIVES);
    await mock.page.locator('.drive-row[data-key="disk0"]').dblclick();
    await toasted(mock, "Scanning your computer's own drive is not available yet. Choose a card or USB drive.");
    await mock.page.keyboard.press("Enter");
    expect(await mock.calls("start_scan")).toHaveLength(0);
  });

  it("holds a new scan's early events and drops the older scan's", async () => {
    const mock = await open(WITH_DRIVES);
    await startCardScan(mock, 1);
    await mock.emit("scan-found", found(1, 1));
    await shows(title(mock), "1 file found so far");

    await mock.page.getByRole("button", { name: "All drives" }).click();
    await mock.page.locator('.drive-row[data-key="disk5"]').dblclick();
    await expect.poll(() => mock.pending("start_scan")).toHaveLength(1);
    expect(await mock.calls("stop_scan")).toEqual([expect.objectContaining({ args: { scanId: 1 } })]);
    await mock.emit("scan-progress", progress(2, "quick", { elapsed_ms: 5, total: 8_000_000_000 }));
    await mock.emit("scan-found", found(2, 10, 11));
    await mock.emit("scan-found", found(1, 2, 3, 4));
    await mock.emit("scan-progress", progress(2, "deep", { elapsed_ms: 900, done: 2_000_000_000, total: 8_000_000_000, rate: 90e6 }));
    await mock.answer("start_scan", 2);

    await shows(mock.page.locator(".panel-title"), "Scanning KINGSTON");
    await shows(title(mock), "2 files found so far");
    await shows(mock.page.locator(".big-percent"), "25%");
    await shows(mock.page.locator(".latest-name"), "100CANON/IMG_11.JPG");
    await mock.emit("scan-found", found(1, 5));
    await mock.emit("scan-progress", progress(1, "stopped", { elapsed_ms: 1000 }));
    await mock.emit("scan-found", found(2, 12));
    await shows(title(mock), "3 files found so far");
    await shows(mock.page.locator(".now-status"), "Deep scan · 25%");
    await includes(mock.page.locator(".pass.done"), "Done, 0:01");
  });
});

describe("the scan screen", () => {
  it("links the step bar's Review as soon as the first file arrives", async () => {
    const mock = await open(WITH_DRIVES);
    const { page } = mock;
    await startCardScan(mock, 1);
    const steps = page.getByRole("list", { name: "Progress" });
    expect(await steps.getByRole("button").allTextContents()).toEqual(["Source"]);
    await mock.emit("scan-found", found(1, 1));
    await shows(title(mock), "1 file found so far");
    await steps.getByRole("button", { name: "Review" }).click();
    await page.locator(".window.results").waitFor();
  });

  it("pauses, resumes and stops a scan without files back to the drive list", async () => {
    const mock = await open(WITH_DRIVES);
    const { page } = mock;
    await startCardScan(mock, 3);
    await page.getByRole("button", { name: "Pause" }).click();
    await expect.poll(() => mock.pending("set_paused")).toHaveLength(1);
    expect(await mock.answer("set_paused", null)).toEqual({ scanId: 3, paused: true });
    await page.getByRole("button", { name: "Resume" }).click();
    expect(await mock.answer("set_paused", null)).toEqual({ scanId: 3, paused: false });
    await page.getByRole("button", { name: "Pause" }).waitFor();

    await page.getByRole("button", { name: "Stop Scan" }).click();
    await shows(page.locator(".title"), "Where were the files?");
    const stops = await mock.calls("stop_scan");
    expect(stops.length).toBeGreaterThan(0);
    expect(stops.every((c) => c.args.scanId === 3)).toBe(true);
    await expect.poll(() => page.locator(".scan-banner").count()).toBe(0);
  });

  it("stays on a stopped scan with files until its last event, then shows the results", async () => {
    const mock = await open({ ...DRIVES, check_update: { ok: null } });
    const { page } = mock;
    await startCardScan(mock, 1);
    await mock.emit("scan-progress", progress(1, "quick", { elapsed_ms: 10 }));
    await mock.emit("scan-found", found(1, 1, 2));
    await page.getByRole("button", { name: "Stop Scan" }).click();
    await mock.answer("stop_scan", null);
    await shows(title(mock), "2 files found so far");
    await mock.emit("scan-progress", progress(1, "stopped", { elapsed_ms: 500 }));
    await page.locator(".window.results").waitFor();
    await shows(page.locator(".results .panel-title .sub"), "2 recoverable");
  });

  it.each([
    [
      "an error with no files",
      progress(1, "error", { elapsed_ms: 40, error: "Could not read the card (os error 5)" }),
      { title: "0 files found", status: "Stopped with an error", banner: "Could not read the card (os error 5)" },
    ],
    [
      "done with no files",
      progress(1, "done", { elapsed_ms: 40 }),
      { title: "No files found", status: "Scan complete", banner: null },
    ],
  ])("ends with %s", async (_name, last, want) => {
    const mock = await open(WITH_DRIVES);
    const { page } = mock;
    await startCardScan(mock, 1);
    await includes(page.locator(".banner.warn"), "Keep the card connected");
    await mock.emit("scan-progress", progress(1, "quick", { elapsed_ms: 1 }));
    await mock.emit("scan-progress", last);
    await shows(title(mock), want.title);
    await shows(page.locator(".now-status"), want.status);
    if (want.banner === null) await expect.poll(() => page.locator(".banner").count()).toBe(0);
    else await shows(page.locator(".banner.error"), want.banner);
    expect(await page.getByRole("button", { name: "Review Found Files" }).isDisabled()).toBe(true);
    await expect.poll(() => page.getByRole("button", { name: "Pause" }).count()).toBe(0);
    await page.getByRole("button", { name: "Scan Another Drive" }).click();
    await shows(page.locator(".title"), "Where were the files?");
    await expect.poll(() => page.locator(".scan-banner").count()).toBe(0);
  });
});
