// The look as a person meets it: the palette under the system's dark scheme, stillness under
// reduced motion, and the measurements of the common pieces.
import { describe, expect, it } from "vitest";
import type { Page } from "playwright-core";
import { CARD, foundFile, progress } from "./fixtures";
import { mockSuite, type Auto, type MockPage } from "./mock";

const PICTURES = { path: "/home/ana/Pictures/Recovered", display: "ana › Pictures › Recovered", volume: "Home · 120 GB free" };

const AUTO: Auto = {
  check_update: { ok: null },
  stop_scan: { ok: null },
  past_recoveries: { ok: [] },
  list_sources: { ok: [CARD] },
  start_scan: { ok: 1 },
  default_destination: { ok: PICTURES },
};

const open = mockSuite();

// A colour as the browser gives it back, so the expectations can be written as designed.
const colour = (page: Page, value: string) =>
  page.evaluate((v) => {
    const probe = document.createElement("i");
    probe.style.color = v;
    document.body.appendChild(probe);
    const out = getComputedStyle(probe).color;
    probe.remove();
    return out;
  }, value);

const computed = (page: Page, selector: string, property: string) =>
  page.locator(selector).first().evaluate((node, p) => getComputedStyle(node).getPropertyValue(p), property);

const token = (page: Page, name: string) =>
  page.evaluate((n) => getComputedStyle(document.documentElement).getPropertyValue(n).trim(), name);

async function sourceScreen(mock: MockPage): Promise<void> {
  await mock.page.locator('.drive-row[data-key="disk4"]').click();
  await mock.page.locator(".drive-row.selected").waitFor();
}

// Pieces that are not on the source screen, built from the same classes the screens use.
async function addPieces(page: Page): Promise<void> {
  await page.evaluate(() => {
    const make = (html: string) => {
      const holder = document.createElement("div");
      holder.className = "look-fixture";
      holder.style.cssText = "position:fixed;left:0;top:0;width:600px";
      holder.innerHTML = html;
      document.body.appendChild(holder);
    };
    make(`
      <button class="btn">Plain</button>
      <button class="btn btn-primary">Primary</button>
      <button class="btn btn-primary btn-tall">Tall</button>
      <button class="btn btn-primary btn-large">Large</button>
      <button class="btn btn-primary btn-block">Block</button>
      <button class="btn btn-magic">Magic</button>
      <button class="btn-plain">Change…</button>
      <div class="banner warn">Keep the card connected.</div>
      <div class="toast">Saved.</div>
      <div class="cell hit"></div>
      <span class="radio on"></span>
      <span class="spin">·</span>
      <span class="badge partial">Partial</span>
      <div class="done-mark"><svg><path d="M0 0"/></svg></div>`);
    const backdrop = document.createElement("div");
    backdrop.className = "modal-backdrop look-fixture";
    backdrop.innerHTML = `<div class="modal-sheet"><div class="progress striped"><div class="progress-fill" style="width:50%"></div></div></div>`;
    document.body.appendChild(backdrop);
  });
}

describe("the palette", () => {
  // Every token the two themes give different values, in both.
  const TOKENS: [string, string, string][] = [
    ["--accent", "#0a64e0", "#3d8bff"],
    ["--accent-hover", "#084fb3", "#5b9dff"],
    ["--text", "#1d1d1f", "#f2f3f5"],
    ["--muted", "#4a5160", "#a1a7b3"],
    ["--faint", "#7b8494", "#7e8592"],
    ["--line", "#e8eaee", "#ffffff14"],
    ["--line-strong", "#c9cdd4", "#ffffff29"],
    ["--track", "#e5e7eb", "#ffffff1a"],
    ["--green", "#17663a", "#5fd38d"],
    ["--green-dot", "#1e8a4c", "#30c76a"],
    ["--amber-text", "#8f4a00", "#ffb648"],
    ["--amber-dot", "#d98200", "#f0a020"],
    ["--red-text", "#7a1d1d", "#ffb3b3"],
    ["--radio-border", "#b4bac4", "#ffffff52"],
    ["--map-hit", "#0a3f8f", "#3d8bff"],
    ["--map-read", "#a9c4f2", "#3d8bff52"],
    ["--map-wait", "#eceef1", "#ffffff12"],
    ["--glass-side", "#ffffff80", "#1a1c228c"],
    ["--glass-panel", "#ffffffc7", "#1e2027cc"],
    ["--glass-card", "#ffffffb3", "#ffffff0b"],
    ["--field-bg", "#ffffffd9", "#ffffff0f"],
    ["--accent-soft", "#0a64e014", "#3d8bff1f"],
  ];

  // What a person sees change: the page, the panel, the main button, the chosen drive.
  const SURFACES: [string, string, string, string][] = [
    [":root", "background-color", "#dde6f4", "#12151c"],
    [":root", "color", "#1d1d1f", "#f2f3f5"],
    [".sidebar", "background-color", "#ffffff80", "#1a1c228c"],
    [".panel", "background-color", "#ffffffc7", "#1e2027cc"],
    [".panel", "border-top-color", "#ffffffd9", "#ffffff14"],
    [".footer-bar", "background-color", "#ffffff73", "#ffffff08"],
    [".btn-primary", "background-color", "#0a64e0", "#3d8bff"],
    [".drive-row.selected", "background-color", "#edf3fe", "#3d8bff26"],
    // White under a light icon would leave an empty box.
    [".drive-row.selected .drive-icon", "background-color", "#ffffff", "#ffffff1f"],
    [".side-note", "background-color", "#ffffff99", "#ffffff0d"],
  ];

  it("follows the system into dark and back without a reload: every token, the surfaces and the backdrop", async () => {
    const mock = await open(AUTO);
    const { page } = mock;
    await page.emulateMedia({ colorScheme: "light" });
    await sourceScreen(mock);
    const marker = await page.evaluate(() => ((window as unknown as { stay: number }).stay = 1));

    // What the page shows: the tokens, each surface's colour, and the backdrop's first glow.
    const seen = async () => ({
      tokens: Object.fromEntries(await Promise.all(TOKENS.map(async ([name]) => [name, await token(page, name)]))),
      surfaces: await Promise.all(
        SURFACES.map(async ([selector, property]) => `${selector} ${await computed(page, selector, property)}`),
      ),
      scheme: await computed(page, ":root", "color-scheme"),
      glow: (await computed(page, ".window", "background-image")).split(", radial-gradient")[0],
    });
    for (const scheme of ["light", "dark", "light"] as const) {
      const column = scheme === "light" ? 1 : 2;
      const glow = await colour(page, scheme === "light" ? "#a9c2fa" : "#3456aa8c");
      const want = {
        tokens: Object.fromEntries(TOKENS.map((row) => [row[0], row[column]])),
        surfaces: await Promise.all(SURFACES.map(async (row) => `${row[0]} ${await colour(page, row[column + 1] ?? "")}`)),
        scheme,
        glow: expect.stringContaining(glow),
      };
      await page.emulateMedia({ colorScheme: scheme });
      // The renderer takes the new scheme in its own time.
      await expect.poll(seen).toEqual(want);
    }
    expect(await page.evaluate(() => (window as unknown as { stay?: number }).stay)).toBe(marker);
  });

  it("keeps the enhance button's colours in dark while plain buttons turn to glass", async () => {
    const mock = await open(AUTO);
    const { page } = mock;
    await page.emulateMedia({ colorScheme: "dark" });
    await addPieces(page);
    expect(await computed(page, ".look-fixture .btn-magic", "background-image")).toContain(await colour(page, "#6c5cff"));
    expect(await computed(page, ".look-fixture .btn-magic", "color")).toBe(await colour(page, "#fff"));
    expect(await computed(page, ".look-fixture .btn-primary", "background-color")).toBe(await colour(page, "#3d8bff"));
    expect(await computed(page, ".look-fixture .btn:not(.btn-primary, .btn-magic)", "background-color")).toBe(
      await colour(page, "#ffffff14"),
    );
  });
});

describe("reduced motion", () => {
  // Each piece's own motion: the property that carries it, its durations and its delays.
  const MOVING: [string, "animation" | "transition", string, string][] = [
    [".look-fixture .btn", "transition", "0.15s, 0.15s, 0.15s, 0.12s, 0.2s", "0s, 0s, 0s, 0s, 0s"],
    [".look-fixture .banner", "animation", "0.3s", "0s"],
    [".look-fixture .toast", "animation", "0.32s", "0s"],
    [".look-fixture .cell.hit", "animation", "0.3s", "0s"],
    [".look-fixture .spin", "animation", "1s", "0s"],
    [".look-fixture .done-mark", "animation", "0.5s", "0.15s"],
    [".look-fixture .done-mark path", "animation", "0.4s", "0.45s"],
    [".modal-backdrop.look-fixture", "animation", "0.2s", "0s"],
    [".look-fixture .modal-sheet", "animation", "0.34s", "0s"],
    [".look-fixture .progress-fill", "transition", "0.3s", "0s"],
  ];

  // Every duration and delay on the page, pseudo-elements included, that is not 1 ms or less
  // and no delay.
  const unstill = (page: Page) =>
    page.evaluate(() => {
      const seconds = (text: string) => text.split(",").map((part) => parseFloat(part) * (part.trim().endsWith("ms") ? 0.001 : 1));
      const out: string[] = [];
      for (const node of document.querySelectorAll("body *")) {
        for (const pseudo of [null, "::before", "::after"]) {
          const style = getComputedStyle(node, pseudo);
          const moving = [style.animationDuration, style.transitionDuration].some((d) => seconds(d).some((s) => s > 0.001));
          const waiting = [style.animationDelay, style.transitionDelay].some((d) => seconds(d).some((s) => s !== 0));
          if (moving || waiting) out.push(`${node.getAttribute("class") ?? node.tagName}${pseudo ?? ""}`);
        }
      }
      return out;
    });

  it("shortens every transition and animation to 1 ms without delay, and the spinner turns once", async () => {
    const mock = await open(AUTO);
    const { page } = mock;
    await sourceScreen(mock);
    await addPieces(page);

    const motions = () =>
      Promise.all(
        MOVING.map(async ([selector, kind]) => [
          selector,
          await computed(page, selector, `${kind}-duration`),
          await computed(page, selector, `${kind}-delay`),
        ]),
      );
    // The renderer takes a new preference in its own time.
    await page.emulateMedia({ reducedMotion: "no-preference" });
    await expect.poll(motions).toEqual(MOVING.map(([selector, , duration, delay]) => [selector, duration, delay]));

    await page.emulateMedia({ reducedMotion: "reduce" });
    await expect.poll(() => unstill(page)).toEqual([]);
    expect(await computed(page, ".look-fixture .spin", "animation-iteration-count")).toBe("1");
    // The tick is drawn from the start rather than after its pause.
    expect(await computed(page, ".look-fixture .done-mark path", "stroke-dashoffset")).toBe("0px");
  });

  // Counts the script's own animations from the moment the page loads.
  const countAnimations = (page: Page) =>
    page.addInitScript(() => {
      const w = window as unknown as { animations: number };
      w.animations = 0;
      const own = Element.prototype.animate;
      Element.prototype.animate = function (this: Element, ...args: Parameters<Element["animate"]>) {
        w.animations += 1;
        return own.apply(this, args);
      };
    });
  const animations = (page: Page) => page.evaluate(() => (window as unknown as { animations: number }).animations);

  it.each([
    ["reduce", false],
    ["no-preference", true],
  ] as const)("under %s, the screen switches and the rows' entrances animate: %s", async (preference, moves) => {
    const mock = await open(AUTO);
    const { page } = mock;
    await countAnimations(page);
    await page.emulateMedia({ reducedMotion: preference });
    await page.reload();
    await sourceScreen(mock);
    await page.getByRole("button", { name: "Past recoveries" }).click();
    await page.getByText("No recoveries yet").waitFor();
    await page.getByRole("button", { name: "All sources" }).click();
    await sourceScreen(mock);
    await page.getByRole("button", { name: "Start Scan" }).click();
    await page.locator(".scan-head").waitFor();
    expect((await animations(page)) > 0).toBe(moves);
  });

  it("still takes the toast away, its leaving animation ending at once", async () => {
    const mock = await open({ ...AUTO, start_scan: { error: "The card was removed." } }, { fakeClock: true });
    const { page } = mock;
    await sourceScreen(mock);
    await page.getByRole("button", { name: "Start Scan" }).click();
    await page.locator(".toast").waitFor();
    // The clock stands still after this, so the toast's own late removal never comes: only the
    // end of its leaving animation can take it away.
    await page.clock.runFor(3_600);
    await expect.poll(() => page.locator(".toast").count()).toBe(0);
  });

  it("shows the done card's figures at once, without counting up", async () => {
    const mock = await open(AUTO, { fakeClock: true });
    const { page } = mock;
    await sourceScreen(mock);
    await page.getByRole("button", { name: "Start Scan" }).click();
    await page.locator(".scan-head").waitFor();
    await mock.emit("scan-progress", progress(1, "quick"));
    await mock.emit("scan-found", { scan_id: 1, files: [foundFile(1), foundFile(2)] });
    await mock.emit("scan-progress", progress(1, "stopped"));
    await page.locator(".footer-bar").getByRole("button", { name: /^Recover/ }).click();
    await expect.poll(() => page.locator(".sheet-right .btn-primary").isEnabled()).toBe(true);
    await page.locator(".sheet-right .btn-primary").click();
    await expect.poll(() => mock.pending("recover_files")).toHaveLength(1);
    await mock.answer("recover_files", {
      dest: PICTURES.path,
      display: PICTURES.display,
      recovered: 2,
      intact: 1,
      damaged: 1,
      unchecked: 0,
      failed: 0,
      bytes: 2000,
      elapsed_ms: 5000,
      recovered_ids: [1, 2],
    });
    // The progress sheet holds at 100 % before the done screen; the clock then stands still.
    await page.clock.runFor(400);
    await page.locator(".done-card").waitFor();
    expect(await page.locator(".stats .v").allTextContents()).toEqual(["1", "1", "2 KB"]);
  });
});

describe("measurements", () => {
  const BUTTONS: [string, number, string][] = [
    [".btn:not(.btn-primary, .btn-magic)", 34, "999px"],
    [".btn-primary:not(.btn-tall, .btn-large, .btn-block)", 34, "999px"],
    [".btn-tall", 40, "999px"],
    [".btn-large", 44, "999px"],
    [".btn-block", 42, "999px"],
    [".btn-magic", 44, "999px"],
    [".btn-plain", 30, "7px"],
  ];

  it("gives buttons their heights and radii, the modal sheet its width and the progress bar its radius", async () => {
    const mock = await open(AUTO);
    const { page } = mock;
    await page.setViewportSize({ width: 1200, height: 800 });
    await addPieces(page);
    // Layout sizes, untouched by the entrance's scale or a frame not yet drawn.
    const box = (selector: string) =>
      page
        .locator(selector)
        .first()
        .evaluate((node) => ({ width: (node as HTMLElement).offsetWidth, height: (node as HTMLElement).offsetHeight }));
    for (const [selector, height, radius] of BUTTONS) {
      const target = `.look-fixture ${selector}`;
      expect([selector, (await box(target)).height, await computed(page, target, "border-top-left-radius")]).toEqual([
        selector,
        height,
        radius,
      ]);
    }
    expect((await box(".look-fixture .btn-block")).width).toBe(600);

    expect((await box(".modal-sheet")).width).toBe(420);
    // A narrow window keeps 24 px clear on each side.
    await page.setViewportSize({ width: 400, height: 800 });
    await expect.poll(async () => (await box(".modal-sheet")).width).toBe(352);

    expect((await box(".modal-sheet .progress")).height).toBe(6);
    expect(await computed(page, ".modal-sheet .progress", "border-top-left-radius")).toBe("3px");
  });
});
