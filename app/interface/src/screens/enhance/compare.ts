// The compare view: one enhanced photo over its original, split by a divider the user moves.
import { el } from "../../dom";
import { compareNote, resultTag } from "./enhance-job";
import { formatCount } from "../../format";
import { words } from "../../frame";
import { icon } from "../../icons";
import { reducedMotion } from "../../motion";
import { reveal, type Outcome } from "./outcome";
import type { Dialog } from "./sheet";

const SWEEP_FROM = 92;
const SWEEP_TO = 50;
const SWEEP_MS = 900;

export function compareView(dialog: Dialog, outcome: Outcome, position: number, back: () => void): void {
  const { results } = outcome;
  const photo = results[position];
  if (photo === undefined) return;
  const ai = photo.aiRedrawn;

  const after = el("img", { class: "enh-cmp-after", src: photo.resultUrl, alt: "After", draggable: false });
  const before = el("img", {
    class: "enh-cmp-before",
    src: outcome.before.get(photo.fileId) ?? photo.resultUrl,
    alt: "Before",
    draggable: false,
  });
  const line = el("div", { class: "enh-cmp-line" }, [el("div", { class: "enh-cmp-knob" }, ["‹ ›"])]);
  const range = el("input", {
    class: "enh-cmp-range",
    type: "range",
    min: "0",
    max: "100",
    step: "1",
    "aria-label": "Before and after divider",
  });
  const frame = el("div", { class: "enh-cmp" }, [
    after,
    before,
    line,
    el("span", { class: "enh-cmp-label left" }, ["Before"]),
    el("span", { class: ai ? "enh-cmp-label right ai" : "enh-cmp-label right" }, [resultTag(ai)]),
    range,
  ]);
  // The frame takes the copy's own shape once its picture is known.
  after.addEventListener("load", () => {
    if (after.naturalWidth > 0 && after.naturalHeight > 0) frame.style.setProperty("--shape", String(after.naturalWidth / after.naturalHeight));
  });

  let moved = false;
  const place = (p: number): void => {
    before.style.clipPath = `inset(0 ${100 - p}% 0 0)`;
    line.style.left = `${p}%`;
    if (range.value !== String(Math.round(p))) range.value = String(Math.round(p));
  };
  range.addEventListener("input", () => {
    moved = true;
    place(Number(range.value));
  });

  const go = (to: number): void => compareView(dialog, outcome, to, back);
  const scope = dialog.show("results", back, () => [
    el("div", { class: "enh-caption" }, [el("b", null, [photo.name]), " · ", `${formatCount(position + 1)} of ${formatCount(results.length)}`]),
    frame,
    el("p", { class: "enh-note" }, [compareNote(ai)]),
    el("div", { class: "enh-actions" }, [
      el("button", { class: "btn", type: "button", onclick: back }, ["All Results"]),
      el("div", { class: "grow" }),
      el("button", { class: "btn btn-icon", type: "button", "aria-label": "Previous photo", disabled: position === 0, onclick: () => go(position - 1) }, [
        icon("back"),
      ]),
      el(
        "button",
        { class: "btn btn-icon flip", type: "button", "aria-label": "Next photo", disabled: position === results.length - 1, onclick: () => go(position + 1) },
        [icon("back")],
      ),
      el(
        "button",
        { class: "btn btn-primary", type: "button", disabled: photo.path === null, onclick: () => photo.path !== null && reveal(photo.path) },
        [words.reveal],
      ),
    ]),
  ]);
  range.focus();

  if (reducedMotion()) {
    place(SWEEP_TO);
    return;
  }
  // The divider sweeps in from the right once, so the two sides show what the view is for.
  place(SWEEP_FROM);
  const start = performance.now();
  const step = (): void => {
    if (moved) return;
    const c = Math.min(1, (performance.now() - start) / SWEEP_MS);
    place(SWEEP_FROM + (SWEEP_TO - SWEEP_FROM) * (1 - (1 - c) ** 3));
    if (c < 1) scope.frame(step);
  };
  scope.frame(step);
}
