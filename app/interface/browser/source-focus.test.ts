// The keyboard on the source screen while the drive list keeps changing under it, and after a
// file dialog closes.
import { describe, expect, it } from "vitest";
import type { Page } from "playwright-core";
import { CARD, foundFile, progress } from "./fixtures";
import { mockSuite, THIS_VERSION_ACCOUNTS, type Auto, type MockPage } from "./mock";

const STICK = { ...CARD, id: "disk5", name: "KINGSTON", kind: "usb_drive", detail: "USB drive", total: 32_000_000_000, used: 1_000_000_000 };
const OWN = { ...CARD, id: "disk0", name: "Computer", kind: "this_mac", detail: "Built-in drive", chance: "low", internal: true };
const QUIET: Auto = { ...THIS_VERSION_ACCOUNTS, check_update: { ok: null }, past_recoveries: { ok: [] }, stop_scan: { ok: null } };

// A machine that is writing: every answer of the drive list has new "used" figures.
function drives(step: number) {
  const mb = (n: number) => n * 1_000_000;
  return [
    { ...CARD, used: 31_000_000_000 + mb(100 * step) },
    { ...STICK, used: STICK.used + mb(100 * step) },
    { ...OWN, used: 200_000_000_000 + 1_000_000_000 * step },
  ];
}

// The focused control as a user would name it: a drive by its id, anything else by its label.
function focused(page: Page): Promise<string> {
  return page.evaluate(() => {
    const active = document.activeElement;
    if (!(active instanceof HTMLElement) || active === document.body) return "(the page)";
    const row = active.closest<HTMLElement>(".drive-row[data-key]");
    if (row !== null) return `drive ${row.dataset.key}`;
    return (active.querySelector(".side-label")?.textContent ?? active.textContent ?? "").trim();
  });
}

// Answers the waiting poll with the next list and lets the clock bring the next poll and frame.
async function nextList(mock: MockPage, list: unknown[]): Promise<void> {
  await expect.poll(() => mock.pending("list_sources")).toHaveLength(1);
  await mock.answer("list_sources", list);
  await mock.page.clock.runFor(3_000);
}

const open = mockSuite();

describe("the keyboard on the source screen", () => {
  it("walks the sidebar and the list in order while every drive's used figure changes between keys", async () => {
    const mock = await open(QUIET, { fakeClock: true });
    const { page } = mock;
    await nextList(mock, drives(0));
    await page.locator('.drive-row[data-key="disk4"]').waitFor();

    const order = [
      "All sources",
      "SD cards",
      "USB drives",
      "Hard drives",
      "This computer",
      "Folders",
      "Past recoveries",
      "Open disk image",
      "Sign in",
      "Help & support",
      "drive disk4",
      "drive disk5",
      "Hide internal drives",
      "drive disk0",
      "A specific folderLook only for files deleted from one folder on a card or USB driveChoose…",
      "Start Scan",
    ];
    let step = 1;
    for (const want of order) {
      await page.keyboard.press("Tab");
      expect(await focused(page)).toBe(want);
      // The list changes while the control has the keyboard; it keeps it, and a focused drive
      // shows its new figure.
      await nextList(mock, drives(step));
      expect(await focused(page)).toBe(want);
      if (want === "drive disk5") {
        expect(await page.locator('.drive-row[data-key="disk5"] .usage-text').textContent()).toBe(
          `${(1 + step / 10).toFixed(1)} GB used of 32 GB`,
        );
      }
      step++;
    }
    // And back up again, one control at a time.
    for (const want of [...order].reverse().slice(1, 6)) {
      await page.keyboard.press("Shift+Tab");
      await nextList(mock, drives(step++));
      expect(await focused(page)).toBe(want);
    }
  });

  it("keeps the focused filter when a card plugged in changes the sidebar's counts", async () => {
    const mock = await open(QUIET, { fakeClock: true });
    const { page } = mock;
    await nextList(mock, [STICK, OWN]);
    await page.locator(".sidebar").getByRole("button", { name: /^USB drives/ }).focus();
    await nextList(mock, [CARD, STICK, OWN]);
    await expect.poll(() => page.locator(".sidebar .side-item").first().textContent()).toBe("All sources3");
    expect(await focused(page)).toBe("USB drives");
    await page.keyboard.press("Tab");
    expect(await focused(page)).toBe("Hard drives");
  });

  it.each([
    ["Open disk image", "cancelled", { ok: null }, "Sign in"],
    ["Folders", "cancelled", { ok: null }, "Past recoveries"],
    ["Open disk image", "failed", { error: "The file dialog is not available." }, "Sign in"],
  ] as const)("gives the keyboard back to %s when its dialog is %s", async (name, _how, answer, after) => {
    const mock = await open(QUIET, { fakeClock: true });
    const { page } = mock;
    await nextList(mock, [STICK, OWN]);
    await page.locator(".sidebar").getByRole("button", { name, exact: true }).focus();
    await page.keyboard.press("Enter");
    await expect.poll(() => mock.pending("plugin:dialog|open")).toHaveLength(1);
    // While the dialog is open a card is plugged in, and the platform's dialog holds the
    // keyboard, so the page has none of it.
    await nextList(mock, [CARD, STICK, OWN]);
    await page.evaluate(() => (document.activeElement as HTMLElement | null)?.blur());
    if ("ok" in answer) await mock.answer("plugin:dialog|open", answer.ok);
    else await mock.fail("plugin:dialog|open", answer.error);
    await expect.poll(() => focused(page)).toBe(name);
    await page.keyboard.press("Tab");
    expect(await focused(page)).toBe(after);
  });

  it("keeps the keyboard on the scan banner's link while files arrive and when the scan ends", async () => {
    const mock = await open(QUIET, { fakeClock: true });
    const { page } = mock;
    await nextList(mock, [CARD, OWN]);
    await page.locator('.drive-row[data-key="disk4"]').dblclick();
    await expect.poll(() => mock.pending("start_scan")).toHaveLength(1);
    await mock.answer("start_scan", 1);
    await page.getByRole("button", { name: "All drives" }).click();
    const link = page.locator(".scan-banner button");
    await link.focus();
    for (const id of [1, 2, 3]) {
      await mock.emit("scan-found", { scan_id: 1, files: [foundFile(id)] });
      await page.clock.runFor(100);
      await expect.poll(() => page.locator(".scan-banner .banner-text").textContent()).toContain(`${id} file`);
      expect(await focused(page)).toBe("Back to Scan");
    }
    await mock.emit("scan-progress", progress(1, "stopped", { elapsed_ms: 900 }));
    await page.clock.runFor(100);
    await expect.poll(() => focused(page)).toBe("Back to Results");
  });
});
