// The past recoveries view: each recovery's folder, to be shown again in the file manager.
import { api } from "../../api";
import { el } from "../../dom";
import { formatCount, formatSize, formatWhen, plural } from "../../format";
import { panelHeader, words } from "../../frame";
import { state } from "../../state";
import { icon } from "../../icons";
import { stagger } from "../../motion";
import { toast } from "../../toast";
import type { Source } from "./context";

// Shows the view at once, with the list loaded earlier on this screen or "Loading…", then again
// with the answer.
export function showHistory(source: Source): void {
  source.view = "history";
  source.redraw();
  source.animate = true;
  source.scope.when(
    api.pastRecoveries(),
    (list) => {
      source.history = list;
      if (source.view === "history") source.redraw();
    },
    () => {
      source.history = [];
      if (source.view === "history") source.redraw();
    },
  );
}

function entryRows(source: Source): HTMLElement[] {
  const history = source.history;
  if (history === null) return [el("div", { class: "history-row empty", "aria-disabled": "true" }, ["Loading…"])];
  if (history.length === 0) {
    return [
      el("div", { class: "history-row empty", "aria-disabled": "true" }, [
        icon("clock", { size: 20, class: "faint" }),
        el("span", { class: "drive-names" }, [
          el("span", { class: "drive-name" }, ["No recoveries yet"]),
          el("span", { class: "drive-detail" }, ["When you recover files, they are listed here so you can find them again."]),
        ]),
      ]),
    ];
  }
  return history.map((entry, i) =>
    el(
      "button",
      {
        class: "history-row",
        type: "button",
        "data-focus": `recovery:${i}:${entry.at}:${entry.dest}`,
        onclick: () => {
          api.reveal(entry.dest).catch((error: unknown) => toast(String(error)));
        },
      },
      [
        icon("folder", { size: 20, stroke: 1.2 }),
        el("span", { class: "drive-names" }, [
          el("span", { class: "drive-name" }, [`${entry.source} · ${plural(entry.files, "file")}`]),
          el("span", { class: "drive-detail" }, [
            `${formatWhen(entry.at)} · ${formatSize(entry.bytes)}${entry.damaged > 0 ? ` · ${formatCount(entry.damaged)} partly damaged` : ""}`,
          ]),
        ]),
        el("span", { class: "spacer" }),
        el("span", { class: "choose" }, [words.reveal]),
      ],
    ),
  );
}

export function historyPanel(source: Source): HTMLElement[] {
  source.banner = null;
  const rows = entryRows(source);
  if (source.animate && source.history !== null) {
    source.animate = false;
    stagger(rows);
  }
  const count = source.history?.length ?? 0;
  return [
    panelHeader([el("div", { class: "panel-title" }, ["Past recoveries"])]),
    el("div", { class: "panel-main" }, [
      el("div", null, [
        el("h1", { class: "title" }, ["Past recoveries"]),
        el("p", { class: "lede" }, [
          `Files you recovered stay where you saved them. Open a recovery to see its folder in ${words.fileManager}.`,
        ]),
      ]),
      el("div", { class: "scroll" }, [el("div", { class: "list-card" }, rows)]),
      el("div", { class: "spacer" }),
    ]),
    el("footer", { class: "footer-bar" }, [
      el("div", { class: "footer-note" }, [count > 0 ? `${plural(count, "recovery", "recoveries")} on ${words.thisLower}.` : ""]),
      el("div", { class: "spacer" }),
      el(
        "button",
        { class: "btn", type: "button", "data-focus": "choose-source", onclick: () => source.showDrives(state.sourceFilter) },
        ["Choose a Source"],
      ),
    ]),
  ];
}
