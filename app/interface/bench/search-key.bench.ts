// How long the results screen takes from a key typed in its search box to the grid that shows
// the new query's files (and to the frame that paints it), on a card of 3,000 and one of 100,000 found files. Keys are typed one
// at a time, each once the grid has answered the one before, as a user looking at the count
// would.
//
// With TSN_BENCH_BEFORE naming another checkout's interface folder (its packages installed),
// that build is measured in the same run beside this one, so two builds compare on one
// machine in one state. Run through vitest with vitest.bench.config.ts (tools/run-bench.sh
// does); the figures are wall-clock times, for comparing builds: it checks nothing.
import { resolve } from "node:path";
import { it } from "vitest";
import { foundFile, type Found } from "../browser/fixtures";
import { startSite } from "../browser/site";
import { openResults, recoverable } from "./results-page";

const SIZES = [3_000, 100_000];
// Every prefix of it narrows the list, so each key changes the count.
const QUERY = "g_219";

// A camera card's mix: most files keep their camera names, some come from the deep pass.
function cardFile(id: number): Found {
  if (id % 7 === 0) return foundFile(id, { name: `Recovered ${String(id).padStart(5, "0")}.jpg`, has_original_folder: false, folder: [] });
  if (id % 11 === 0) return foundFile(id, { name: `MVI_${id}.MP4`, kind: "video", ext: "mp4" });
  return foundFile(id, { name: `IMG_${id}.JPG`, modified: `2024-05-${String((id % 28) + 1).padStart(2, "0")}T10:00:00` });
}

function expectedCounts(files: number): number[] {
  const names = Array.from({ length: files }, (_, i) => String(cardFile(i + 1).name).toLowerCase());
  return [...QUERY].map((_, k) => names.filter((n) => n.includes(QUERY.slice(0, k + 1))).length);
}

interface Watched {
  keyAt: number;
  shown: Promise<[number, number]>;
}

interface Figures {
  // Each key's time from its event to the grid holding its files, and to the next frame
  // after that, which paints them. On a machine busy with other work the second waits for
  // the compositor's turn as well as for the page.
  grid: number[];
  frame: number[];
}

async function measure(root: string | undefined, files: number): Promise<Figures> {
  const site = await startSite(root);
  try {
    const mock = await openResults(site, files, cardFile);
    const { page } = mock;
    await page.setViewportSize({ width: 1280, height: 800 });
    await page.locator(".search input").click();
    // The key's event time is taken before any of the page's own handlers run.
    await page.evaluate(() => {
      const w = window as unknown as Watched;
      window.addEventListener("input", (e) => (w.keyAt = e.timeStamp), true);
    });
    const figures: Figures = { grid: [], frame: [] };
    const expected = expectedCounts(files);
    for (let k = 0; k < QUERY.length; k += 1) {
      // Watched before the key is sent: the grid is updated when the count reads the expected
      // text and the first tile matches the query.
      await page.evaluate(
        ([text, query]) => {
          const w = window as unknown as Watched;
          w.shown = new Promise<[number, number]>((done) => {
            const sub = document.querySelector(".results .panel-title .sub") as Element;
            const watch = new MutationObserver(() => {
              const first = document.querySelector(".tile-grid .tile .tile-name")?.textContent?.toLowerCase() ?? "";
              if (sub.textContent !== text || !first.includes(query)) return;
              watch.disconnect();
              const grid = performance.now() - w.keyAt;
              requestAnimationFrame(() => done([grid, performance.now() - w.keyAt]));
            });
            watch.observe(document.querySelector(".results") as Element, { childList: true, characterData: true, subtree: true });
          });
        },
        [recoverable(expected[k] ?? 0), QUERY.slice(0, k + 1)] as const,
      );
      await page.keyboard.type(QUERY[k] as string);
      const [grid, frame] = await page.evaluate(() => (window as unknown as Watched).shown);
      figures.grid.push(grid);
      figures.frame.push(frame);
    }
    await mock.close();
    return figures;
  } finally {
    await site.close();
  }
}

function summary(keys: number[]): string {
  const sorted = [...keys].sort((a, b) => a - b);
  const median = sorted[Math.floor(sorted.length / 2)] ?? 0;
  const worst = sorted[sorted.length - 1] ?? 0;
  return `median ${median.toFixed(0)} ms, worst ${worst.toFixed(0)} ms (each ${keys.map((k) => k.toFixed(0)).join(" ")})`;
}

it("answers each search key with the filtered grid", async () => {
  const before = process.env.TSN_BENCH_BEFORE;
  const builds: [string, string | undefined][] = [["this build", undefined]];
  if (before !== undefined && before !== "") builds.unshift(["before", resolve(before)]);
  console.log(`search_key_bench query="${QUERY}" keys typed one at a time`);
  for (const files of SIZES) {
    for (const [label, root] of builds) {
      const figures = await measure(root, files);
      const size = files.toLocaleString("en-GB");
      console.log(`  ${size} files, ${label}: key to updated grid ${summary(figures.grid)}`);
      console.log(`  ${size} files, ${label}: key to the frame showing it ${summary(figures.frame)}`);
    }
  }
});
