// Follows one scan from start to end. The layout is built once per visit; each redraw only
// changes texts, widths and classes, and rebuilds the passes, the banner and (when its key
// changes) the footer.
import "./scan.css";
import { el } from "../../dom";
import { keepingFocus } from "../../focus";
import { panelHeader, stepBar } from "../../frame";
import { scanOnShow } from "../../navigation";
import type { ScanRecord } from "../../records";
import { onRedraw } from "../../redraw";
import { Scope } from "../../scope";
import { state } from "../../state";
import { foundCard, mapCard } from "./cards";
import { scanFooter } from "./footer";
import { scanHead } from "./head";
import { scanSidebar } from "./sidebar";

export function scanScreen(host: HTMLElement): () => void {
  const current = scanOnShow();
  if (current === null) return () => {};
  const scan: ScanRecord = current;
  const scope = new Scope();

  const side = scanSidebar(scan, state.sources);
  const head = scanHead();
  const map = mapCard();
  const found = foundCard();
  const foot = scanFooter(scope, scan, redraw);
  // "Review" in the step bar becomes a link with the scan's first file.
  let steps = stepBar(2);
  let stepsReview = scan.files.size > 0;

  host.append(
    el("div", { class: "window" }, [
      side.host,
      el("main", { class: "panel" }, [
        panelHeader([el("div", { class: "panel-title" }, [`Scanning ${scan.name}`]), steps]),
        el("div", { class: "panel-main scan-main" }, [
          ...head.elements,
          el("div", { class: "scan-cards" }, [map.host, found.host]),
          foot.banner,
          el("div", { class: "spacer" }),
        ]),
        foot.footer,
      ]),
    ]),
  );

  function redraw(): void {
    head.draw(scan);
    side.draw(scan);
    map.draw(scan);
    found.draw(scan);
    foot.draw();
    if (stepsReview !== scan.files.size > 0) {
      stepsReview = scan.files.size > 0;
      const old = steps;
      steps = stepBar(2);
      keepingFocus(old.parentElement ?? old, () => old.replaceWith(steps));
    }
  }

  redraw();
  scope.add(onRedraw(redraw));
  return () => scope.dispose();
}
