// Verdicts through the real backend, on a card whose photos the deep pass finds far apart: the
// card image of the other tests, grown into a large, mostly empty (sparse) drive with copies of
// two of its photos written into the empty space, and one live photo whose second half a note
// overwrote. Far apart, each carved photo is checked before the batch that reports it goes
// out, so its verdict reaches the page first.
import { execFileSync } from "node:child_process";
import { mkdtemp, open, readFile, rm, utimes, writeFile } from "node:fs/promises";
import { tmpdir } from "node:os";
import { join, resolve } from "node:path";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { callInPage, startHarness, type Harness } from "./harness";

const makeImage = resolve(import.meta.dirname, "../../../tools/fixtures/make_fat_image.py");
const MIB = 1 << 20;
const CARD_BYTES = 2048 * MIB;
const SPACING = 64 * MIB;
const LABELS: Record<string, string> = { intact: "Intact", damaged: "Partly damaged", unchecked: "Not checked" };

let harness: Harness;
let work: string;

async function buildCard(card: string): Promise<void> {
  execFileSync("python3", [makeImage, "--kind", "fat32", card], { stdio: "ignore" });
  const photos: Buffer[] = [];
  for (const name of ["IMG_0001.JPG", "IMG_0004.JPG"]) {
    execFileSync("mcopy", ["-n", "-i", card, `::/DCIM/100PHOTO/${name}`, join(work, name)], { stdio: "ignore" });
    photos.push(await readFile(join(work, name)));
  }
  const whole = photos[1] as Buffer;
  const keep = Math.floor(whole.length * 0.55);
  const note = Buffer.from("The rest of this photo was overwritten by a note. ".repeat(1 + (whole.length >> 5)));
  const damaged = join(work, "IMG_0009.JPG");
  await writeFile(damaged, Buffer.concat([whole.subarray(0, keep), note.subarray(0, whole.length - keep)]));
  await utimes(damaged, new Date("2021-08-01T10:00:00Z"), new Date("2021-08-01T10:00:00Z"));
  execFileSync("mcopy", ["-m", "-i", card, damaged, "::/DCIM/100PHOTO/IMG_0009.JPG"], { stdio: "ignore" });

  const file = await open(card, "r+");
  try {
    await file.truncate(CARD_BYTES);
    for (let at = SPACING, k = 0; at < CARD_BYTES; at += SPACING, k++) {
      const photo = photos[k % 2] as Buffer;
      await file.write(photo, 0, photo.length, at);
    }
  } finally {
    await file.close();
  }
}

beforeAll(async () => {
  work = await mkdtemp(join(tmpdir(), "tsn-verdicts-"));
  await buildCard(join(work, "card.img"));
  harness = await startHarness();
  // What reached the page, in order: the files of each scan-found, the verdicts that came
  // before their file, and the files the page asked previews of.
  await harness.page.evaluate(() => {
    const seen = { scanId: 0, found: new Set<number>(), early: [] as number[], previewed: new Set<number>() };
    (window as unknown as { seen: typeof seen }).seen = seen;
    window.addEventListener("tsn:event", (e) => {
      const { event, payload } = JSON.parse((e as CustomEvent<string>).detail) as {
        event: string;
        payload: { scan_id: number; files?: { id: number }[]; updates?: [number, string][] };
      };
      if (event === "scan-found") {
        seen.scanId = payload.scan_id;
        for (const f of payload.files ?? []) seen.found.add(f.id);
      }
      if (event === "scan-checked") for (const [id] of payload.updates ?? []) if (!seen.found.has(id)) seen.early.push(id);
    });
    window.addEventListener("tsn:call", (e) => {
      const call = JSON.parse((e as CustomEvent<string>).detail) as { cmd: string; args: { fileId?: number } };
      if (call.cmd === "preview" && typeof call.args.fileId === "number") seen.previewed.add(call.args.fileId);
    });
  });
  harness.host.stdin.write(`${JSON.stringify({ dialog: join(work, "card.img") })}\n`);
  await harness.page.getByRole("button", { name: "Open disk image" }).click();
  // The whole card is read first; the suite's limit against a hang bounds the wait, as a busy
  // machine may take minutes over it.
  await harness.page.locator(".now-status", { hasText: /^Scan complete$/ }).waitFor({ timeout: 0 });
  await harness.page.getByRole("button", { name: "Review Found Files" }).click();
});

afterAll(async () => {
  await harness?.close();
  await rm(work, { recursive: true, force: true });
});

interface Backend {
  id: number;
  name: string;
  condition: string;
}

const seen = () =>
  harness.page.evaluate(() => {
    const s = (window as unknown as { seen: { scanId: number; early: number[]; previewed: Set<number> } }).seen;
    return { scanId: s.scanId, early: s.early, previewed: [...s.previewed] };
  });

// Name and condition label of every file, as the backend holds them and as the grid shows them.
async function backendLabels(scanId: number): Promise<string[]> {
  const reply = await callInPage(harness.page, "scan_files", { scanId });
  const files = (reply.ok ?? []) as Backend[];
  return files.map((f) => `${f.name} | ${LABELS[f.condition] ?? f.condition}`).sort();
}

async function gridLabels(): Promise<string[]> {
  const labels = await harness.page
    .locator(".tile-grid .tile")
    .evaluateAll((tiles) => tiles.map((t) => t.getAttribute("aria-label") ?? ""));
  // "{name}, {size}, {condition label}"
  return labels
    .map((l) => {
      const cut = l.lastIndexOf(", ");
      return `${l.slice(0, l.slice(0, cut).lastIndexOf(", "))} | ${l.slice(cut + 2)}`;
    })
    .sort();
}

describe("verdicts of a card checked while its files are found", () => {
  it("shows every verdict the backend made, also those that came before their file", async () => {
    const { scanId } = await seen();
    expect(scanId).toBeGreaterThan(0);
    // Previews may settle more files meanwhile; both sides are read again until they agree.
    const disagreeing = async () => {
      const backend = await backendLabels(scanId);
      const grid = await gridLabels();
      return { missing: backend.filter((l) => !grid.includes(l)), extra: grid.filter((l) => !backend.includes(l)) };
    };
    await expect.poll(disagreeing).toEqual({ missing: [], extra: [] });
    const grid = await gridLabels();
    expect(grid.filter((l) => l.startsWith("Recovered ")).length).toBeGreaterThan(20);
    expect(grid.filter((l) => l.startsWith("Recovered ") && !l.endsWith("| Intact"))).toEqual([]);
    // The card shows the fault only if some verdict came first for a file no preview settled.
    const { early, previewed } = await seen();
    expect(early.filter((id) => !previewed.includes(id)).length).toBeGreaterThan(0);
  });

  it("shows what is left of a damaged photo in the inspector and the viewer, still marked damaged", async () => {
    const { page } = harness;
    const damaged = page.locator(".tile", { has: page.getByText("IMG_0009.JPG", { exact: true }) });
    await damaged.click();
    const inspector = page.locator(".inspector");
    await expect.poll(() => inspector.locator(".verdict b").textContent()).toBe("Partly damaged.");
    await inspector.locator('.preview.has-image img[alt="Preview of IMG_0009.JPG"]').waitFor();
    expect(await damaged.locator(".badge.partial").isVisible()).toBe(true);

    await damaged.dblclick();
    await page.locator(".viewer .viewer-stage img:not(.waiting)").waitFor();
    await expect.poll(() => page.locator(".viewer .chip").textContent()).toBe("Partly damaged");
    expect(await page.locator(".viewer .chip").getAttribute("class")).toBe("chip damaged");
    await page.keyboard.press("Escape");
    await page.locator(".viewer").waitFor({ state: "detached" });
  });
});
