// The top of the scan panel: how many files so far, what the scan is doing, and how far it is.
import { el, setText } from "../../dom";
import { formatCount } from "../../format";
import { words } from "../../frame";
import { countUp } from "../../motion";
import type { ScanRecord } from "../../records";
import { lede, percentDone, title } from "./scan-view";

export interface ScanHead {
  readonly elements: HTMLElement[];
  draw(scan: ScanRecord): void;
}

export function scanHead(): ScanHead {
  const countNode = el("span", { class: "num" });
  const titleText = el("span");
  const ledeNode = el("p", { class: "lede" });
  const bigPercent = el("span", { class: "num" }, ["0"]);
  const barFill = el("div", { class: "progress-fill" });
  const bar = el(
    "div",
    {
      class: "progress",
      role: "progressbar",
      "aria-label": "Scan progress",
      "aria-valuemin": "0",
      "aria-valuemax": "100",
      "aria-valuenow": "0",
    },
    [barFill],
  );

  function draw(scan: ScanRecord): void {
    const percent = percentDone(scan);
    const head = title(scan);
    if (head.count === null) {
      countNode.hidden = true;
      setText(countNode, "");
    } else {
      countNode.hidden = false;
      countUp(countNode, head.count, formatCount);
    }
    setText(titleText, head.text);
    setText(ledeNode, lede(scan, words));
    countUp(bigPercent, percent, String, 400);
    barFill.style.width = `${percent}%`;
    bar.setAttribute("aria-valuenow", String(percent));
  }

  const elements = [
    el("div", { class: "scan-head" }, [
      el("div", null, [el("h1", { class: "title" }, [countNode, titleText]), ledeNode]),
      el("div", { class: "big-percent" }, [bigPercent, "%"]),
    ]),
    bar,
  ];
  return { elements, draw };
}
