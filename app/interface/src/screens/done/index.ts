// The done screen: what came back, where it is, and the recovered photos to look at again.
import "./done.css";
import { api } from "../../api";
import { el } from "../../dom";
import {
  DAMAGED_TAIL,
  damagedLead,
  doneTitle,
  failureTexts,
  finishedLine,
  finishedMinutes,
  keptFolders,
  recoveredPhotos,
  savedLine,
} from "./done-view";
import { words } from "../../frame";
import { scanAnotherDrive, showScreen } from "../../navigation";
import { state } from "../../state";
import { icon } from "../../icons";
import { stagger } from "../../motion";
import { onRedraw } from "../../redraw";
import { Scope } from "../../scope";
import { toast } from "../../toast";
import { enhanceOfferFor } from "./enhance";
import { figureCards } from "./figures";
import { photoGrid } from "./grid";

const DRAG = "data-drag-region";

export function doneScreen(host: HTMLElement): () => void {
  const scope = new Scope();
  const scan = state.scan;
  const result = state.recovery;
  if (scan === null || result === null) {
    queueMicrotask(() => showScreen(scan !== null && scan.files.size > 0 ? "results" : "source"));
    return () => scope.dispose();
  }

  const photos = recoveredPhotos(scan, result);
  const chosen = new Set<number>();
  const offer = enhanceOfferFor(scope, scan, result, photos, chosen);
  const grid = photos.length === 0 ? null : photoGrid(scope, scan, photos, chosen, offer.chose);

  const damagedBanner =
    result.damaged === 0
      ? null
      : el("div", { class: "banner warn top" }, [
          icon("info"),
          el("span", { class: "banner-text" }, [damagedLead(result.damaged), offer.hint, DAMAGED_TAIL]),
        ]);
  const failedBanners = failureTexts(result).map((text) =>
    el("div", { class: "banner error top", role: "alert" }, [icon("warn"), el("span", { class: "banner-text" }, [text])]),
  );

  const reveal = (): void => {
    api.reveal(result.dest).catch((error: unknown) => toast(String(error)));
  };

  const mark = el("div", { class: "done-mark" }, [icon("tick", { size: 28, stroke: 1.8, color: "#fff" })]);
  // Lets the style sheet draw the tick as a line whatever its length.
  for (const path of mark.querySelectorAll("path")) path.setAttribute("pathLength", "1");

  const parts = [
    el("div", { class: "done-text" }, [
      el("h1", { class: "done-title" }, [doneTitle(result.recovered)]),
      el("p", { class: "lede" }, [savedLine(result, keptFolders(scan, result))]),
    ]),
    el("div", { class: "stats" }, figureCards(scope, result)),
    grid?.element ?? null,
    damagedBanner,
    ...failedBanners,
    el("div", { class: "actions done-actions" }, [
      el("button", { class: "btn btn-primary btn-large", type: "button", onclick: reveal }, [icon("folder"), words.reveal]),
      offer.button,
    ]),
  ].filter((p): p is HTMLDivElement => p !== null);

  host.append(
    el("div", { class: "window column" }, [
      el("header", { class: "topbar", [DRAG]: true }, [
        el("div", { class: "lights-space", [DRAG]: true }),
        el("button", { class: "btn btn-small topbar-btn", type: "button", onclick: () => showScreen("results") }, [
          icon("back", { size: 14, stroke: 1.8 }),
          "Back to Files",
        ]),
        el("div", { class: "topbar-titles" }, [
          el("div", { class: "panel-title" }, ["Recovery complete"]),
          el("div", { class: "panel-sub" }, [finishedLine(scan.name, finishedMinutes(scan.elapsedMs, result.elapsed_ms))]),
        ]),
        el("div", { class: "grow", [DRAG]: true }),
        el("button", { class: "btn btn-small topbar-btn", type: "button", onclick: scanAnotherDrive }, ["Scan Another Drive"]),
      ]),
      el("div", { class: "centered" }, [el("div", { class: "done-card" }, [mark, ...parts])]),
    ]),
  );
  stagger(parts, 70, 12, 10);

  // Conditions can change after the screen is built (the check of the recovered files, a
  // larger preview in the viewer); the tags and the enhance hint follow them.
  scope.add(
    onRedraw(() => {
      grid?.refreshTags();
      offer.refresh();
    }),
  );
  return () => scope.dispose();
}
