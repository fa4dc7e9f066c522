// How the search box answers typing with 100,000 found files: the time from each key to the
// frame that shows it, and from the last key of a burst to the grid that shows its result.
// Run through vitest with vitest.bench.config.ts (tools/run-bench.sh does); the figures are
// wall-clock times of one run on this machine, for comparing builds: it checks nothing.
import { it } from "vitest";
import { foundFile, progress } from "../browser/fixtures";
import { openMockPage } from "../browser/mock";
import { startSite } from "../browser/site";

const FILES = 100_000;
const BATCH = 5_000;
// Six keys in 0.24 s, as a quick typist sends them.
const WORD = "beach ";
const KEY_GAP_MS = 40;

const CARD = { id: "disk4", name: "CARD", kind: "sd_card", detail: "SD card", total: 64e9, used: null, chance: "high", internal: false };

it("types a word into the search box with 100,000 files", async () => {
  const site = await startSite();
  const mock = await openMockPage(site, {
    check_update: { ok: null },
    past_recoveries: { ok: [] },
    stop_scan: { ok: null },
    list_sources: { ok: [CARD] },
  });
  const { page } = mock;
  try {
    await page.locator('.drive-row[data-key="disk4"]').dblclick();
    while ((await mock.pending("start_scan")).length === 0) await page.waitForTimeout(20);
    await mock.answer("start_scan", 1);
    await page.locator(".scan-head").waitFor();
    await mock.emit("scan-progress", progress(1, "quick"));
    for (let from = 1; from <= FILES; from += BATCH) {
      const files = Array.from({ length: BATCH }, (_, i) => {
        const id = from + i;
        return foundFile(id, id % 1000 === 0 ? { name: `Beach ${id}.jpg` } : {});
      });
      await mock.emit("scan-found", { scan_id: 1, files });
    }
    await mock.emit("scan-progress", progress(1, "stopped"));
    await page.locator(".window.results").waitFor({ timeout: 600_000 });
    await page.waitForFunction((n) => document.querySelector(".results .panel-title .sub")?.textContent === `${n} recoverable`, `${FILES.toLocaleString("en-GB")}`, {
      timeout: 600_000,
    });

    const search = page.locator(".search input");
    await search.click();
    // Each key's input event and the next frame after it, and every change of the count.
    await page.evaluate(() => {
      const w = window as unknown as { keys: number[]; changed: number[] };
      w.keys = [];
      w.changed = [];
      const input = document.querySelector(".search input") as HTMLInputElement;
      // From the moment the key's event was made, before any of the page's own handlers ran.
      input.addEventListener("input", (e) => {
        const at = e.timeStamp;
        requestAnimationFrame(() => w.keys.push(performance.now() - at));
      });
      const sub = document.querySelector(".results .panel-title .sub") as Element;
      new MutationObserver(() => w.changed.push(performance.now())).observe(sub, { childList: true, characterData: true, subtree: true });
    });
    const lastKeyAt = await page.evaluate(() => performance.now());
    await page.keyboard.type(WORD, { delay: KEY_GAP_MS });
    const typedAt = await page.evaluate(() => performance.now());
    await page.waitForFunction(() => (window as unknown as { changed: number[] }).changed.length > 0, null, { timeout: 600_000 });
    const figures = await page.evaluate(() => {
      const w = window as unknown as { keys: number[]; changed: number[] };
      return { keys: w.keys, changed: w.changed };
    });
    const worst = Math.max(...figures.keys);
    const shownAfter = Math.max(0, (figures.changed[figures.changed.length - 1] ?? typedAt) - typedAt);
    console.log(`typing_bench files=${FILES} keys=${WORD.length}`);
    console.log(`  key to its frame: worst ${worst.toFixed(1)} ms, each ${figures.keys.map((k) => k.toFixed(1)).join(" ")}`);
    console.log(`  burst of ${WORD.length} keys took ${(typedAt - lastKeyAt).toFixed(0)} ms to send`);
    console.log(`  last key to the filtered grid: ${shownAfter.toFixed(0)} ms (count changed ${figures.changed.length} time(s))`);
  } finally {
    await mock.close();
    await site.close();
  }
});

