// What the account view's buttons and forms do. Every answer is written into the model and the
// view drawn again; whether anyone is signed in is always the backend's word.
import { api } from "../../api";
import { setAccount } from "../../state";
import { toast } from "../../toast";
import type { AccountActions, AccountModel } from "./account-model";
import { isEmailAddress } from "./account-view";
import { fetchAccountStatus } from "./panel-view";

export interface AccountViewHooks {
  // False once the view was left.
  alive(): boolean;
  draw(focusId?: string): void;
  accountChanged(): void;
}

export function accountActions(model: AccountModel, view: AccountViewHooks): AccountActions {
  const actions: AccountActions = {
    sendCode(text, resend) {
      if (model.busy) return;
      model.email = text.trim();
      const focus = resend ? "acct-code" : "acct-email";
      if (!isEmailAddress(model.email)) {
        model.error = "Enter a valid email address.";
        view.draw(focus);
        return;
      }
      model.busy = true;
      model.error = "";
      view.draw();
      api.accountSendCode(model.email).then(
        (challenge) => {
          model.challenge = challenge;
          model.step = "code";
          model.sentAt = Date.now();
          model.busy = false;
          view.draw("acct-code");
          if (resend) toast("A new code is on its way.");
        },
        (error: unknown) => {
          model.busy = false;
          model.error = String(error);
          view.draw(focus);
        },
      );
    },

    verify(code) {
      if (model.busy) return;
      model.busy = true;
      model.error = "";
      view.draw();
      api.accountVerify(model.challenge, code).then(
        (status) => {
          setAccount(status);
          model.step = "email";
          model.challenge = "";
          model.busy = false;
          view.accountChanged();
          toast(status.email ? `Signed in as ${status.email}.` : "Signed in.");
          model.animateRows = true;
          actions.loadOverview();
        },
        (error: unknown) => {
          model.busy = false;
          model.error = String(error);
          view.draw("acct-code");
        },
      );
    },

    useDifferentEmail() {
      model.step = "email";
      model.error = "";
      view.draw("acct-email");
    },

    loadOverview() {
      if (!view.alive()) return;
      model.overview = null;
      model.overviewError = "";
      view.draw();
      api.accountOverview().then(
        async (overview) => {
          model.overview = overview;
          await fetchAccountStatus();
          view.accountChanged();
          view.draw();
        },
        async (error: unknown) => {
          model.overviewError = String(error);
          const fresh = await fetchAccountStatus();
          if (!fresh.signed_in) {
            model.overview = null;
            view.accountChanged();
          }
          view.draw();
        },
      );
    },

    signOut() {
      if (model.busy) return;
      model.busy = true;
      view.draw();
      api.accountSignOut().then(
        async () => {
          await fetchAccountStatus();
          model.busy = false;
          model.overview = null;
          model.email = "";
          model.step = "email";
          view.accountChanged();
          toast("Signed out.");
          view.draw();
        },
        // The account is still there, so the view must not claim otherwise: it stays signed
        // in and says why.
        (error: unknown) => {
          model.busy = false;
          toast(String(error));
          view.draw();
        },
      );
    },
  };
  return actions;
}
