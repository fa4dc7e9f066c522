// The account view: signing in with a code sent by email, the signed-in account with its support
// requests, and signing out. Whether anyone is signed in is always the backend's word.
import {
  accountLine,
  COUNTDOWN_TICK_MS,
  isEmailAddress,
  resendLabel,
  resendRemaining,
} from "./account-view";
import { api } from "../../api";
import { clearChildren, el } from "../../dom";
import { setAccount, state } from "../../state";
import { toast } from "../../toast";
import { newAccountModel, type AccountActions } from "./account-model";
import { chooseSourceButton, fetchAccountStatus, footerBar, type PanelView } from "./panel-view";
import { signInCard } from "./signin";
import { signedInBody } from "./support";

export function accountView(onAccountChanged: () => void, onChooseSource: () => void): PanelView {
  const root = el("main", { class: "panel-main account-view" });
  const model = newAccountModel();
  // Replies that arrive after the view was left still update the state and the sidebar, but
  // nothing is drawn any more.
  let disposed = false;
  let scroller: HTMLElement | null = null;

  const countdown = (): void => {
    const button = model.resend;
    if (button === null) return;
    const remaining = resendRemaining(model.sentAt, Date.now());
    button.disabled = model.busy || remaining > 0;
    button.textContent = resendLabel(remaining);
  };
  const ticker = setInterval(countdown, COUNTDOWN_TICK_MS);

  const actions: AccountActions = {
    sendCode(text, resend) {
      if (model.busy) return;
      model.email = text.trim();
      const focus = resend ? "acct-code" : "acct-email";
      if (!isEmailAddress(model.email)) {
        model.error = "Enter a valid email address.";
        draw(focus);
        return;
      }
      model.busy = true;
      model.error = "";
      draw();
      api.accountSendCode(model.email).then(
        (challenge) => {
          model.challenge = challenge;
          model.step = "code";
          model.sentAt = Date.now();
          model.busy = false;
          draw("acct-code");
          if (resend) toast("A new code is on its way.");
        },
        (error: unknown) => {
          model.busy = false;
          model.error = String(error);
          draw(focus);
        },
      );
    },

    verify(code) {
      if (model.busy) return;
      model.busy = true;
      model.error = "";
      draw();
      api.accountVerify(model.challenge, code).then(
        (status) => {
          setAccount(status);
          model.step = "email";
          model.challenge = "";
          model.busy = false;
          onAccountChanged();
          toast(status.email ? `Signed in as ${status.email}.` : "Signed in.");
          model.animateRows = true;
          actions.loadOverview();
        },
        (error: unknown) => {
          model.busy = false;
          model.error = String(error);
          draw("acct-code");
        },
      );
    },

    useDifferentEmail() {
      model.step = "email";
      model.error = "";
      draw("acct-email");
    },

    loadOverview() {
      if (disposed) return;
      model.overview = null;
      model.overviewError = "";
      draw();
      api.accountOverview().then(
        async (overview) => {
          model.overview = overview;
          await fetchAccountStatus();
          onAccountChanged();
          draw();
        },
        async (error: unknown) => {
          model.overviewError = String(error);
          const fresh = await fetchAccountStatus();
          if (!fresh.signed_in) {
            model.overview = null;
            onAccountChanged();
          }
          draw();
        },
      );
    },

    signOut() {
      if (model.busy) return;
      model.busy = true;
      draw();
      api.accountSignOut().then(
        async () => {
          await fetchAccountStatus();
          model.busy = false;
          model.overview = null;
          model.email = "";
          model.step = "email";
          onAccountChanged();
          toast("Signed out.");
          draw();
        },
        // The account is still there, so the view must not claim otherwise: it stays signed
        // in and says why.
        (error: unknown) => {
          model.busy = false;
          toast(String(error));
          draw();
        },
      );
    },
  };

  function body(): HTMLElement[] {
    const status = state.account;
    if (status === null) return [el("p", { class: "lede" }, ["Loading…"])];
    return status.signed_in ? signedInBody(status, model, actions) : signInCard(status, model, actions);
  }

  function footer(): HTMLElement {
    const status = state.account;
    if (status?.signed_in !== true) return footerBar("", [chooseSourceButton(onChooseSource)]);
    return footerBar(`Signed in as ${status.email ?? "you"}.`, [
      el("button", { class: "btn", type: "button", disabled: model.busy, onclick: actions.signOut }, ["Sign Out"]),
      chooseSourceButton(onChooseSource),
    ]);
  }

  function draw(focusId?: string): void {
    if (disposed) return;
    const scrollTop = scroller?.scrollTop ?? 0;
    clearChildren(root);
    model.resend = null;
    const status = state.account;
    const signedIn = status?.signed_in === true;
    if (status !== null && signedIn) {
      root.append(
        el("div", { class: "heading" }, [
          el("h1", { class: "title" }, ["Account"]),
          el("p", { class: "lede" }, [accountLine(status)]),
        ]),
      );
    }
    const content = el("div", { class: signedIn ? "account-body" : "account-body signin-layout" }, body());
    scroller = el("div", { class: "scroll" }, [content]);
    root.append(scroller, el("div", { class: "grow" }), footer());
    scroller.scrollTop = scrollTop;
    if (focusId !== undefined) {
      const target = root.querySelector<HTMLElement>(`#${focusId}`);
      target?.focus();
      if (model.error !== "" && target instanceof HTMLInputElement) target.select();
    }
    countdown();
  }

  draw();
  void fetchAccountStatus().then((status) => {
    draw(status.available && !status.signed_in ? "acct-email" : undefined);
    if (status.signed_in) actions.loadOverview();
  });

  return {
    element: root,
    dispose() {
      disposed = true;
      clearInterval(ticker);
    },
  };
}
