// The rules behind the account and help views: what an address must look like, how the code
// boxes fill, the resend lock, and the texts of the account line and the support requests.
import type { AccountStatus } from "../../api";

// What the page assumes when the backend cannot say: no accounts and no site to open.
export const noAccountStatus: Readonly<AccountStatus> = Object.freeze({
  available: false,
  oauth: [],
  signed_in: false,
  email: null,
  name: null,
  site: false,
});

export const CODE_DIGITS = 6;
export const RESEND_LOCK_MS = 30_000;
export const COUNTDOWN_TICK_MS = 1_000;
export const SUPPORT_ROWS = 5;

// The heading's line under "Account".
export function accountLine(status: AccountStatus): string {
  const { email, name } = status;
  if (email && name) return `${name} · ${email}`;
  return email || name || "Signed in";
}

// The sidebar's account item.
export function sideAccountLabel(status: AccountStatus | null): string {
  if (status === null || !status.signed_in) return "Sign in";
  return status.email || status.name || "Signed in";
}

// Something, an at sign, something, a full stop, something; no blanks anywhere. The service
// that sends the code is the real judge; this only saves a round trip for a plain typo.
const ADDRESS = /^[^\s@]+@[^\s@]+\.[^\s@]+$/;

export function isEmailAddress(text: string): boolean {
  return ADDRESS.test(text);
}

const DATE_ONLY = /^\d{4}-\d{2}-\d{2}$/;
const dayFormat = new Intl.DateTimeFormat("en-GB", { day: "numeric", month: "short", year: "numeric" });
const utcDayFormat = new Intl.DateTimeFormat("en-GB", {
  day: "numeric",
  month: "short",
  year: "numeric",
  timeZone: "UTC",
});

// "5 Mar 2026". A bare date is read as midnight UTC, so it is shown in UTC too: west of
// Greenwich it would otherwise turn into the day before.
export function formatDay(text: string): string {
  const date = new Date(text);
  if (Number.isNaN(date.getTime())) return text;
  return (DATE_ONLY.test(text.trim()) ? utcDayFormat : dayFormat).format(date);
}

export interface StatusChip {
  text: string;
  chip: "neutral" | "amber" | "muted";
}

export const ticketStatuses: Readonly<Record<"open" | "waiting" | "closed", StatusChip>> = {
  open: { text: "With us", chip: "neutral" },
  waiting: { text: "Waiting for you", chip: "amber" },
  closed: { text: "Closed", chip: "muted" },
};

// A status the page does not know yet reads like an open request.
export function ticketChip(status: string): StatusChip {
  return status === "waiting" || status === "closed" ? ticketStatuses[status] : ticketStatuses.open;
}

// Whole seconds until "Resend code" may be pressed again; 0 or less once it may.
export function resendRemaining(sentAt: number, now: number): number {
  return Math.ceil((sentAt + RESEND_LOCK_MS - now) / 1000);
}

export function resendLabel(remaining: number): string {
  return remaining > 0 ? `Resend code in ${remaining} s` : "Resend code";
}

export function digitsOf(text: string): string {
  return text.replace(/\D/g, "");
}

// The boxes after a run of digits lands in box `from`: digits that fall past the last box are
// dropped, and the box after the run (or the last one) takes the focus.
export function fillDigits(boxes: readonly string[], from: number, digits: string): { boxes: string[]; focus: number } {
  const next = [...boxes];
  for (let i = 0; i < digits.length && from + i < next.length; i++) next[from + i] = digits.charAt(i);
  return { boxes: next, focus: Math.min(from + digits.length, next.length - 1) };
}

export interface HelpPage {
  path: string;
  title: string;
  detail: string;
  icon: "help" | "doc" | "mail";
}

export const helpPages: readonly HelpPage[] = [
  {
    path: "/help/",
    title: "Help centre",
    detail: "Step-by-step guides: choosing a drive, scanning, previews and recovering.",
    icon: "help",
  },
  {
    path: "/help/faq/",
    title: "Common questions",
    detail: "What “intact” means, why some files come back partly damaged, and which drives can be scanned.",
    icon: "doc",
  },
  {
    path: "/support/",
    title: "Contact support",
    detail: "Write to us and we reply by email. Signed in, the conversation is kept in your account.",
    icon: "mail",
  },
];
