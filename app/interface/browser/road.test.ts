// The whole road through the real backend: a generated FAT32 card image is scanned, its files
// reviewed and previewed, everything recovered into a folder, and the done screen read. Every
// live file that comes back must be byte for byte the file the card holds.
import { execFileSync } from "node:child_process";
import { createHash } from "node:crypto";
import { mkdtemp, readdir, readFile, rm } from "node:fs/promises";
import { tmpdir } from "node:os";
import { join, relative, resolve } from "node:path";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { startHarness, type Harness } from "./harness";

const makeImage = resolve(import.meta.dirname, "../../../tools/fixtures/make_fat_image.py");

let harness: Harness;
let work: string;

beforeAll(async () => {
  work = await mkdtemp(join(tmpdir(), "tsn-road-"));
  execFileSync("python3", [makeImage, "--kind", "fat32", join(work, "card.img")], { stdio: "ignore" });
  // The card's live files as the file system itself gives them, read without mounting.
  execFileSync("mcopy", ["-s", "-n", "-i", join(work, "card.img"), "::/", join(work, "originals")], { stdio: "ignore" });
  harness = await startHarness();
});

afterAll(async () => {
  await harness?.close();
  await rm(work, { recursive: true, force: true });
});

async function filesUnder(root: string): Promise<string[]> {
  const entries = await readdir(root, { recursive: true, withFileTypes: true });
  return entries.filter((e) => e.isFile()).map((e) => relative(root, join(e.parentPath, e.name))).sort();
}

async function sha256(path: string): Promise<string> {
  return createHash("sha256").update(await readFile(path)).digest("hex");
}

const texts = (selector: string) => harness.page.locator(selector).allTextContents();

describe("a card image from scan to recovered files", () => {
  it("scans, reviews, previews, recovers and reports", { timeout: 60_000 }, async () => {
    const { page } = harness;
    const errors: string[] = [];
    page.on("console", (m) => {
      if (m.type() === "error") errors.push(m.text());
    });
    page.on("pageerror", (e) => errors.push(String(e)));

    harness.host.stdin.write(`${JSON.stringify({ dialog: join(work, "card.img") })}\n`);
    await page.getByRole("button", { name: "Open disk image" }).click();
    await expect.poll(() => texts(".now-status"), { timeout: 20_000 }).toEqual(["Scan complete"]);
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
    await expect.poll(() => page.locator(".viewer").count(), { timeout: 5_000 }).toBe(0);

    // Everything, into a folder of the test's own.
    await page.getByRole("button", { name: "Recover All" }).click();
    await expect.poll(() => texts(".sheet-title")).toEqual(["Recover 18 files"]);
    const dest = join(work, "recovered");
    harness.host.stdin.write(`${JSON.stringify({ dialog: dest })}\n`);
    await page.getByRole("button", { name: "Change…" }).click();
    await expect.poll(async () => (await texts(".dest .text")).join(" ")).toContain("recovered");
    await page.getByRole("button", { name: "Recover 18 Files" }).click();

    await expect.poll(() => texts(".done-title"), { timeout: 20_000 }).toEqual(["18 files recovered"]);
    await expect.poll(() => texts(".done-text .lede")).toEqual([expect.stringMatching(/^Saved to .*recovered, in their original folders\.$/)]);
    await expect
      .poll(async () => (await texts(".stats .v")).join("|"), { timeout: 5_000 })
      .toMatch(/^\d+\|\d+\|(\d+\|)?[\d.]+ (bytes|KB|MB)$/);
    const [intact, damaged] = (await texts(".stats .v")).map(Number);
    expect((intact ?? 0) + (damaged ?? 0)).toBeLessThanOrEqual(18);
    await expect.poll(() => page.locator(".done-thumb").count()).toBeGreaterThan(0);
    await expect.poll(() => page.locator(".banner.error").count()).toBe(0);

    const recovered = await filesUnder(dest);
    expect(recovered).toHaveLength(18);
    const originals = (await filesUnder(join(work, "originals"))).filter((p) => !/(^|\/)(\.DS_Store|\._[^/]*)$/.test(p));
    expect(originals.length).toBeGreaterThan(8);
    for (const path of originals) {
      expect(recovered, path).toContain(path);
      expect(await sha256(join(dest, path)), path).toBe(await sha256(join(work, "originals", path)));
    }
    expect(errors).toEqual([]);
  });
});
