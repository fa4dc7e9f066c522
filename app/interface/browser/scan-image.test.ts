// A whole scan through the real backend: a generated FAT32 card image opened with the
// disk-image dialog, followed on the scan screen from the quick pass to the end.
import { execFileSync } from "node:child_process";
import { mkdtemp, rm } from "node:fs/promises";
import { tmpdir } from "node:os";
import { join, resolve } from "node:path";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { startHarness, type Harness } from "./harness";

const makeImage = resolve(import.meta.dirname, "../../../tools/fixtures/make_fat_image.py");

let harness: Harness;
let work: string;

beforeAll(async () => {
  work = await mkdtemp(join(tmpdir(), "tsn-card-"));
  execFileSync("python3", [makeImage, "--kind", "fat32", join(work, "card.img")], { stdio: "ignore" });
  harness = await startHarness();
});

afterAll(async () => {
  await harness?.close();
  await rm(work, { recursive: true, force: true });
});

const texts = (selector: string) => harness.page.locator(selector).allTextContents();

describe("a card image scanned through the real backend", () => {
  it("opens the image, runs the quick and deep passes and reaches the end", async () => {
    const { page } = harness;
    harness.host.stdin.write(`${JSON.stringify({ dialog: join(work, "card.img") })}\n`);
    await page.getByRole("button", { name: "Open disk image" }).click();
    await expect.poll(() => texts(".panel-title")).toEqual(["Scanning card"]);
    expect(harness.desktop.filter((m) => "dialog" in m)).toEqual([
      {
        dialog: {
          title: "Open a disk image",
          multiple: false,
          directory: false,
          filters: [{ name: "Disk images", extensions: ["img", "dd", "raw", "bin", "iso", "dmg"] }],
        },
      },
    ]);

    await expect.poll(() => texts(".now-status"), { timeout: 20_000 }).toEqual(["Scan complete"]);
    const passes = await texts(".pass-time");
    expect(passes).toHaveLength(2);
    for (const time of passes) expect(time).toMatch(/^Done, \d+:\d\d$/);
    await expect.poll(() => texts(".big-percent")).toEqual(["100%"]);
    await expect.poll(async () => (await texts(".scan-head .title"))[0] ?? "").toMatch(/^[1-9]\d* files? found$/);
    await expect
      .poll(async () => Number((await texts('.found-row[data-kind="photo"] .found-count'))[0]))
      .toBeGreaterThan(0);
    expect(await page.getByRole("button", { name: "Review Found Files" }).isEnabled()).toBe(true);
    expect(await page.getByRole("button", { name: "Scan Another Drive" }).count()).toBe(1);
  });
});
