// The first view: which photos, where the copies go, what to do to them, and about how long it
// will take.
import { el, setText } from "../../dom";
import { words } from "../../frame";
import type { FoundFile } from "../../records";
import type { Scope } from "../../scope";
import { saveToGroup } from "./choose-where";
import { choiceClass, whatToDo } from "./choose-what";
import {
  canEnhance,
  chosenPhotos,
  disabledOps,
  estimateText,
  firstChoices,
  hintOf,
  leftOutNote,
  opsInEffect,
  photoCount,
  primaryText,
  SCALES,
  settingsOf,
  sizeNote,
  type Choices,
  type Which,
} from "./enhance-choices";
import { fillMosaic } from "./mosaic";
import type { Dialog } from "./sheet";
import { startJob } from "./working";

// Radio groups are named per dialog, so a closing dialog's inputs never join the next one's.
let dialogs = 0;

// `leftOut` names the photos the enhancement cannot read, or is empty.
function whichGroup(
  photos: FoundFile[],
  leftOut: string,
  choices: Choices,
  group: string,
  changed: () => void,
): HTMLElement {
  const choice = (value: Which, title: string): HTMLElement => {
    const count = chosenPhotos(photos, value).length;
    const input = el("input", {
      type: "radio",
      name: `${group}-which`,
      checked: choices.which === value,
      disabled: count === 0,
      onchange: () => {
        choices.which = value;
        changed();
      },
    });
    return el("label", { class: choiceClass(count === 0) }, [
      input,
      el("span", { class: "enh-choice-text" }, [el("b", null, [title]), el("span", null, [photoCount(count)])]),
    ]);
  };
  return el("div", { class: "enh-group", role: "radiogroup", "aria-label": "Which photos" }, [
    el("div", { class: "enh-label" }, ["Which photos"]),
    chosenPhotos(photos, "damaged").length > 0 ? choice("damaged", "Partly damaged photos") : null,
    choice("all", "All recovered photos"),
    leftOut !== "" ? el("p", { class: "enh-note" }, [leftOut]) : null,
  ]);
}

export function chooseView(dialog: Dialog): void {
  const { request, status } = dialog;
  // Photos the enhancement cannot read are left out of every choice and named instead.
  const photos = request.photos.filter(canEnhance);
  const leftOut = leftOutNote(request.photos.filter((p) => !canEnhance(p)));
  const choices = firstChoices(photos, status);
  const group = `enh-${++dialogs}`;
  let scope: Scope | null = null;
  // Only the newest size note may land: a slow preview must not undo a later choice.
  let noteRenewal = 0;

  const chosen = (): FoundFile[] => chosenPhotos(photos, choices.which);
  const mosaic = el("div", { class: "enh-mosaic", "aria-hidden": "true" });
  const which = whichGroup(photos, leftOut, choices, group, () => renew(true));
  const where = saveToGroup(choices, request.dest, group, () => scope);
  const what = whatToDo(choices, disabledOps(photos, status), () => renew(false));
  const estimate = el("p", { class: "enh-estimate" });
  const primary = el("button", { class: "btn btn-primary", type: "button", onclick: start });

  function start(): void {
    const list = chosen();
    if (list.length === 0 || opsInEffect(choices.ops, list).length === 0) return;
    startJob(dialog, list, settingsOf(choices), choices.folder === null ? null : { ...choices.folder });
  }

  function renewSizeNote(list: FoundFile[], into: Scope): void {
    const mine = ++noteRenewal;
    const hint = hintOf(SCALES, choices.scale);
    const scale = choices.scale;
    setText(what.sizeText, hint);
    const first = list[0];
    if (first === undefined) return;
    into.when(dialog.thumbs.get(first.id), (reply) => {
      const w = reply?.width;
      const h = reply?.height;
      if (mine !== noteRenewal || typeof w !== "number" || typeof h !== "number" || !(w > 0) || !(h > 0)) return;
      setText(what.sizeText, sizeNote(hint, first.name, w, h, scale));
    });
  }

  function renew(photosChanged: boolean): void {
    if (scope === null) return;
    const list = chosen();
    const effect = opsInEffect(choices.ops, list);
    setText(primary, primaryText(list.length));
    primary.disabled = list.length === 0 || effect.length === 0;
    setText(estimate, estimateText(list.length, effect, choices.scale, words.thisLower));
    what.sub.hidden = !choices.ops.has("upscale");
    renewSizeNote(list, scope);
    if (photosChanged) fillMosaic(mosaic, list, dialog.thumbs, scope);
  }

  // The choices scroll; the estimate and the buttons stay below them, in view at every window
  // size.
  scope = dialog.show("choose", () => dialog.close(), () => [
    el("div", { class: "enh-body" }, [
      el("h2", { class: "modal-title" }, ["Enhance photos"]),
      el("p", { class: "lede" }, ["Enhanced copies are saved as new files. Your recovered photos are not changed."]),
      mosaic,
      el("div", { class: "enh-columns" }, [
        el("div", { class: "enh-col" }, [which, where]),
        el("div", { class: "enh-col" }, [what.element]),
      ]),
    ]),
    el("div", { class: "enh-foot" }, [
      estimate,
      el("div", { class: "enh-actions" }, [
        el("button", { class: "btn", type: "button", onclick: () => dialog.close() }, ["Cancel"]),
        primary,
      ]),
    ]),
  ]);
  renew(true);
}
