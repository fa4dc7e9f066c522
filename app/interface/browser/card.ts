// A generated FAT32 memory card image and the real backend it is scanned through: the setting
// of the tests that follow the whole road, and the steps along it that they share.
import { execFileSync } from "node:child_process";
import { createHash } from "node:crypto";
import { mkdtemp, readdir, readFile, rm } from "node:fs/promises";
import { tmpdir } from "node:os";
import { basename, join, relative, resolve } from "node:path";
import { afterAll, beforeAll, expect } from "vitest";
import { startHarness, type Harness } from "./harness";

const makeImage = resolve(import.meta.dirname, "../../../tools/fixtures/make_fat_image.py");

export interface Card {
  readonly harness: Harness;
  // A folder of the test file's own; the image is card.img in it.
  readonly work: string;
  readonly image: string;
  texts(selector: string): Promise<string[]>;
}

// One image and one backend for the test file, made before its first test and gone after its
// last.
export function cardSuite(): Card {
  let harness: Harness | undefined;
  let work: string | undefined;
  beforeAll(async () => {
    work = await mkdtemp(join(tmpdir(), "tsn-card-"));
    execFileSync("python3", [makeImage, "--kind", "fat32", join(work, "card.img")], { stdio: "ignore" });
    harness = await startHarness();
  });
  afterAll(async () => {
    await harness?.close();
    if (work !== undefined) await rm(work, { recursive: true, force: true });
  });
  const card: Card = {
    get harness() {
      if (harness === undefined) throw new Error("the backend starts before the first test");
      return harness;
    },
    get work() {
      if (work === undefined) throw new Error("the card is made before the first test");
      return work;
    },
    get image() {
      return join(card.work, "card.img");
    },
    texts: (selector) => card.harness.page.locator(selector).allTextContents(),
  };
  return card;
}

// Console errors and uncaught errors of the page from now on; a road walked cleanly leaves none.
export function pageErrors(card: Card): string[] {
  const errors: string[] = [];
  card.harness.page.on("console", (m) => {
    if (m.type() === "error") errors.push(m.text());
  });
  card.harness.page.on("pageerror", (e) => errors.push(String(e)));
  return errors;
}

// The image opened with the disk-image dialog, and its scan followed to the end.
export async function scanToEnd(card: Card): Promise<void> {
  card.harness.host.stdin.write(`${JSON.stringify({ dialog: card.image })}\n`);
  await card.harness.page.getByRole("button", { name: "Open disk image" }).click();
  await expect.poll(() => card.texts(".now-status")).toEqual(["Scan complete"]);
}

// From the results screen: every found file recovered into a folder chosen on the recover
// sheet, up to the done screen.
export async function recoverAllInto(card: Card, dest: string, count: number): Promise<void> {
  const { page, host } = card.harness;
  await page.getByRole("button", { name: "Recover All" }).click();
  await expect.poll(() => card.texts(".sheet-title")).toEqual([`Recover ${count} files`]);
  host.stdin.write(`${JSON.stringify({ dialog: dest })}\n`);
  await page.getByRole("button", { name: "Change…" }).click();
  await expect.poll(async () => (await card.texts(".dest .text")).join(" ")).toContain(basename(dest));
  await page.getByRole("button", { name: `Recover ${count} Files` }).click();
  await expect.poll(() => card.texts(".done-title")).toEqual([`${count} files recovered`]);
}

// Every file below a folder, as paths relative to it.
export async function filesUnder(root: string): Promise<string[]> {
  const entries = await readdir(root, { recursive: true, withFileTypes: true });
  return entries.filter((e) => e.isFile()).map((e) => relative(root, join(e.parentPath, e.name))).sort();
}

export async function sha256(path: string): Promise<string> {
  return createHash("sha256").update(await readFile(path)).digest("hex");
}
