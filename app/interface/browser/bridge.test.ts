import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { callInPage, startHarness, type Harness } from "./harness";

let harness: Harness;

beforeAll(async () => {
  harness = await startHarness();
});

afterAll(async () => {
  await harness?.close();
});

describe("the built page against the real backend", () => {
  it("runs its module script", async () => {
    await expect(
      harness.page.evaluate(() => document.documentElement.classList.contains("platform-linux")),
    ).resolves.toBe(true);
    await expect(harness.page.locator("#app").count()).resolves.toBe(1);
  });

  it("gets each command's answer or its exact error text", async () => {
    const { page } = harness;
    await expect(callInPage(page, "account_status")).resolves.toEqual({
      ok: { available: false, oauth: [], signed_in: false, email: null, name: null, site: true },
    });
    await expect(callInPage(page, "stop_scan", { scanId: 1 })).resolves.toEqual({
      error: "That scan is no longer open.",
    });
    await expect(callInPage(page, "stop_scan", {})).resolves.toEqual({
      error: "invalid args `scanId` for command `stop_scan`: command stop_scan missing required key scanId",
    });
    await expect(callInPage(page, "past_recoveries")).resolves.toEqual({ ok: [] });
    await expect(callInPage(page, "plugin:app|version")).resolves.toEqual({ ok: "1.0.0" });
  });

  it("answers the file dialog from the queue", async () => {
    harness.host.stdin.write(`${JSON.stringify({ dialog: "/media/bob/CARD/card.img" })}\n`);
    const options = { title: "Open disk image", multiple: false };
    await expect(callInPage(harness.page, "plugin:dialog|open", { options })).resolves.toEqual({
      ok: "/media/bob/CARD/card.img",
    });
    await expect(callInPage(harness.page, "plugin:dialog|open", { options })).resolves.toEqual({ ok: null });
    expect(harness.desktop.filter((m) => "dialog" in m)).toEqual([{ dialog: options }, { dialog: options }]);
  });
});
