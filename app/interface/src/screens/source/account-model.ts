// What the parts of the account view share: the view's own values, made new each time the view
// is built, and the actions one part asks of the view.
import type { AccountOverview } from "../../api";

export interface AccountModel {
  // "email" while asking for the address, "code" while asking for the code sent to it.
  step: "email" | "code";
  // The address last submitted, trimmed.
  email: string;
  // What the last code sent answered, handed back when the code is checked.
  challenge: string;
  sentAt: number;
  // Shown under the form; empty shows nothing.
  error: string;
  // A send, check or sign-out is on its way.
  busy: boolean;
  overview: AccountOverview | null;
  overviewError: string;
  // The next drawing that has an overview brings its rows in one by one.
  animateRows: boolean;
  // The resend link while the code step is drawn, for the countdown.
  resend: HTMLButtonElement | null;
}

export interface AccountActions {
  sendCode(text: string, resend: boolean): void;
  verify(code: string): void;
  useDifferentEmail(): void;
  loadOverview(): void;
  signOut(): void;
}

export function newAccountModel(): AccountModel {
  return {
    step: "email",
    email: "",
    challenge: "",
    sentAt: 0,
    error: "",
    busy: false,
    overview: null,
    overviewError: "",
    animateRows: true,
    resend: null,
  };
}
