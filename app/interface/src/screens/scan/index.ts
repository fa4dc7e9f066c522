// Follows one scan from start to end. The layout is built once per visit; each redraw only
// changes texts, widths and classes, and rebuilds the passes, the banner and (when its key
// changes) the footer.
import { api } from "../../api";
import { el, Keyed, setText } from "../../dom";
import { FILE_KINDS } from "../../files";
import { formatCount } from "../../format";
import { panelHeader, readOnlyNote, sideBackButton, stepBar, windowLights, words } from "../../frame";
import { scanAnotherDrive, showScreen } from "../../navigation";
import { state } from "../../state";
import { icon } from "../../icons";
import { countUp } from "../../motion";
import { isRunning, type ScanRecord } from "../../records";
import { onRedraw } from "../../redraw";
import { Scope } from "../../scope";
import {
  banner,
  footerKey,
  kindCounts,
  lede,
  MAP_CELLS,
  mapCells,
  mapMeta,
  markPaused,
  passes,
  percentDone,
  statusLine,
  title,
} from "./scan-view";

function scanIcon(scan: ScanRecord): string {
  if (scan.isImage) return "disc";
  switch (scan.source?.kind) {
    case "usb_drive":
      return "usb";
    case "hard_drive":
      return "hdd";
    case "external_ssd":
      return "ssd";
    default:
      return "sd";
  }
}

// Indexed by the map's cell marks: waiting, read, hit.
const CELL_CLASSES = ["cell", "cell read", "cell hit"];

export function scanScreen(host: HTMLElement): () => void {
  const scope = new Scope();
  const scan = state.scan;
  if (scan === null) {
    queueMicrotask(() => showScreen("source"));
    return () => scope.dispose();
  }

  const sideFill = el("div", { class: "bar-fill" });
  const sideStatus = el("div", { class: "now-status" });
  const others = state.sources.filter((s) => !s.internal && s.id !== scan.source?.id);

  const countNode = el("span", { class: "num" });
  const titleText = el("span");
  const ledeNode = el("p", { class: "lede" });
  const bigPercent = el("span", { class: "num" }, ["0"]);
  const bar = el("div", {
    class: "progress",
    role: "progressbar",
    "aria-label": "Scan progress",
    "aria-valuemin": "0",
    "aria-valuemax": "100",
    "aria-valuenow": "0",
  });
  const barFill = el("div", { class: "progress-fill" });
  bar.append(barFill);
  const meta = el("span", { class: "card-meta num" });
  const cells = Array.from({ length: MAP_CELLS }, () => el("span", { class: "cell" }));
  const passList = el("div", { class: "passes" });
  const countNodes = new Map<string, HTMLElement>();
  const latest = el("div", { class: "latest-name" }, ["—"]);
  const bannerArea = new Keyed(el("div", { class: "banner-area" }));
  const footer = new Keyed(el("footer", { class: "footer-bar" }));
  // "Review" in the step bar becomes a link with the scan's first file.
  let steps = stepBar(2);
  let stepsReview = scan.files.size > 0;

  host.append(
    el("div", { class: "window" }, [
      el("aside", { class: "sidebar" }, [
        windowLights(),
        el("div", { class: "side-group" }, [sideBackButton()]),
        el("div", { class: "side-group" }, [
          el("h2", { class: "side-heading" }, ["Scanning now"]),
          el("div", { class: "now-card" }, [
            el("div", { class: "now-name" }, [icon(scanIcon(scan), { class: "accent" }), el("span", null, [scan.name])]),
            el("div", { class: "bar" }, [sideFill]),
            sideStatus,
          ]),
        ]),
        others.length === 0
          ? null
          : el("div", { class: "side-group" }, [
              el("h2", { class: "side-heading" }, ["Other sources"]),
              ...others.map((s) =>
                el("div", { class: "side-item static" }, [
                  icon(s.kind === "usb_drive" ? "usb" : s.kind === "sd_card" ? "sd" : "hdd", { class: "faint" }),
                  el("span", { class: "side-label" }, [s.name]),
                ]),
              ),
            ]),
        el("div", { class: "spacer" }),
        readOnlyNote(),
      ]),
      el("main", { class: "panel" }, [
        panelHeader([el("div", { class: "panel-title" }, [`Scanning ${scan.name}`]), steps]),
        el("div", { class: "panel-main scan-main" }, [
          el("div", { class: "scan-head" }, [
            el("div", null, [el("h1", { class: "title" }, [countNode, titleText]), ledeNode]),
            el("div", { class: "big-percent" }, [bigPercent, "%"]),
          ]),
          bar,
          el("div", { class: "scan-cards" }, [
            el("section", { class: "glass-card map-card" }, [
              el("div", { class: "card-head" }, [el("h2", { class: "card-title" }, ["Drive map"]), meta]),
              el(
                "div",
                { class: "drive-map", role: "img", "aria-label": "Map of the drive: which parts are read and where files were found" },
                cells,
              ),
              el("div", { class: "legend" }, [
                el("span", null, [el("i", { class: "cell hit" }), "Recoverable files"]),
                el("span", null, [el("i", { class: "cell read" }), "Scanned"]),
                el("span", null, [el("i", { class: "cell" }), "Waiting"]),
              ]),
              passList,
            ]),
            el("section", { class: "glass-card found-card" }, [
              el("h2", { class: "card-title" }, ["Found so far"]),
              el(
                "div",
                { class: "found-rows" },
                FILE_KINDS.map(({ key: kind, label, icon: name }) => {
                  const n = el("span", { class: "found-count num" }, ["0"]);
                  countNodes.set(kind, n);
                  return el("div", { class: "found-row", "data-kind": kind }, [
                    icon(name, { class: "muted" }),
                    el("span", { class: "found-label" }, [label]),
                    n,
                  ]);
                }),
              ),
              el("div", { class: "spacer" }),
              el("div", { class: "latest" }, [el("div", { class: "latest-label" }, ["Latest"]), latest]),
            ]),
          ]),
          bannerArea.host,
          el("div", { class: "spacer" }),
        ]),
        footer.host,
      ]),
    ]),
  );

  // A failed pause or stop shows nothing: the flag stays flipped and the scan carries on.
  function togglePause(): void {
    const record = scan as ScanRecord;
    markPaused(record, !record.paused, performance.now());
    scope.when(api.setPaused(record.id, record.paused), redraw);
  }

  function stop(): void {
    const record = scan as ScanRecord;
    scope.when(api.stopScan(record.id), () => {
      if (record.files.size === 0 && state.scan === record) scanAnotherDrive();
    });
  }

  function buildFooter(record: ScanRecord): HTMLElement[] {
    const running = isRunning(record);
    const left = running
      ? [
          el("button", { class: "btn", type: "button", onclick: togglePause }, [record.paused ? "Resume" : "Pause"]),
          el("button", { class: "btn", type: "button", onclick: stop }, ["Stop Scan"]),
        ]
      : [el("button", { class: "btn", type: "button", onclick: scanAnotherDrive }, ["Scan Another Drive"])];
    return [
      ...left,
      el("div", { class: "spacer" }),
      el(
        "button",
        { class: "btn btn-primary", type: "button", disabled: record.files.size === 0, onclick: () => showScreen("results") },
        ["Review Found Files"],
      ),
    ];
  }

  function redraw(): void {
    const record = scan as ScanRecord;
    const percent = percentDone(record);
    const head = title(record);
    if (head.count === null) {
      countNode.hidden = true;
      setText(countNode, "");
    } else {
      countNode.hidden = false;
      countUp(countNode, head.count, formatCount);
    }
    setText(titleText, head.text);
    setText(ledeNode, lede(record, words));
    countUp(bigPercent, percent, String, 400);
    barFill.style.width = `${percent}%`;
    bar.setAttribute("aria-valuenow", String(percent));
    sideFill.style.width = `${percent}%`;
    setText(sideStatus, statusLine(record));
    setText(meta, mapMeta(record));

    const marks = mapCells(record);
    cells.forEach((cell, k) => {
      const cls = CELL_CLASSES[marks[k] ?? 0] ?? "cell";
      if (cell.className !== cls) cell.className = cls;
    });

    passList.replaceChildren(
      ...passes(record).map((pass) =>
        el("div", { class: `pass ${pass.state}` }, [
          pass.state === "done"
            ? icon("checkCircle", { class: "green" })
            : pass.state === "running"
              ? icon("arc", { class: "accent spin" })
              : icon("pending", { class: "radio-border" }),
          el("span", { class: "pass-text" }, [el("b", null, [pass.name]), ` · ${pass.description}`]),
          el("span", { class: "pass-time num" }, [pass.time]),
        ]),
      ),
    );

    for (const [kind, n] of kindCounts(record)) {
      const node = countNodes.get(kind);
      if (node !== undefined) countUp(node, n, formatCount);
    }
    setText(latest, record.latest ?? "—");

    const b = banner(record, words);
    bannerArea.update(b === null ? "" : `${b.tone}|${b.icon}|${b.text}`, () =>
      b === null
        ? null
        : el("div", { class: `banner ${b.tone}`, role: b.tone === "error" ? "alert" : null }, [
            icon(b.icon),
            el("span", { class: "banner-text" }, [b.text]),
          ]),
    );
    footer.update(footerKey(record), () => buildFooter(record));
    if (stepsReview !== record.files.size > 0) {
      stepsReview = record.files.size > 0;
      const next = stepBar(2);
      steps.replaceWith(next);
      steps = next;
    }
  }

  redraw();
  scope.add(onRedraw(redraw));
  return () => scope.dispose();
}
