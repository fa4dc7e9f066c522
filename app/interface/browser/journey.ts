// The way through the screens to the done screen against the mock backend, and the small
// answers on it, shared by the tests of the screens along the way.
import { expect } from "vitest";
import { CARD, progress, type Found } from "./fixtures";
import type { Auto, MockPage } from "./mock";

export const QUIET: Auto = {
  check_update: { ok: null },
  stop_scan: { ok: null },
  past_recoveries: { ok: [] },
  list_sources: { ok: [CARD] },
};

export const PICTURES = {
  path: "/home/ana/Pictures/Recovered from EOS_DIGITAL",
  display: "ana › Pictures › Recovered from EOS_DIGITAL",
  volume: "Home · 120 GB free",
};

export function recovery(over: Record<string, unknown> = {}) {
  return {
    dest: PICTURES.path,
    display: PICTURES.display,
    recovered: 0,
    intact: 0,
    damaged: 0,
    unchecked: 0,
    failed: 0,
    bytes: 0,
    elapsed_ms: 5_000,
    recovered_ids: [],
    ...over,
  };
}

// Answers the waiting call of a command whose arguments include the given ones.
export async function answerWhere(mock: MockPage, cmd: string, args: Record<string, unknown>, body: { ok: unknown } | { error: string }) {
  await expect
    .poll(async () => (await mock.pending(cmd)).some((c) => Object.entries(args).every(([k, v]) => c.args[k] === v)))
    .toBe(true);
  await mock.page.evaluate(
    ([c, a, b]) => {
      const call = window.__mock.pending.find((p) => p.cmd === c && Object.entries(a).every(([k, v]) => p.args[k] === v));
      if (call !== undefined) window.__mock.reply(call.id, b);
    },
    [cmd, args, body] as const,
  );
}

export const callsWhere = async (mock: MockPage, cmd: string, args: Record<string, unknown>) =>
  (await mock.calls(cmd)).filter((c) => Object.entries(args).every(([k, v]) => c.args[k] === v));

// A small real JPEG made by the page itself, so an image can load.
export const jpeg = (mock: MockPage, colour: string) =>
  mock.page.evaluate((fill) => {
    const canvas = document.createElement("canvas");
    canvas.width = 4;
    canvas.height = 3;
    const g = canvas.getContext("2d");
    if (g !== null) {
      g.fillStyle = fill;
      g.fillRect(0, 0, 4, 3);
    }
    return canvas.toDataURL("image/jpeg");
  }, colour);

export const preview = (url: string | null, condition = "unchecked") => ({
  ok: { data_url: url, width: 4000, height: 3000, taken: null, camera: null, condition },
});

// A scan of the card that stops with the given files, shown on the results screen.
export async function toResults(mock: MockPage, scanId: number, files: Found[], elapsedMs = 15_000): Promise<void> {
  const { page } = mock;
  await page.locator('.drive-row[data-key="disk4"]').click();
  await page.getByRole("button", { name: "Start Scan" }).click();
  await expect.poll(async () => (await mock.pending("start_scan")).length).toBe(1);
  await mock.answer("start_scan", scanId);
  await page.locator(".scan-head").waitFor();
  await mock.emit("scan-progress", progress(scanId, "quick", { elapsed_ms: 10 }));
  await mock.emit("scan-found", { scan_id: scanId, files });
  await mock.emit("scan-progress", progress(scanId, "stopped", { elapsed_ms: elapsedMs }));
  await page.locator(".window.results").waitFor();
}

export async function toSheet(mock: MockPage, scanId: number, files: Found[], elapsedMs = 15_000): Promise<void> {
  await toResults(mock, scanId, files, elapsedMs);
  await mock.page.locator(".footer-bar").getByRole("button", { name: /^Recover/ }).click();
  await mock.page.locator(".sheet").waitFor();
}

export const recoverButton = (mock: MockPage) => mock.page.locator(".sheet-right .btn-primary");

// Through the sheet with the default destination to the done screen.
export async function toDone(mock: MockPage, files: Found[], result: Record<string, unknown>, elapsedMs = 15_000): Promise<void> {
  await toSheet(mock, 1, files, elapsedMs);
  await mock.answer("default_destination", PICTURES);
  await expect.poll(() => recoverButton(mock).isEnabled()).toBe(true);
  await recoverButton(mock).click();
  await expect.poll(async () => (await mock.pending("recover_files")).length).toBe(1);
  await mock.answer("recover_files", result);
  await mock.page.locator(".done-card").waitFor();
}
