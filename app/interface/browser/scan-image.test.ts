// A whole scan through the real backend: a generated FAT32 card image opened with the
// disk-image dialog, followed on the scan screen from the quick pass to the end.
import { describe, expect, it } from "vitest";
import { cardSuite } from "./card";

const card = cardSuite();
const { texts } = card;

describe("a card image scanned through the real backend", () => {
  it("opens the image, runs the quick and deep passes and reaches the end", async () => {
    const { page, host, desktop } = card.harness;
    host.stdin.write(`${JSON.stringify({ dialog: card.image })}\n`);
    await page.getByRole("button", { name: "Open disk image" }).click();
    await expect.poll(() => texts(".panel-title")).toEqual(["Scanning card"]);
    expect(desktop.filter((m) => "dialog" in m)).toEqual([
      {
        dialog: {
          title: "Open a disk image",
          multiple: false,
          directory: false,
          filters: [{ name: "Disk images", extensions: ["img", "dd", "raw", "bin", "iso", "dmg"] }],
        },
      },
    ]);

    await expect.poll(() => texts(".now-status")).toEqual(["Scan complete"]);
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
