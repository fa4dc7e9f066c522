// The built page in chromium with a mock backend in place of the desktop program's bridge
// script: calls are recorded and wait until the test answers them (or are answered at once
// for the commands given in `auto`); the test sends events as the backend would.
import type { BrowserContext, Page } from "playwright-core";
import { afterAll, afterEach, beforeAll, expect } from "vitest";
import { startSite, type Site } from "./site";

export interface Call {
  id: number;
  cmd: string;
  args: Record<string, unknown>;
}

export type Auto = Record<string, { ok: unknown } | { error: string }>;

interface InPage {
  calls: Call[];
  pending: Call[];
  toasts: string[];
  reply(id: number, body: { ok: unknown } | { error: string }): void;
  emit(event: string, payload: unknown): void;
}

declare global {
  interface Window {
    __mock: InPage;
  }
}

function installMock(auto: Auto): void {
  const reply = (id: number, body: { ok: unknown } | { error: string }): void => {
    window.dispatchEvent(new CustomEvent("tsn:reply", { detail: JSON.stringify({ id, ...body }) }));
  };
  const mock: InPage = {
    calls: [],
    pending: [],
    toasts: [],
    reply(id, body) {
      mock.pending = mock.pending.filter((c) => c.id !== id);
      reply(id, body);
    },
    emit(event, payload) {
      window.dispatchEvent(new CustomEvent("tsn:event", { detail: JSON.stringify({ event, payload }) }));
    },
  };
  window.__mock = mock;
  // A toast leaves on the page's own clock, which a busy machine does not slow down for the
  // test, so every one shown is kept to be read afterwards.
  new MutationObserver((records) => {
    for (const record of records) {
      for (const node of record.addedNodes) {
        if (node instanceof HTMLElement && node.classList.contains("toast")) mock.toasts.push(node.textContent ?? "");
      }
    }
  }).observe(document, { childList: true, subtree: true });
  window.addEventListener("tsn:call", (e) => {
    const call = JSON.parse((e as CustomEvent<string>).detail) as Call;
    mock.calls.push(call);
    const answer = auto[call.cmd];
    // A microtask, not a timer: tests that install a fake clock still get these answers.
    if (answer !== undefined) queueMicrotask(() => reply(call.id, answer));
    else mock.pending.push(call);
  });
}

// From here on the page's time stands still unless the test moves it. The clock is installed at
// the real time and paused at a moment no real clock reaches: a pause at a moment the installed
// clock has already passed is refused, and a busy machine can spend seconds between the two.
const STOPPED_AT = Date.UTC(2100, 0, 1);
export async function stopTime(page: Page): Promise<void> {
  await page.clock.install();
  await page.clock.pauseAt(STOPPED_AT);
}

export interface MockPage {
  page: Page;
  calls(cmd: string): Promise<Call[]>;
  pending(cmd: string): Promise<Call[]>;
  // Answers the oldest waiting call of the command and gives back its arguments.
  answer(cmd: string, ok: unknown): Promise<Record<string, unknown>>;
  fail(cmd: string, error: string): Promise<Record<string, unknown>>;
  emit(event: string, payload: unknown): Promise<void>;
  // The texts of the toasts shown so far, those already gone included.
  toasts(): Promise<string[]>;
  // Console errors and uncaught page errors, content-policy refusals among them.
  errors: string[];
  close(): Promise<void>;
}

export async function openMockPage(
  site: Site,
  auto: Auto,
  options: { fakeClock?: boolean } = {},
): Promise<MockPage> {
  const context: BrowserContext = await site.browser.newContext({ reducedMotion: "reduce" });
  // A missing element fails the test inside its time, and a busy machine is still no failure.
  context.setDefaultTimeout(60_000);
  const page = await context.newPage();
  if (options.fakeClock === true) await stopTime(page);
  const errors: string[] = [];
  page.on("console", (message) => {
    if (message.type() === "error") errors.push(message.text());
  });
  page.on("pageerror", (error) => errors.push(String(error)));
  await page.addInitScript(installMock, auto);
  await page.goto(site.url);

  const respond = async (cmd: string, body: { ok: unknown } | { error: string }) => {
    const call = await page.evaluate(
      ([c, b]) => {
        const waiting = window.__mock.pending.find((p) => p.cmd === c);
        if (waiting !== undefined) window.__mock.reply(waiting.id, b);
        return waiting ?? null;
      },
      [cmd, body] as const,
    );
    if (call === null) throw new Error(`no ${cmd} call is waiting`);
    return call.args;
  };
  return {
    page,
    calls: (cmd) => page.evaluate((c) => window.__mock.calls.filter((call) => call.cmd === c), cmd),
    pending: (cmd) => page.evaluate((c) => window.__mock.pending.filter((call) => call.cmd === c), cmd),
    answer: (cmd, ok) => respond(cmd, { ok }),
    fail: (cmd, error) => respond(cmd, { error }),
    emit: (event, payload) => page.evaluate(([e, p]) => window.__mock.emit(e, p), [event, payload] as const),
    toasts: () => page.evaluate(() => window.__mock.toasts),
    errors,
    close: () => context.close(),
  };
}

// One site for the test file and a page of its own for each test, closed when the test ends;
// a page that logged an error fails its test.
export function mockSuite(): (auto: Auto, options?: { fakeClock?: boolean }) => Promise<MockPage> {
  let site: Site | undefined;
  const opened: MockPage[] = [];
  beforeAll(async () => {
    site = await startSite();
  });
  afterEach(async () => {
    for (const page of opened.splice(0)) {
      const errors = [...page.errors];
      await page.close();
      expect(errors).toEqual([]);
    }
  });
  afterAll(async () => {
    await site?.close();
  });
  return async (auto, options = {}) => {
    if (site === undefined) throw new Error("the site starts before the first test");
    const mock = await openMockPage(site, auto, options);
    opened.push(mock);
    return mock;
  };
}

// The page's latest toast says this, whether or not it is still on screen.
export const toasted = (mock: MockPage, text: string) => expect.poll(async () => (await mock.toasts()).at(-1)).toBe(text);

// The account and site commands as this version's backend answers them: no accounts, the
// maker's pages connected.
export const NO_ACCOUNTS = "Accounts are not available in this version of the app.";
export const THIS_VERSION_STATUS = { available: false, oauth: [], signed_in: false, email: null, name: null, site: true };
export const THIS_VERSION_ACCOUNTS: Auto = {
  account_status: { ok: THIS_VERSION_STATUS },
  account_send_code: { error: NO_ACCOUNTS },
  account_verify: { error: NO_ACCOUNTS },
  account_overview: { error: NO_ACCOUNTS },
  account_sign_out: { ok: null },
  open_site: { ok: null },
  "plugin:app|version": { ok: "1.0.0" },
};

// The enhancement service ready on this computer, without the AI service. enhance_start is
// not in it: it waits for the test, which answers it, and sends the job's events, whenever the
// case needs them.
export const ENHANCE_READY: Auto = {
  enhance_status: { ok: { local: true, cloud: false } },
  enhance_stop: { ok: null },
};

export type EnhanceState = "working" | "done" | "skipped" | "failed";

// One enhance-progress of a job's photo as the backend sends it: photo `index` of `total`,
// the photo's file id `index + 1` unless told.
export function enhanceStep(job: number, index: number, state: EnhanceState, over: Record<string, unknown> = {}) {
  return {
    job,
    file_id: index + 1,
    index,
    total: 3,
    state,
    cols: 6,
    rows: 4,
    tiles_done: 0,
    tile: null,
    ai_redrawn: false,
    ...over,
  };
}

export function enhanceEnd(job: number, over: Record<string, unknown> = {}) {
  return { job, enhanced: 0, skipped: 0, failed: 0, stopped: false, ...over };
}
