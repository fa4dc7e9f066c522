// The signed-in account view's body: the account page on the web and the latest support
// requests with where each one stands.
import { formatDay, SUPPORT_ROWS, ticketChip } from "./account-view";
import type { AccountStatus, SupportRequest } from "../../api";
import { el } from "../../dom";
import { icon } from "../../icons";
import { stagger } from "../../motion";
import type { AccountActions, AccountModel } from "./account-model";
import { openSitePage } from "./panel-view";

const SUPPORT_PAGE = "/account/#support";

function requestRow(request: SupportRequest): HTMLElement {
  const chip = ticketChip(request.status);
  return el("div", { class: "acct-row", role: "listitem" }, [
    el("span", { class: "source-icon" }, [icon("mail", { size: 18, stroke: 1.2 })]),
    el("span", { class: "source-names wide" }, [
      el("span", { class: "source-name" }, [request.subject || "Support request"]),
      el("span", { class: "source-detail" }, [
        el("span", { class: "mono" }, [request.ref]),
        ` · Updated ${formatDay(request.updated)}`,
      ]),
    ]),
    el("span", { class: "grow" }),
    el("span", { class: `status-chip ${chip.chip}` }, [chip.text]),
    el(
      "button",
      { class: "link-btn acct-action", type: "button", "aria-label": `Open ${request.ref}`, onclick: () => openSitePage(SUPPORT_PAGE) },
      ["Open"],
    ),
  ]);
}

function emptyRow(iconName: string, title: string, detail: string): HTMLElement {
  return el("div", { class: "acct-row empty", role: "listitem" }, [
    el("span", { class: "source-icon" }, [icon(iconName, { size: 18, class: "faint", stroke: 1.2 })]),
    el("span", { class: "source-names wide" }, [
      el("span", { class: "source-name" }, [title]),
      el("span", { class: "source-detail" }, [detail]),
    ]),
  ]);
}

export function signedInBody(status: AccountStatus, model: AccountModel, actions: AccountActions): HTMLElement[] {
  const parts: HTMLElement[] = [
    el("div", { class: "account-actions" }, [
      el("button", { class: "btn", type: "button", disabled: !status.site, onclick: () => openSitePage("/account/") }, [
        "Manage Account on the Web",
        icon("external", { size: 13, stroke: 1.5 }),
      ]),
    ]),
  ];
  if (model.overviewError !== "") {
    // The warning takes the banner's own red, which the dark palette sets too.
    parts.push(
      el("div", { class: "banner error", role: "alert" }, [
        icon("warn", { size: 16, stroke: 1.5 }),
        el("span", { class: "grow" }, [model.overviewError]),
        el("button", { class: "btn-plain", type: "button", onclick: actions.loadOverview }, ["Try Again"]),
      ]),
    );
  }

  const overview = model.overview;
  const requests = overview === null ? [] : Array.isArray(overview.tickets) ? overview.tickets : [];
  let rows: HTMLElement[] = [];
  if (overview !== null) {
    rows =
      requests.length > 0
        ? requests.slice(0, SUPPORT_ROWS).map(requestRow)
        : [emptyRow("mail", "No support requests", "Questions you send us appear here with our replies.")];
  } else if (model.overviewError === "") {
    rows = [el("div", { class: "acct-row empty", role: "listitem" }, ["Loading…"])];
  }
  const list = el("div", { class: "list-card", role: "list", "aria-label": "Support requests" }, rows);
  const head = el("div", { class: "card-head" }, [
    el("h2", { class: "group" }, ["Support"]),
    requests.length > SUPPORT_ROWS
      ? el("button", { class: "link-btn", type: "button", onclick: () => openSitePage(SUPPORT_PAGE) }, ["See all"])
      : null,
  ]);
  if (model.overviewError === "" || overview !== null) {
    parts.push(el("section", { class: "account-section", "aria-label": "Support" }, [head, list]));
  }
  if (model.animateRows && overview !== null) {
    model.animateRows = false;
    stagger(rows);
  }
  return parts;
}
