// The dialog's modal sheet: its backdrop on the page body, the view it shows, the Escape key,
// and the way back to where the focus was.
import type { EnhanceStatus } from "../../api";
import { append, el, type Child } from "../../dom";
import { fadeIn, fadeOut } from "../../motion";
import { Scope } from "../../scope";
import type { EnhanceRequest } from "../done/enhance";
import { Thumbs } from "./previews";

export type Mark = "choose" | "working" | "results";

export interface Dialog {
  readonly request: EnhanceRequest;
  readonly status: EnhanceStatus;
  readonly sheet: HTMLElement;
  readonly thumbs: Thumbs;
  // Shows a view in place of the last one. What the view starts belongs to its scope, which
  // ends with the next view or with the dialog.
  show(mark: Mark, escape: () => void, build: (scope: Scope) => Child[]): Scope;
  close(): void;
}

export function openSheet(request: EnhanceRequest, status: EnhanceStatus, onClosed: () => void): Dialog {
  const remembered = document.activeElement instanceof HTMLElement ? document.activeElement : null;
  const scope = new Scope();
  const sheet = el("div", {
    class: "modal-sheet enh-sheet",
    role: "dialog",
    "aria-modal": "true",
    "aria-label": "Enhance photos",
    tabindex: "-1",
  });
  const backdrop = el("div", { class: "modal-backdrop" }, [sheet]);
  // The screen under the sheet takes neither clicks nor the keyboard while it is open.
  const app = document.getElementById("app");
  const wasInert = app?.inert ?? false;
  let view: Scope | null = null;
  let escape: () => void = () => {};
  let closed = false;

  // Ahead of the page's own key listeners, so Escape never also reaches the screen underneath.
  scope.listen(
    window,
    "keydown",
    (e) => {
      if (e.key !== "Escape") return;
      e.preventDefault();
      e.stopImmediatePropagation();
      escape();
    },
    { capture: true },
  );

  const dialog: Dialog = {
    request,
    status,
    sheet,
    thumbs: new Thumbs(request.scanId),
    show(mark, onEscape, build) {
      view?.dispose();
      const mine = new Scope();
      view = mine;
      scope.add(() => mine.dispose());
      const children = build(mine);
      sheet.classList.remove("choose", "working", "results");
      sheet.classList.add(mark);
      sheet.replaceChildren();
      append(sheet, children);
      escape = onEscape;
      return mine;
    },
    close() {
      if (closed) return;
      closed = true;
      scope.dispose();
      if (app !== null) app.inert = wasInert;
      void fadeOut(backdrop).then(() => {
        if (remembered !== null && remembered.isConnected) remembered.focus();
      });
      onClosed();
    },
  };

  document.body.appendChild(backdrop);
  if (app !== null) app.inert = true;
  fadeIn(backdrop, 200);
  sheet.focus();
  return dialog;
}
