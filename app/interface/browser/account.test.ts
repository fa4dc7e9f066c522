// The account and help views of the source screen, against a mock backend whose answers the
// tests hold and release, and once against the real one.
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import type { Locator, Page } from "playwright-core";
import { CARD } from "./fixtures";
import { startHarness, type Harness } from "./harness";
import { mockSuite, THIS_VERSION_ACCOUNTS, THIS_VERSION_STATUS, toasted, type Auto, type MockPage } from "./mock";

const shows = (where: Locator, text: string) => expect.poll(() => where.allTextContents()).toEqual([text]);

const QUIET: Auto = {
  check_update: { ok: null },
  past_recoveries: { ok: [] },
  list_sources: { ok: [CARD] },
  "plugin:app|version": { ok: "1.0.0" },
};

const SIGNED_OUT = { available: true, oauth: [], signed_in: false, email: null, name: null, site: true };
const ANN = { ...SIGNED_OUT, signed_in: true, email: "ann@example.com", name: "Ann Lee" };

function request(n: number, over: Record<string, unknown> = {}) {
  return { subject: `Question ${n}`, ref: `T-${1000 + n}`, status: "open", updated: "2026-03-05T10:00:00Z", ...over };
}

const open = mockSuite();

// Answers the command's oldest call once it has been made: many calls here follow an earlier
// answer only after a step of its own.
async function answerNext(mock: MockPage, cmd: string, ok: unknown) {
  await expect.poll(() => mock.pending(cmd)).not.toHaveLength(0);
  return mock.answer(cmd, ok);
}

async function failNext(mock: MockPage, cmd: string, error: string) {
  await expect.poll(() => mock.pending(cmd)).not.toHaveLength(0);
  return mock.fail(cmd, error);
}

const sideItem = (page: Page, text: string) => page.locator(".sidebar .side-item", { hasText: text });
const view = (page: Page) => page.locator(".account-view");
const rows = (page: Page) => page.locator(".account-section .acct-row");
const button = (page: Page, name: string) => page.getByRole("button", { name, exact: true });

// Opens the account view with the status the backend gives at once.
async function openAccount(auto: Auto, options: { fakeClock?: boolean } = {}): Promise<MockPage> {
  const mock = await open({ ...QUIET, ...auto }, options);
  await sideItem(mock.page, "Help & support").waitFor();
  return mock;
}

async function sendCode(mock: MockPage, address: string, challenge: string): Promise<void> {
  const { page } = mock;
  await page.locator("#acct-email").fill(address);
  await page.locator("#acct-email").press("Enter");
  await expect.poll(() => mock.pending("account_send_code")).toHaveLength(1);
  await answerNext(mock, "account_send_code", challenge);
  await page.getByText("Check your email").waitFor();
}

describe("signing in and out", () => {
  it("sends a code, signs in with it, lists the support requests and signs out", async () => {
    const mock = await open({ ...QUIET, open_site: { ok: null } });
    const { page } = mock;
    await sideItem(page, "Sign in").click();
    await shows(view(page).locator(".lede"), "Loading…");
    // The screen asked when it was built, the view when it was opened.
    await expect.poll(() => mock.pending("account_status")).toHaveLength(2);
    await answerNext(mock, "account_status", SIGNED_OUT);
    await answerNext(mock, "account_status", SIGNED_OUT);
    await expect.poll(() => page.evaluate(() => document.activeElement?.id)).toBe("acct-email");
    await expect(page.getByText("Why sign in?").count()).resolves.toBe(1);

    // Blanks around the address are not part of it.
    await page.locator("#acct-email").fill("  ann@example.com ");
    await button(page, "Continue with Email").click();
    await expect(button(page, "Sending your code…").isDisabled()).resolves.toBe(true);
    await expect(page.locator("#acct-email").isDisabled()).resolves.toBe(true);
    expect(await answerNext(mock, "account_send_code", "challenge-1")).toEqual({ email: "ann@example.com" });
    await shows(
      page.locator("#acct-code-help"),
      "We sent a 6-digit code to ann@example.com. It can take a minute to arrive; check your junk folder too.",
    );
    await expect.poll(() => page.evaluate(() => document.activeElement?.id)).toBe("acct-code");

    // Typed one digit at a time, the sixth sends the code on its own.
    await page.keyboard.type("123456");
    await expect.poll(() => mock.pending("account_verify")).toHaveLength(1);
    await expect(button(page, "Signing in…").isDisabled()).resolves.toBe(true);
    expect(await page.locator(".code-box").evaluateAll((boxes) => boxes.map((b) => (b as HTMLInputElement).value))).toEqual(
      ["", "", "", "", "", ""],
    );
    expect(await answerNext(mock, "account_verify", ANN)).toEqual({ challenge: "challenge-1", code: "123456" });
    await toasted(mock, "Signed in as ann@example.com.");
    await shows(sideItem(page, "ann@example.com"), "ann@example.com");
    await shows(view(page).locator(".heading .lede"), "Ann Lee · ann@example.com");
    await shows(rows(page), "Loading…");

    await answerNext(mock, "account_overview", {
      tickets: [
        request(1, { status: "waiting" }),
        request(2, { subject: "", status: "closed" }),
        request(3, { status: "escalated", updated: "last week" }),
        request(4),
        request(5),
        request(6),
        request(7),
      ],
    });
    await answerNext(mock, "account_status", ANN);
    await expect.poll(() => rows(page).count()).toBe(5);
    expect(await rows(page).locator(".source-name").allTextContents()).toEqual([
      "Question 1",
      "Support request",
      "Question 3",
      "Question 4",
      "Question 5",
    ]);
    expect(await rows(page).locator(".status-chip").allTextContents()).toEqual([
      "Waiting for you",
      "Closed",
      "With us",
      "With us",
      "With us",
    ]);
    expect(await rows(page).locator(".source-detail").allTextContents()).toEqual([
      "T-1001 · Updated 5 Mar 2026",
      "T-1002 · Updated 5 Mar 2026",
      "T-1003 · Updated last week",
      "T-1004 · Updated 5 Mar 2026",
      "T-1005 · Updated 5 Mar 2026",
    ]);
    await shows(view(page).locator(".footer-note"), "Signed in as ann@example.com.");
    await button(page, "See all").click();
    await button(page, "Open T-1003").click();
    await button(page, "Manage Account on the Web").click();
    await expect
      .poll(async () => (await mock.calls("open_site")).map((c) => c.args.path))
      .toEqual(["/account/#support", "/account/#support", "/account/"]);

    await button(page, "Sign Out").click();
    await expect(button(page, "Sign Out").isDisabled()).resolves.toBe(true);
    await answerNext(mock, "account_sign_out", null);
    await answerNext(mock, "account_status", SIGNED_OUT);
    await toasted(mock, "Signed out.");
    await shows(sideItem(page, "Sign in"), "Sign in");
    await expect(page.locator("#acct-email").inputValue()).resolves.toBe("");
    await expect(view(page).locator(".heading").count()).resolves.toBe(0);
    await shows(view(page).locator(".footer-note"), "");
  });

  it("keeps the account, and says why, when signing out fails", async () => {
    const mock = await openAccount({ account_status: { ok: ANN }, account_overview: { ok: { tickets: [] } } });
    const { page } = mock;
    await sideItem(page, "ann@example.com").click();
    await page.getByText("No support requests").waitFor();
    const asked = (await mock.calls("account_status")).length;

    await button(page, "Sign Out").click();
    await failNext(mock, "account_sign_out", "Something went wrong. Try again.");
    await toasted(mock, "Something went wrong. Try again.");
    await expect(button(page, "Sign Out").isEnabled()).resolves.toBe(true);
    await shows(view(page).locator(".heading .title"), "Account");
    await shows(view(page).locator(".footer-note"), "Signed in as ann@example.com.");
    await shows(sideItem(page, "ann@example.com"), "ann@example.com");
    await expect(sideItem(page, "ann@example.com").getAttribute("title")).resolves.toBe("ann@example.com");
    expect(await mock.calls("account_status")).toHaveLength(asked);
  });

  it("refuses an address that cannot be one without asking, and shows the backend's refusal as it stands", async () => {
    const mock = await openAccount({ account_status: { ok: SIGNED_OUT } });
    const { page } = mock;
    await sideItem(page, "Sign in").click();
    const error = page.locator("#acct-error");
    for (const address of ["ann@example", "ann lee@example.com"]) {
      await page.locator("#acct-email").fill(address);
      await button(page, "Continue with Email").click();
      await shows(error, "Enter a valid email address.");
      await expect(page.locator("#acct-email").getAttribute("aria-invalid")).resolves.toBe("true");
      await expect.poll(() => page.evaluate(() => document.activeElement?.id)).toBe("acct-email");
    }
    expect(await mock.calls("account_send_code")).toEqual([]);

    await page.locator("#acct-email").fill("ann@example.com");
    await page.locator("#acct-email").press("Enter");
    await expect(error.count()).resolves.toBe(0);
    await failNext(mock, "account_send_code", "Too many codes. Wait a while.");
    await shows(error, "Too many codes. Wait a while.");
    // The address is kept and selected, so typing starts it afresh.
    await expect(page.locator("#acct-email").inputValue()).resolves.toBe("ann@example.com");
    await expect.poll(() => page.evaluate(() => document.activeElement?.id)).toBe("acct-email");
    await page.keyboard.type("bob@example.com");
    await expect(page.locator("#acct-email").inputValue()).resolves.toBe("bob@example.com");
  });
});

describe("the code boxes", () => {
  const values = (page: Page) => page.locator(".code-box").evaluateAll((boxes) => boxes.map((b) => (b as HTMLInputElement).value));
  const paste = (box: Locator, text: string) =>
    box.evaluate((node, t) => {
      const data = new DataTransfer();
      data.setData("text", t);
      node.dispatchEvent(new ClipboardEvent("paste", { clipboardData: data, bubbles: true, cancelable: true }));
    }, text);

  it("fills from a pasted code wherever it lands and sends it at once", async () => {
    const mock = await openAccount({ account_status: { ok: SIGNED_OUT } });
    const { page } = mock;
    await sideItem(page, "Sign in").click();
    await sendCode(mock, "ann@example.com", "c1");
    const boxes = page.locator(".code-box");

    await paste(boxes.nth(2), "no digits here");
    expect(await values(page)).toEqual(["", "", "", "", "", ""]);
    await paste(boxes.nth(3), "Your code: 12-34-56, valid 10 minutes");
    await expect.poll(() => mock.pending("account_verify")).toHaveLength(1);
    expect(await failNext(mock, "account_verify", "That code is not right.")).toEqual({ challenge: "c1", code: "123456" });
    await shows(page.locator("#acct-error"), "That code is not right.");
    expect(await values(page)).toEqual(["", "", "", "", "", ""]);
    await expect.poll(() => page.evaluate(() => document.activeElement?.id)).toBe("acct-code");
    await expect(boxes.first().getAttribute("aria-invalid")).resolves.toBe("true");
  });

  it("moves with the arrows, steps back over an empty box, and keeps letters out", async () => {
    const mock = await openAccount({ account_status: { ok: SIGNED_OUT } });
    const { page } = mock;
    await sideItem(page, "Sign in").click();
    await sendCode(mock, "ann@example.com", "c1");
    const focused = () => page.evaluate(() => [...document.querySelectorAll(".code-box")].indexOf(document.activeElement as Element));

    await page.keyboard.type("1a2");
    expect(await values(page)).toEqual(["1", "2", "", "", "", ""]);
    expect(await focused()).toBe(2);
    await page.keyboard.press("Backspace");
    expect(await values(page)).toEqual(["1", "", "", "", "", ""]);
    expect(await focused()).toBe(1);
    await page.keyboard.press("ArrowLeft");
    await page.keyboard.press("ArrowLeft");
    expect(await focused()).toBe(0);
    for (let i = 0; i < 7; i++) await page.keyboard.press("ArrowRight");
    expect(await focused()).toBe(5);
    await page.keyboard.type("9");
    await page.locator(".code-box").nth(1).focus();
    await page.keyboard.type("2345");
    await expect.poll(() => mock.pending("account_verify")).toHaveLength(1);
    expect((await mock.pending("account_verify"))[0]?.args).toEqual({ challenge: "c1", code: "123459" });
  });

  it("locks the resend for 30 s, then sends a new code to the same address", async () => {
    const mock = await openAccount({ account_status: { ok: SIGNED_OUT } }, { fakeClock: true });
    const { page } = mock;
    await sideItem(page, "Sign in").click();
    await sendCode(mock, "ann@example.com", "c1");
    const resend = page.locator(".account-links .link-btn").first();
    await shows(resend, "Resend code in 30 s");
    await expect(resend.isDisabled()).resolves.toBe(true);
    await page.clock.runFor(1_000);
    await shows(resend, "Resend code in 29 s");
    await page.clock.runFor(29_000);
    await shows(resend, "Resend code");
    await expect(resend.isEnabled()).resolves.toBe(true);

    await resend.click();
    await expect(button(page, "Signing in…").isDisabled()).resolves.toBe(true);
    expect(await answerNext(mock, "account_send_code", "c2")).toEqual({ email: "ann@example.com" });
    await toasted(mock, "A new code is on its way.");
    await shows(resend, "Resend code in 30 s");
    await page.keyboard.type("654321");
    await expect.poll(() => mock.pending("account_verify")).toHaveLength(1);
    expect((await mock.pending("account_verify"))[0]?.args).toEqual({ challenge: "c2", code: "654321" });
  });

  it("goes back to the address, still filled in", async () => {
    const mock = await openAccount({ account_status: { ok: SIGNED_OUT } });
    const { page } = mock;
    await sideItem(page, "Sign in").click();
    await sendCode(mock, "ann@example.com", "c1");
    await button(page, "Use a different email").click();
    await expect.poll(() => page.evaluate(() => document.activeElement?.id)).toBe("acct-email");
    await expect(page.locator("#acct-email").inputValue()).resolves.toBe("ann@example.com");
  });
});

describe("the support list", () => {
  it("offers to try again, and falls back to signing in when the account has gone", async () => {
    const mock = await openAccount({});
    const { page } = mock;
    await answerNext(mock, "account_status", ANN);
    await sideItem(page, "ann@example.com").click();
    await answerNext(mock, "account_status", ANN);
    await failNext(mock, "account_overview", "Could not reach the server.");
    await answerNext(mock, "account_status", ANN);
    const banner = view(page).locator(".banner.error");
    await shows(banner, "Could not reach the server.Try Again");
    await expect(view(page).locator(".account-section").count()).resolves.toBe(0);

    await button(page, "Try Again").click();
    await shows(rows(page), "Loading…");
    await expect(banner.count()).resolves.toBe(0);
    await failNext(mock, "account_overview", "You are not signed in.");
    await answerNext(mock, "account_status", SIGNED_OUT);
    await page.locator("#acct-email").waitFor();
    await expect(banner.count()).resolves.toBe(0);
    await shows(sideItem(page, "Sign in"), "Sign in");
  });

  it("still updates the sidebar when an answer comes after the view was left", async () => {
    const mock = await openAccount({ account_status: { ok: SIGNED_OUT } });
    const { page } = mock;
    await sideItem(page, "Sign in").click();
    await sendCode(mock, "ann@example.com", "c1");
    await page.keyboard.type("123456");
    await expect.poll(() => mock.pending("account_verify")).toHaveLength(1);
    await sideItem(page, "Help & support").click();
    await answerNext(mock, "account_verify", ANN);
    await shows(sideItem(page, "ann@example.com"), "ann@example.com");
    await expect(page.locator(".account-view").count()).resolves.toBe(0);
    await shows(page.locator(".panel-title"), "Help & support");
    expect(await mock.calls("account_overview")).toEqual([]);
  });
});

describe("in this version", () => {
  it("shows the note in place of sign-in, and Choose a Source goes back to the drives", async () => {
    const mock = await openAccount(THIS_VERSION_ACCOUNTS);
    const { page } = mock;
    await sideItem(page, "Sign in").click();
    await shows(view(page).locator(".account-card"), "Sign-in is not available in this version.Everything else works without an account.");
    await expect(view(page).locator(".heading, form, .account-perks").count()).resolves.toBe(0);
    await expect(view(page).locator(".footer-bar button").allTextContents()).resolves.toEqual(["Choose a Source"]);
    await expect(sideItem(page, "Sign in").getAttribute("aria-pressed")).resolves.toBe("true");

    await button(page, "Choose a Source").click();
    await page.getByText("Where were the files?").waitFor();
    await expect(sideItem(page, "All sources").getAttribute("aria-pressed")).resolves.toBe("true");
    expect(await mock.calls("account_send_code")).toEqual([]);
  });

  it.each([
    ["the maker's pages are connected", { ok: THIS_VERSION_STATUS }, true],
    ["the status cannot be had", { error: "Could not find the app's data folder." }, false],
  ])("opens the help pages when %s", async (_name, status, enabled) => {
    const mock = await openAccount({ ...THIS_VERSION_ACCOUNTS, account_status: status });
    const { page } = mock;
    await sideItem(page, "Help & support").click();
    await shows(page.locator(".help-view .footer-note"), "Tessarin 1.0.0. Mention the version when you contact support.");
    const pages = page.locator(".help-view .source-row");
    await expect(pages.locator(".source-name").allTextContents()).resolves.toEqual([
      "Help centre",
      "Common questions",
      "Contact support",
    ]);
    const footnote = page.locator(".help-view .footnote");
    await expect(footnote.count()).resolves.toBe(enabled ? 0 : 1);
    expect(await pages.evaluateAll((rows) => rows.map((r) => (r as HTMLButtonElement).disabled))).toEqual([!enabled, !enabled, !enabled]);
    if (enabled) {
      for (let i = 0; i < 3; i++) await pages.nth(i).click();
    } else {
      await shows(footnote, "The help pages are not connected in this version of the app.");
      await pages.first().click({ force: true });
    }
    await expect
      .poll(async () => (await mock.calls("open_site")).map((c) => c.args.path))
      .toEqual(enabled ? ["/help/", "/help/faq/", "/support/"] : []);

    // Either way the account view has nothing to sign in with.
    await sideItem(page, "Sign in").click();
    await shows(view(page).locator(".account-card"), "Sign-in is not available in this version.Everything else works without an account.");
  });

  it("shows why a page did not open, and an empty version when it cannot be had", async () => {
    const mock = await openAccount({
      ...THIS_VERSION_ACCOUNTS,
      open_site: { error: "Could not open the browser." },
      "plugin:app|version": { error: "plugin:app|version not allowed" },
    });
    const { page } = mock;
    await sideItem(page, "Help & support").click();
    await page.locator(".help-view .source-row").first().click();
    await toasted(mock, "Could not open the browser.");
    await shows(page.locator(".help-view .footer-note"), "Tessarin . Mention the version when you contact support.");
  });
});

describe("against the real backend", () => {
  let harness: Harness;
  beforeAll(async () => {
    harness = await startHarness();
  });
  afterAll(async () => {
    await harness?.close();
  });

  it("shows the note, opens the help centre in the browser and names the version", async () => {
    const { page } = harness;
    await sideItem(page, "Sign in").click();
    await page.getByText("Sign-in is not available in this version.").waitFor();
    await sideItem(page, "Help & support").click();
    await shows(page.locator(".help-view .footer-note"), "Tessarin 1.0.0. Mention the version when you contact support.");
    await page.locator(".help-view .source-row", { hasText: "Help centre" }).click();
    await expect
      .poll(() => harness.desktop.filter((m) => "opened" in m).map((m) => String(m.opened)))
      .toEqual([expect.stringMatching(/^https:\/\/\S*[^/]\/help\/$/)]);
  });
});
