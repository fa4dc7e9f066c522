// How the search box answers typing with 100,000 found files: the time from each key to the
// frame that shows it, and from the last key of a burst to the grid that shows its result.
// Run through vitest with vitest.bench.config.ts (tools/run-bench.sh does); the figures are
// wall-clock times of one run on this machine, for comparing builds: it checks nothing.
import { it } from "vitest";
import { foundFile } from "../browser/fixtures";
import { startSite } from "../browser/site";
import { openResults } from "./results-page";

const FILES = 100_000;
// Six keys in 0.24 s, as a quick typist sends them.
const WORD = "beach ";
const KEY_GAP_MS = 40;

it("types a word into the search box with 100,000 files", async () => {
  const site = await startSite();
  const mock = await openResults(site, FILES, (id) => foundFile(id, id % 1000 === 0 ? { name: `Beach ${id}.jpg` } : {}));
  const { page } = mock;
  try {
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

