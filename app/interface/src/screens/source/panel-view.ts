// What the account and help views share: the account status, the maker's pages, and the footer
// that leads back to the drive list.
import { api, type AccountStatus } from "../../api";
import { noAccountStatus } from "./account-view";
import { el, type Child } from "../../dom";
import { setAccount } from "../../state";
import { toast } from "../../toast";

// A view the source screen shows in its panel, disposed when another view is picked.
export interface PanelView {
  element: HTMLElement;
  dispose(): void;
}

// A backend that cannot tell is taken to have no accounts, so the views never wait for it.
export function fetchAccountStatus(): Promise<AccountStatus> {
  return api.accountStatus().then(
    (status) => {
      setAccount(status);
      return status;
    },
    () => {
      setAccount(noAccountStatus);
      return noAccountStatus;
    },
  );
}

// Opens one of the maker's pages in the browser; nothing waits for it.
export function openSitePage(path: string): void {
  api.openSite(path).catch((error: unknown) => toast(String(error)));
}

export function footerBar(note: Child | Child[], buttons: HTMLElement[]): HTMLElement {
  return el("div", { class: "footer-bar tight" }, [el("div", { class: "footer-note" }, [note]), ...buttons]);
}

export function chooseSourceButton(onChooseSource: () => void): HTMLElement {
  return el("button", { class: "btn btn-primary", type: "button", onclick: onChooseSource }, ["Choose a Source"]);
}
