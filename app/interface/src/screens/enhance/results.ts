// The results view: the copies made, notes on the photos left as they were, and the way to
// the copies on disk.
import { el } from "../../dom";
import { resultsNote, resultsTitle, resultTag, revealTarget, savedText } from "./enhance-job";
import { words } from "../../frame";
import { icon } from "../../icons";
import { easeOut, reducedMotion } from "../../motion";
import { compareView } from "./compare";
import { reveal, type Outcome } from "./outcome";
import type { Dialog } from "./sheet";

const RISING_ITEMS = 16;

export function resultsView(dialog: Dialog, outcome: Outcome): void {
  const { finished, results, leftOut, folder } = outcome;
  const back = (): void => resultsView(dialog, outcome);
  const items = results.map((photo, i) =>
    el(
      "button",
      {
        class: "enh-result",
        type: "button",
        title: photo.name,
        "aria-label": `Compare ${photo.name} before and after`,
        onclick: () => compareView(dialog, outcome, i, back),
      },
      [
        el("img", { src: photo.resultUrl, alt: "", draggable: false }),
        el("span", { class: `enh-result-tag ${photo.aiRedrawn ? "ai" : "ok"}` }, [resultTag(photo.aiRedrawn)]),
        el("span", { class: "enh-result-name" }, [photo.name]),
      ],
    ),
  );
  const note = resultsNote(finished, leftOut.filter((p) => p.skipped).length);
  // Each photo that came out without a copy, with what stopped it, so a failure never reads as
  // a quiet success.
  const reasons =
    leftOut.length === 0
      ? null
      : el(
          "ul",
          { class: "enh-reasons", "aria-label": "Photos not enhanced" },
          leftOut.map((p) => el("li", { title: p.name }, [el("b", null, [p.name]), `: ${p.reason}`])),
        );
  // Nothing made: no tick and no invitation to compare copies that do not exist.
  const made = results.length > 0;
  const showButton = el(
    "button",
    {
      class: "btn btn-primary",
      type: "button",
      onclick: () => reveal(revealTarget(results, folder?.path ?? null, dialog.request.dest)),
    },
    [words.reveal],
  );

  dialog.show("results", () => dialog.close(), () => [
    el("div", { class: "enh-result-head" }, [
      made ? el("div", { class: "done-mark enh-mark" }, [icon("tick", { size: 20, stroke: 1.8, color: "#fff" })]) : null,
      el("div", null, [
        el("h2", { class: "modal-title" }, [resultsTitle(finished.enhanced)]),
        made ? el("p", { class: "lede" }, [savedText(folder?.display ?? null, dialog.request.destDisplay)]) : null,
      ]),
    ]),
    items.length > 0 ? el("div", { class: "enh-gallery" }, items) : el("p", { class: "enh-note" }, ["No photos were changed."]),
    note !== "" ? el("p", { class: "enh-note" }, [note]) : null,
    reasons,
    el("div", { class: "enh-actions" }, [
      el("button", { class: "btn", type: "button", onclick: () => dialog.close() }, ["Close"]),
      showButton,
    ]),
  ]);
  showButton.focus();

  if (reducedMotion()) return;
  dialog.sheet.animate(
    [
      { opacity: 0.4, transform: "scale(0.98)" },
      { opacity: 1, transform: "none" },
    ],
    { duration: 300, easing: easeOut },
  );
  items.slice(0, RISING_ITEMS).forEach((item, i) => {
    item.animate(
      [
        { opacity: 0, transform: "translateY(8px)" },
        { opacity: 1, transform: "none" },
      ],
      { duration: 320, easing: easeOut, delay: 120 + i * 35, fill: "backwards" },
    );
  });
}
