// The two cards of the scan panel: the drive map with the passes under it, and the files found
// so far by kind with the latest one's name.
import { el, setText } from "../../dom";
import { FILE_KINDS } from "../../files";
import { formatCount } from "../../format";
import { icon } from "../../icons";
import { countUp } from "../../motion";
import type { ScanRecord } from "../../records";
import { kindCounts, MAP_CELLS, mapCells, mapMeta, passes, type Pass } from "./scan-view";

export interface Card {
  readonly host: HTMLElement;
  draw(scan: ScanRecord): void;
}

// Indexed by the map's cell marks: waiting, read, hit.
const CELL_CLASSES = ["cell", "cell read", "cell hit"];

function passIcon(pass: Pass): SVGElement {
  switch (pass.state) {
    case "done":
      return icon("checkCircle", { class: "green" });
    case "running":
      return icon("arc", { class: "accent spin" });
    case "paused":
      return icon("arc", { class: "accent" });
    default:
      return icon("pending", { class: "radio-border" });
  }
}

function passRow(pass: Pass): HTMLElement {
  return el("div", { class: `pass ${pass.state}` }, [
    passIcon(pass),
    el("span", { class: "pass-text" }, [el("b", null, [pass.name]), ` · ${pass.description}`]),
    el("span", { class: "pass-time num" }, [pass.time]),
  ]);
}

export function mapCard(): Card {
  const meta = el("span", { class: "card-meta num" });
  const cells = Array.from({ length: MAP_CELLS }, () => el("span", { class: "cell" }));
  const passList = el("div", { class: "passes" });
  const host = el("section", { class: "glass-card map-card" }, [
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
  ]);
  return {
    host,
    draw(scan) {
      setText(meta, mapMeta(scan));
      const marks = mapCells(scan);
      cells.forEach((cell, k) => {
        const cls = CELL_CLASSES[marks[k] ?? 0] ?? "cell";
        if (cell.className !== cls) cell.className = cls;
      });
      passList.replaceChildren(...passes(scan).map(passRow));
    },
  };
}

export function foundCard(): Card {
  const countNodes = new Map<string, HTMLElement>();
  const latest = el("div", { class: "latest-name" }, ["—"]);
  const rows = FILE_KINDS.map(({ key: kind, label, icon: name }) => {
    const n = el("span", { class: "found-count num" }, ["0"]);
    countNodes.set(kind, n);
    return el("div", { class: "found-row", "data-kind": kind }, [
      icon(name, { class: "muted" }),
      el("span", { class: "found-label" }, [label]),
      n,
    ]);
  });
  const host = el("section", { class: "glass-card found-card" }, [
    el("h2", { class: "card-title" }, ["Found so far"]),
    el("div", { class: "found-rows" }, rows),
    el("div", { class: "spacer" }),
    el("div", { class: "latest" }, [el("div", { class: "latest-label" }, ["Latest"]), latest]),
  ]);
  return {
    host,
    draw(scan) {
      for (const [kind, n] of kindCounts(scan)) {
        const node = countNodes.get(kind);
        if (node !== undefined) countUp(node, n, formatCount);
      }
      setText(latest, scan.latest ?? "—");
    },
  };
}
