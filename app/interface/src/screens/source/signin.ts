// The sign-in card of the account view: the address, then the code sent to it; or, where
// accounts are not offered, a short note in its place.
import type { AccountStatus } from "../../api";
import { el, type Child } from "../../dom";
import { icon } from "../../icons";
import type { AccountActions, AccountModel } from "./account-model";
import { codeBoxes } from "./code-boxes";

export function signInHead(iconName: string, title: string, text: Child): HTMLElement {
  return el("div", { class: "signin-head" }, [
    el("span", { class: "signin-mark", "aria-hidden": "true" }, [icon(iconName, { size: 22, color: "#FFFFFF", stroke: 1.6 })]),
    el("h2", { class: "signin-title" }, [title]),
    el("p", { class: "signin-text" }, [text]),
  ]);
}

function errorLine(model: AccountModel): HTMLElement | null {
  if (model.error === "") return null;
  return el("p", { id: "acct-error", class: "field-error", role: "alert" }, [
    icon("warn", { size: 14, stroke: 1.5 }),
    model.error,
  ]);
}

// The page does not reload on submit, and the browser's own checks stay out of the way: the
// view words its own errors.
function accountForm(submit: () => void, children: Child[]): HTMLElement {
  const onsubmit = (e: SubmitEvent): void => {
    e.preventDefault();
    submit();
  };
  return el("form", { class: "account-form", novalidate: true, onsubmit }, children);
}

function unavailableNote(): HTMLElement {
  return el("div", { class: "account-note" }, [
    icon("info", { size: 16, class: "muted", stroke: 1.4 }),
    el("div", null, [
      el("strong", null, ["Sign-in is not available in this version."]),
      el("p", null, ["Everything else works without an account."]),
    ]),
  ]);
}

function emailStep(model: AccountModel, actions: AccountActions): HTMLElement[] {
  const shown = model.error !== "";
  const field = el("input", {
    id: "acct-email",
    class: "text-input",
    type: "email",
    name: "email",
    autocomplete: "email",
    placeholder: "you@example.com",
    spellcheck: "false",
    autocapitalize: "off",
    value: model.email,
    disabled: model.busy,
    "aria-invalid": shown ? "true" : null,
    "aria-describedby": shown ? "acct-error" : null,
  });
  const form = accountForm(() => actions.sendCode(field.value, false), [
    el("label", { class: "field-label", for: "acct-email" }, ["Email address"]),
    el("div", { class: "input-icon" }, [icon("mail", { size: 16, class: "muted", stroke: 1.4 }), field]),
    errorLine(model),
    el("button", { class: "btn btn-primary btn-block", type: "submit", disabled: model.busy }, [
      model.busy ? "Sending your code…" : "Continue with Email",
    ]),
  ]);
  return [
    signInHead("person", "Sign in to Tessarin", "Enter your email and we send you a 6-digit code. No password to remember."),
    form,
    el("p", { class: "fine center" }, [
      icon("lock", { size: 13, class: "muted", stroke: 1.4 }),
      "We use your email only to sign you in, never for marketing.",
    ]),
  ];
}

function codeStep(model: AccountModel, actions: AccountActions): HTMLElement[] {
  const boxes = codeBoxes(model.busy, model.error !== "", (code) => actions.verify(code));
  const form = accountForm(() => actions.verify(boxes.value()), [
    el("label", { class: "field-label", for: "acct-code" }, ["Code from the email"]),
    boxes.element,
    errorLine(model),
    el("button", { class: "btn btn-primary btn-block", type: "submit", disabled: model.busy }, [
      model.busy ? "Signing in…" : "Sign In",
    ]),
  ]);
  // Its text and state belong to the countdown, which runs as soon as the drawing is done.
  model.resend = el("button", { class: "link-btn", type: "button", onclick: () => actions.sendCode(model.email, true) }, [
    "Resend code",
  ]);
  return [
    signInHead(
      "mail",
      "Check your email",
      el("span", { id: "acct-code-help" }, [
        "We sent a 6-digit code to ",
        el("b", null, [model.email]),
        ". It can take a minute to arrive; check your junk folder too.",
      ]),
    ),
    form,
    el("div", { class: "account-links center" }, [
      model.resend,
      el("span", { class: "dot-sep", "aria-hidden": "true" }, ["·"]),
      el("button", { class: "link-btn", type: "button", disabled: model.busy, onclick: actions.useDifferentEmail }, [
        "Use a different email",
      ]),
    ]),
  ];
}

function perks(): HTMLElement {
  return el("section", { class: "account-perks", "aria-label": "What an account gives you" }, [
    el("h2", { class: "group" }, ["Why sign in?"]),
    el("ul", null, [
      el("li", null, [
        el("span", { class: "perk-icon" }, [icon("mail", { size: 16, class: "accent", stroke: 1.5 })]),
        el("span", null, [
          el("strong", null, ["Support in one place"]),
          el("span", null, ["Every conversation with us, with replies as they come in."]),
        ]),
      ]),
    ]),
    el("p", { class: "perk-note" }, ["An account is optional: everything in Tessarin works without one."]),
  ]);
}

// The card, and beside it what an account is for, when accounts are offered.
export function signInCard(status: AccountStatus, model: AccountModel, actions: AccountActions): HTMLElement[] {
  const card = el("section", { class: "glass-card account-card", "aria-label": "Sign in" });
  if (!status.available) {
    card.append(unavailableNote());
    return [card];
  }
  card.append(...(model.step === "email" ? emailStep(model, actions) : codeStep(model, actions)));
  return [card, perks()];
}
