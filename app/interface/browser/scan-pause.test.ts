// A paused scan reads nothing: the scan screen shows no speed and no time left, its pass mark
// stands still, and after Resume the figures carry on from where they were.
import { describe, expect, it } from "vitest";
import { CARD, progress } from "./fixtures";
import { mockSuite, type Auto } from "./mock";

const AUTO: Auto = { check_update: { ok: null }, list_sources: { ok: [CARD] }, stop_scan: { ok: null } };
const TOTAL = 64e9;
const DEEP_FROM = 10_000;
const SPEED = 197e6;

// A deep-pass event as the backend sends it: its rate spreads what was read over all the time
// since the pass began, holds included.
const deep = (elapsed: number, done: number) =>
  progress(1, "deep", { elapsed_ms: elapsed, done, total: TOTAL, rate: done / ((elapsed - DEEP_FROM) / 1000) });

const open = mockSuite();

describe("a paused scan", () => {
  it("shows no speed, no time left and a still mark while held, and the same figures after Resume", async () => {
    const mock = await open(AUTO, { fakeClock: true });
    const { page } = mock;
    await page.locator('.drive-row[data-key="disk4"]').click();
    await page.getByRole("button", { name: "Start Scan" }).click();
    await expect.poll(() => mock.pending("start_scan")).toHaveLength(1);
    await mock.answer("start_scan", 1);
    await page.locator(".scan-head").waitFor();

    const meta = page.locator(".map-card .card-meta");
    const lede = page.locator(".scan-head .lede");
    const frame = () => page.clock.runFor(100);
    const now = () => page.evaluate(() => performance.now());
    const focusedText = () => page.evaluate(() => document.activeElement?.textContent ?? null);
    const spinning = () =>
      page.locator(".pass svg").evaluateAll((marks) => marks.filter((m) => getComputedStyle(m).animationName !== "none").length);

    await mock.emit("scan-progress", progress(1, "quick", { elapsed_ms: 0, total: TOTAL }));
    await mock.emit("scan-progress", deep(DEEP_FROM, 0));
    await mock.emit("scan-progress", deep(20_000, 10 * SPEED));
    await frame();
    await expect.poll(() => meta.textContent()).toBe("2.0 of 64 GB read · 197 MB/s");
    const running = await lede.textContent();
    expect(running).toBe("About 5 minutes left. You can start reviewing now while the scan finishes.");
    expect(await spinning()).toBe(1);

    // Paused from the keyboard: the button becomes Resume and keeps the keyboard.
    await page.getByRole("button", { name: "Pause" }).focus();
    const heldFrom = await now();
    await page.keyboard.press("Enter");
    expect(await mock.answer("set_paused", null)).toEqual({ scanId: 1, paused: true });
    await page.getByRole("button", { name: "Resume" }).waitFor();
    expect(await focusedText()).toBe("Resume");
    await page.clock.runFor(600_000);
    await frame();
    expect(await meta.textContent()).toBe("64 GB");
    expect(await lede.textContent()).toBe("You can start reviewing now while the scan finishes.");
    expect(await spinning()).toBe(0);
    expect(await page.locator(".pass.paused").count()).toBe(1);
    expect(await page.locator(".big-percent").textContent()).toBe("3%");

    const held = (await now()) - heldFrom;
    await page.keyboard.press("Enter");
    expect(await mock.answer("set_paused", null)).toEqual({ scanId: 1, paused: false });
    await page.getByRole("button", { name: "Pause" }).waitFor();
    expect(await focusedText()).toBe("Pause");
    // One more second of reading after the hold: the backend's rate has fallen to a few MB/s,
    // the speed the page shows has not, and neither has the time left.
    await mock.emit("scan-progress", deep(20_000 + held + 1_000, 11 * SPEED));
    await frame();
    await expect.poll(() => meta.textContent()).toBe("2.2 of 64 GB read · 197 MB/s");
    expect(await lede.textContent()).toBe(running);
    expect(await spinning()).toBe(1);
  });
});
