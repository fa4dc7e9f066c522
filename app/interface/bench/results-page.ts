// The results screen of a stopped scan with many found files, in the built page against a mock
// backend: where the interface's benchmarks start.
import { progress, type Found } from "../browser/fixtures";
import { openMockPage, type MockPage } from "../browser/mock";
import type { Site } from "../browser/site";

const BATCH = 5_000;
const CARD = { id: "disk4", name: "CARD", kind: "sd_card", detail: "SD card", total: 64e9, used: null, chance: "high", internal: false };

export const recoverable = (n: number): string => `${n.toLocaleString("en-GB")} recoverable`;

// Scans the card, sends `files` files made by `fileOf` (ids from 1) in the backend's batches,
// stops, and waits for the grid to count them all.
export async function openResults(site: Site, files: number, fileOf: (id: number) => Found): Promise<MockPage> {
  const mock = await openMockPage(site, {
    check_update: { ok: null },
    past_recoveries: { ok: [] },
    stop_scan: { ok: null },
    list_sources: { ok: [CARD] },
  });
  const { page } = mock;
  await page.locator('.drive-row[data-key="disk4"]').dblclick();
  while ((await mock.pending("start_scan")).length === 0) await page.waitForTimeout(20);
  await mock.answer("start_scan", 1);
  await page.locator(".scan-head").waitFor();
  await mock.emit("scan-progress", progress(1, "quick"));
  for (let from = 1; from <= files; from += BATCH) {
    const batch = Array.from({ length: Math.min(BATCH, files - from + 1) }, (_, i) => fileOf(from + i));
    await mock.emit("scan-found", { scan_id: 1, files: batch });
  }
  await mock.emit("scan-progress", progress(1, "stopped"));
  await page.locator(".window.results").waitFor({ timeout: 600_000 });
  await page.waitForFunction((text) => document.querySelector(".results .panel-title .sub")?.textContent === text, recoverable(files), {
    timeout: 600_000,
  });
  return mock;
}
