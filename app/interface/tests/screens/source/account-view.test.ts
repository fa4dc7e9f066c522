import { afterEach, describe, expect, it, vi } from "vitest";
import {
  accountLine,
  digitsOf,
  fillDigits,
  formatDay,
  isEmailAddress,
  noAccountStatus,
  resendLabel,
  resendRemaining,
  sideAccountLabel,
  ticketChip,
} from "../../../src/screens/source/account-view";
import type { AccountStatus } from "../../../src/api";

const signedIn = (email: string | null, name: string | null): AccountStatus => ({
  ...noAccountStatus,
  available: true,
  signed_in: true,
  email,
  name,
});

describe("email addresses", () => {
  it.each([
    ["ann@example.com", true],
    ["ann.lee@mail.example.co.uk", true],
    ["a@b.c", true],
    ["ann@example", false],
    ["ann@.com", false],
    ["@example.com", false],
    ["ann@", false],
    ["ann lee@example.com", false],
    ["ann@exam ple.com", false],
    ["ann@@example.com", false],
    ["ann@example.com.", true],
    ["", false],
  ])("%j is taken as an address: %s", (text, ok) => {
    expect(isEmailAddress(text)).toBe(ok);
  });
});

describe("the account's names", () => {
  it.each([
    [signedIn("ann@example.com", "Ann Lee"), "Ann Lee · ann@example.com", "ann@example.com"],
    [signedIn("ann@example.com", null), "ann@example.com", "ann@example.com"],
    [signedIn(null, "Ann Lee"), "Ann Lee", "Ann Lee"],
    [signedIn("", ""), "Signed in", "Signed in"],
    [signedIn(null, null), "Signed in", "Signed in"],
  ])("%o reads %j in the heading and %j in the sidebar", (status, line, side) => {
    expect(accountLine(status)).toBe(line);
    expect(sideAccountLabel(status)).toBe(side);
  });

  it("offers to sign in when nobody is, or nothing is known yet", () => {
    expect(sideAccountLabel(null)).toBe("Sign in");
    expect(sideAccountLabel(noAccountStatus)).toBe("Sign in");
    expect(sideAccountLabel({ ...noAccountStatus, email: "left@over.com" })).toBe("Sign in");
  });
});

describe("support requests", () => {
  it.each([
    ["open", "With us", "neutral"],
    ["waiting", "Waiting for you", "amber"],
    ["closed", "Closed", "muted"],
    ["escalated", "With us", "neutral"],
    ["", "With us", "neutral"],
    ["toString", "With us", "neutral"],
  ])("status %j shows %j", (status, text, chip) => {
    expect(ticketChip(status)).toEqual({ text, chip });
  });

  it.each([
    ["2026-03-05T10:00:00Z", "5 Mar 2026"],
    ["2026-12-31", "31 Dec 2026"],
    ["yesterday", "yesterday"],
    ["", ""],
  ])("updated %j reads %j", (text, shown) => {
    expect(formatDay(text)).toBe(shown);
  });
});

describe("dates west of Greenwich", () => {
  const zone = process.env.TZ;
  afterEach(() => {
    if (zone === undefined) delete process.env.TZ;
    else process.env.TZ = zone;
    vi.resetModules();
  });

  it("keeps a bare date on its own day", async () => {
    process.env.TZ = "America/Los_Angeles";
    vi.resetModules();
    const fresh = await import("../../../src/screens/source/account-view");
    expect(fresh.formatDay("2026-03-05")).toBe("5 Mar 2026");
    // A moment, unlike a bare date, is shown on the day it was where the computer is.
    expect(fresh.formatDay("2026-03-05T03:00:00Z")).toBe("4 Mar 2026");
  });
});

describe("the resend lock", () => {
  it.each([
    [0, 30, "Resend code in 30 s"],
    [1, 30, "Resend code in 30 s"],
    [1_000, 29, "Resend code in 29 s"],
    [29_001, 1, "Resend code in 1 s"],
    [30_000, 0, "Resend code"],
    [95_000, -65, "Resend code"],
  ])("%i ms after sending: %i s left, %j", (elapsed, left, label) => {
    const sentAt = 1_700_000_000_000;
    expect(resendRemaining(sentAt, sentAt + elapsed)).toBe(left);
    expect(resendLabel(left)).toBe(label);
  });
});

describe("the code boxes", () => {
  const empty = ["", "", "", "", "", ""];

  it.each([
    ["a whole code from the first box", empty, 0, "123456", ["1", "2", "3", "4", "5", "6"], 5],
    ["digits past the last box are dropped", empty, 4, "789", ["", "", "", "", "7", "8"], 5],
    ["one digit moves on to the next box", empty, 2, "4", ["", "", "4", "", "", ""], 3],
    ["the last missing digit", ["1", "2", "3", "4", "5", ""], 5, "6", ["1", "2", "3", "4", "5", "6"], 5],
    ["a run over digits already there", ["1", "2", "3", "", "", ""], 1, "98", ["1", "9", "8", "", "", ""], 3],
  ])("%s", (_name, boxes, from, digits, after, focus) => {
    expect(fillDigits(boxes, from, digits)).toEqual({ boxes: after, focus });
    expect(boxes).toHaveLength(6);
  });

  it.each([
    ["Your code: 123 456.", "123456"],
    ["٣١٢", ""],
    ["no digits", ""],
  ])("%j holds the digits %j", (text, digits) => {
    expect(digitsOf(text)).toBe(digits);
  });
});
