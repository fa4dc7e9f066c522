// The road on from the done screen through the real backend: a generated FAT32 card image is
// scanned and recovered, two of its photos are chosen on the done screen and enhanced, and the
// enhanced copies must stand on disk beside the recovered photos as pictures of their own,
// while the recovered photos stay as they came back.
import { execFileSync } from "node:child_process";
import { readFile } from "node:fs/promises";
import { dirname, join } from "node:path";
import { describe, expect, it } from "vitest";
import { cardSuite, filesUnder, pageErrors, recoverAllInto, scanToEnd, sha256 } from "./card";

const card = cardSuite();
const { texts } = card;

// The picture's size as the system's own decoder reads it; a copy it cannot decode throws.
function decodedSize(path: string): string {
  const pnm = execFileSync("djpeg", ["-pnm", path]);
  const [, width, height] = /^P[56]\s+(\d+)\s+(\d+)\s/.exec(pnm.subarray(0, 32).toString("latin1")) ?? [];
  return `${width} × ${height}`;
}

describe("recovered photos from the done screen to enhanced copies on disk", () => {
  it("enhances two chosen photos and saves the copies beside them", async () => {
    const { page, desktop } = card.harness;
    const errors = pageErrors(card);

    await scanToEnd(card);
    await page.getByRole("button", { name: "Review Found Files" }).click();
    await expect.poll(() => page.locator(".tile").count()).toBe(18);
    const dest = join(card.work, "recovered");
    await recoverAllInto(card, dest, 18);

    const recovered = await filesUnder(dest);
    const pathOf = (name: string) => {
      const path = recovered.find((p) => p.endsWith(`/${name}`));
      if (path === undefined) throw new Error(`${name} was not recovered: ${recovered.join(", ")}`);
      return path;
    };
    // One live photo and one that had been deleted from the card.
    const chosen = ["IMG_0001.JPG", "IMG_0002.JPG"];
    const before = new Map<string, string>();
    for (const name of chosen) before.set(name, await sha256(join(dest, pathOf(name))));

    // The offer appears once the backend says enhancement is available here.
    const offer = page.locator(".done-actions .btn-magic");
    await expect.poll(() => offer.isVisible()).toBe(true);
    for (const name of chosen) await page.getByRole("button", { name: `Choose ${name}`, exact: true }).click();
    await expect.poll(() => texts(".done-grid-count")).toEqual(["2 photos selected"]);
    await expect.poll(() => offer.textContent()).toBe("Enhance 2 Photos");
    await offer.click();

    const sheet = page.getByRole("dialog", { name: "Enhance photos" });
    await expect.poll(() => sheet.getAttribute("class")).toContain("choose");
    // Only the two chosen photos are offered; neither is damaged.
    await expect.poll(() => sheet.locator(".enh-mosaic-item").count()).toBe(2);
    // The view's mark must not lend the sheet the look of the window's choose links.
    const colours = await sheet.evaluate((s) => [getComputedStyle(s.querySelector("h2") ?? s).color, getComputedStyle(document.body).color]);
    expect(colours[0]).toBe(colours[1]);
    const choice = (title: string) => sheet.locator(".enh-choice", { hasText: title }).locator("input");
    await choice("All recovered photos").check();
    // The quickest real work: levels only, nothing enlarged.
    await choice("Sharpen and upscale").uncheck();
    await choice("Fix colour and brightness").check();
    await expect.poll(() => sheet.locator(".enh-estimate").textContent()).toMatch(/^About 1 minute, 3 photos at a time\./);
    await sheet.getByRole("button", { name: "Enhance 2 Photos" }).click();

    await expect.poll(() => sheet.getAttribute("class")).toContain("results");
    await expect.poll(() => sheet.locator(".enh-result-head").textContent()).toContain("2 photos enhanced");
    await expect
      .poll(() => texts(".enh-result-head .lede"))
      .toEqual([expect.stringMatching(/^Saved beside the originals in .*recovered, named “\(enhanced\)”\. Click one to compare\.$/)]);
    const results = sheet.locator(".enh-result");
    await expect.poll(() => results.count()).toBe(2);
    for (const name of chosen) {
      const result = sheet.getByRole("button", { name: `Compare ${name} before and after` });
      await expect.poll(() => result.locator(".enh-result-tag").textContent()).toBe("Enhanced");
      // The result image is the backend's own picture of the enhanced copy.
      await expect.poll(() => result.locator("img").evaluate((img: HTMLImageElement) => img.complete && img.naturalWidth > 0)).toBe(true);
    }
    expect((await texts(".enh-sheet .enh-note")).join(" ")).not.toMatch(/could not be enhanced|nothing to improve|Stopped/);

    // On disk: each copy in the same folder as its recovered photo, a whole JPEG of the
    // photo's own size, and the recovered photo itself unchanged.
    for (const name of chosen) {
      const original = pathOf(name);
      const copy = join(dest, dirname(original), `${name.replace(/\.[^.]+$/, "")} (enhanced).jpg`);
      const bytes = await readFile(copy);
      expect([...bytes.subarray(0, 3)], copy).toEqual([0xff, 0xd8, 0xff]);
      expect([...bytes.subarray(-2)], copy).toEqual([0xff, 0xd9]);
      expect(decodedSize(copy), copy).toBe(decodedSize(join(dest, original)));
      expect(await sha256(join(dest, original)), original).toBe(before.get(name));
    }
    expect(await filesUnder(dest)).toHaveLength(20);

    // Before and after: the whole picture is the divider's handle, by mouse and by keys.
    await sheet.getByRole("button", { name: "Compare IMG_0001.JPG before and after" }).click();
    await expect.poll(() => sheet.locator(".enh-caption").textContent()).toMatch(/^IMG_0001\.JPG · [12] of 2$/);
    const divider = sheet.getByRole("slider", { name: "Before and after divider" });
    await expect.poll(() => divider.inputValue()).toBe("50");
    const area = sheet.locator(".enh-cmp");
    const box = await area.boundingBox();
    if (box === null) throw new Error("the compare area is not shown");
    await page.mouse.click(box.x + box.width / 4, box.y + box.height - 4);
    await expect.poll(async () => Math.abs(Number(await divider.inputValue()) - 25)).toBeLessThanOrEqual(1);
    await page.keyboard.press("ArrowRight");
    const at = Number(await divider.inputValue());
    await expect.poll(() => sheet.locator(".enh-cmp-line").evaluate((line: HTMLElement) => line.style.left)).toBe(`${at}%`);
    await expect.poll(() => area.evaluate((a) => getComputedStyle(a).outlineStyle)).toBe("solid");
    await page.keyboard.press("Escape");
    await expect.poll(() => sheet.locator(".enh-result").count()).toBe(2);

    // The reveal button shows the first enhanced copy in the file manager.
    const revealed = desktop.length;
    await sheet.locator(".enh-actions .btn-primary").click();
    await expect
      .poll(() => desktop.slice(revealed))
      .toEqual([{ revealed: expect.stringMatching(/\/DCIM\/100PHOTO\/IMG_000[12] \(enhanced\)\.jpg$/) }]);

    await sheet.getByRole("button", { name: "Close" }).click();
    await expect.poll(() => page.locator(".enh-sheet").count()).toBe(0);
    expect(errors).toEqual([]);
  });
});
