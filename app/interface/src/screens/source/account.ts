// The account view: signing in with a code sent by email, the signed-in account with its support
// requests, and signing out. Whether anyone is signed in is always the backend's word.
import { clearChildren, el } from "../../dom";
import { state } from "../../state";
import { accountActions } from "./account-actions";
import { newAccountModel } from "./account-model";
import { accountLine, COUNTDOWN_TICK_MS, resendLabel, resendRemaining } from "./account-view";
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

  const actions = accountActions(model, {
    alive: () => !disposed,
    draw,
    accountChanged: onAccountChanged,
  });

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
