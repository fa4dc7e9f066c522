// The whole road through the real backend: a generated FAT32 card image is scanned, its files
// reviewed and previewed, everything recovered into a folder, and the done screen read. Every
// live file that comes back must be byte for byte the file the card holds.
import { execFileSync } from "node:child_process";
import { join } from "node:path";
import { beforeAll, describe, expect, it } from "vitest";
import { cardSuite, filesUnder, pageErrors, recoverAllInto, scanToEnd, sha256 } from "./card";

const card = cardSuite();
const { texts } = card;

beforeAll(() => {
  // The card's live files as the file system itself gives them, read without mounting.
  execFileSync("mcopy", ["-s", "-n", "-i", card.image, "::/", join(card.work, "originals")], { stdio: "ignore" });
});

describe("a card image from scan to recovered files", () => {
  it("scans, reviews, previews, recovers and reports", async () => {
    const { page } = card.harness;
    const errors = pageErrors(card);

    await scanToEnd(card);
    await page.getByRole("button", { name: "Review Found Files" }).click();

    // Live, deleted and carved photos all stand in the grid.
    const names = page.locator(".tile .tile-name");
    await expect.poll(() => names.allTextContents()).toEqual(expect.arrayContaining([
      "IMG_0001.JPG",
      "IMG_0002.JPG",
      "Beach day.jpg",
      "Recovered 00001.png",
      "Recovered 00002.jpg",
    ]));
    const found = await names.count();
    expect(found).toBe(18);

    // A deleted photo: its facts and the picture made from the card's own bytes.
    await page.locator(".tile", { has: page.getByText("IMG_0002.JPG", { exact: true }) }).click();
    const inspector = page.locator(".inspector");
    await expect.poll(() => inspector.locator(".facts").textContent()).toContain("Deleted");
    await inspector.locator(".preview.has-image img").waitFor();
    await expect.poll(() => inspector.locator(".verdict").textContent()).toContain("Intact.");

    // A carved photo, and the viewer on it.
    const carved = page.locator(".tile", { has: page.getByText("Recovered 00002.jpg", { exact: true }) });
    await carved.click();
    await expect.poll(() => inspector.locator(".facts").textContent()).toContain("Deep scan, original name lost");
    await carved.dblclick();
    await page.locator(".viewer .viewer-stage img:not(.waiting)").waitFor();
    await expect.poll(() => texts(".viewer .viewer-count")).toEqual([expect.stringMatching(/^\d+ of 18$/)]);
    await page.keyboard.press("Escape");
    await expect.poll(() => page.locator(".viewer").count()).toBe(0);

    // Everything, into a folder of the test's own.
    const dest = join(card.work, "recovered");
    await recoverAllInto(card, dest, 18);
    await expect.poll(() => texts(".done-text .lede")).toEqual([expect.stringMatching(/^Saved to .*recovered, in their original folders\.$/)]);
    await expect
      .poll(async () => (await texts(".stats .v")).join("|"))
      .toMatch(/^\d+\|\d+\|(\d+\|)?[\d.]+ (bytes|KB|MB)$/);
    const [intact, damaged] = (await texts(".stats .v")).map(Number);
    expect((intact ?? 0) + (damaged ?? 0)).toBeLessThanOrEqual(18);
    await expect.poll(() => page.locator(".done-thumb").count()).toBeGreaterThan(0);
    await expect.poll(() => page.locator(".banner.error").count()).toBe(0);

    const recovered = await filesUnder(dest);
    expect(recovered).toHaveLength(18);
    const originals = (await filesUnder(join(card.work, "originals"))).filter((p) => !/(^|\/)(\.DS_Store|\._[^/]*)$/.test(p));
    expect(originals.length).toBeGreaterThan(8);
    for (const path of originals) {
      expect(recovered, path).toContain(path);
      expect(await sha256(join(dest, path)), path).toBe(await sha256(join(card.work, "originals", path)));
    }
    expect(errors).toEqual([]);
  });
});
