// The first view: which photos, where the copies go, what to do to them, and about how long it
// will take.
import { api, openDialog, type EnhanceOp } from "../../api";
import { el, setText } from "../../dom";
import {
  canEnhance,
  chosenPhotos,
  disabledOps,
  estimateText,
  firstChoices,
  hintOf,
  leftOutNote,
  NOT_AVAILABLE_TAG,
  opChoices,
  opsInEffect,
  photoCount,
  primaryText,
  SCALES,
  settingsOf,
  sizeNote,
  STRENGTHS,
  type Labelled,
  type Which,
} from "./enhance-choices";
import { previewImage } from "../../files";
import { formatCount } from "../../format";
import { words } from "../../frame";
import { easeOut, reducedMotion } from "../../motion";
import type { FoundFile } from "../../records";
import type { Scope } from "../../scope";
import { toast } from "../../toast";
import type { Dialog } from "./sheet";
import { startJob } from "./working";

const MOSAIC_CELLS = 7;
// Radio groups are named per dialog, so a closing dialog's inputs never join the next one's.
let dialogs = 0;

interface Segmented {
  element: HTMLElement;
  refresh(): void;
}

function segmented<T>(label: string, table: readonly Labelled<T>[], current: () => T, pick: (value: T) => void): Segmented {
  const buttons = table.map((choice) =>
    el("button", { type: "button", role: "radio", onclick: () => pick(choice.value) }, [choice.label]),
  );
  const refresh = (): void => {
    buttons.forEach((button, i) => {
      const on = table[i]?.value === current();
      button.classList.toggle("on", on);
      button.setAttribute("aria-checked", String(on));
    });
  };
  refresh();
  return { element: el("div", { class: "enh-seg", role: "radiogroup", "aria-label": label }, buttons), refresh };
}

const choiceClass = (off: boolean): string => (off ? "enh-choice off" : "enh-choice");

export function chooseView(dialog: Dialog): void {
  const { request, status } = dialog;
  // Photos the enhancement cannot read are left out of every choice and named instead.
  const photos = request.photos.filter(canEnhance);
  const leftOut = leftOutNote(request.photos.filter((p) => !canEnhance(p)));
  const choices = firstChoices(photos, status);
  const off = disabledOps(photos, status);
  const group = `enh-${++dialogs}`;
  let scope: Scope | null = null;
  // Only the newest size note may land: a slow preview must not undo a later choice.
  let noteRenewal = 0;

  const chosen = (): FoundFile[] => chosenPhotos(photos, choices.which);

  const mosaic = el("div", { class: "enh-mosaic", "aria-hidden": "true" });

  function whichChoice(value: Which, title: string): HTMLElement {
    const count = chosenPhotos(photos, value).length;
    const input = el("input", {
      type: "radio",
      name: `${group}-which`,
      checked: choices.which === value,
      disabled: count === 0,
      onchange: () => {
        choices.which = value;
        renew(true);
      },
    });
    return el("label", { class: choiceClass(count === 0) }, [
      input,
      el("span", { class: "enh-choice-text" }, [el("b", null, [title]), el("span", null, [photoCount(count)])]),
    ]);
  }

  const nextTo = el("input", {
    type: "radio",
    name: `${group}-where`,
    checked: true,
    onchange: () => {
      choices.folder = null;
      showWhere();
    },
  });
  const inFolder = el("input", {
    type: "radio",
    name: `${group}-where`,
    onchange: () => {
      if (choices.folder === null) pickFolder();
    },
  });
  const folderText = el("span", null, ["Choose a folder…"]);

  function showWhere(): void {
    nextTo.checked = choices.folder === null;
    inFolder.checked = choices.folder !== null;
    setText(folderText, choices.folder?.display ?? "Choose a folder…");
  }

  function pickFolder(): void {
    const options = {
      title: "Save enhanced photos to",
      directory: true,
      multiple: false,
      canCreateDirectories: true,
      defaultPath: choices.folder?.path ?? request.dest,
    };
    scope?.when(
      openDialog(options),
      (path) => {
        if (typeof path === "string" && path !== "") {
          const folder = { path, display: path };
          choices.folder = folder;
          scope?.when(api.describeFolder(path), (info) => {
            if (choices.folder !== folder || typeof info?.display !== "string") return;
            folder.display = info.display;
            showWhere();
          });
        }
        showWhere();
      },
      (error) => {
        toast(error);
        showWhere();
      },
    );
  }

  // Its example line arrives with the first photo's size; its room is kept from the start, so
  // nothing under the pointer moves when it does.
  const sizeText = el("p", { class: "enh-sub-note enh-size-note" });
  const strengthText = el("p", { class: "enh-sub-note" });
  const scales = segmented("Size", SCALES, () => choices.scale, (value) => {
    choices.scale = value;
    scales.refresh();
    renew(false);
  });
  const strengths = segmented("Strength", STRENGTHS, () => choices.strength, (value) => {
    choices.strength = value;
    strengths.refresh();
    setText(strengthText, hintOf(STRENGTHS, value));
  });
  setText(strengthText, hintOf(STRENGTHS, choices.strength));
  const sub = el("div", { class: "enh-sub" }, [
    el("div", { class: "enh-sub-row" }, [el("span", { class: "enh-sub-label" }, ["Size"]), scales.element]),
    sizeText,
    el("div", { class: "enh-sub-row" }, [el("span", { class: "enh-sub-label" }, ["Strength"]), strengths.element]),
    strengthText,
  ]);

  const opRows: HTMLElement[] = [];
  for (const choice of opChoices(words.thisLower)) {
    const disabled = off.has(choice.op);
    const input: HTMLInputElement = el("input", {
      type: "checkbox",
      checked: choices.ops.has(choice.op),
      disabled,
      onchange: () => toggleOp(choice.op, input.checked),
    });
    const tag = disabled && choice.op === "restore" ? el("span", { class: "enh-tag" }, [NOT_AVAILABLE_TAG]) : null;
    opRows.push(
      el("label", { class: choiceClass(disabled) }, [
        input,
        el("span", { class: "enh-choice-text" }, [el("b", null, [choice.title, tag]), el("span", null, [choice.note])]),
      ]),
    );
    if (choice.op === "upscale") opRows.push(sub);
  }

  function toggleOp(op: EnhanceOp, on: boolean): void {
    if (on) choices.ops.add(op);
    else choices.ops.delete(op);
    renew(false);
  }

  const estimate = el("p", { class: "enh-estimate" });
  const primary = el("button", { class: "btn btn-primary", type: "button", onclick: start });

  function start(): void {
    const list = chosen();
    if (list.length === 0 || opsInEffect(choices.ops, list).length === 0) return;
    startJob(dialog, list, settingsOf(choices), choices.folder === null ? null : { ...choices.folder });
  }

  function fillMosaic(list: FoundFile[], into: Scope): void {
    const cells = list.slice(0, MOSAIC_CELLS).map((photo) => {
      const image = el("img", { alt: "", draggable: false });
      into.when(dialog.thumbs.get(photo.id), (reply) => {
        const url = previewImage(reply);
        if (url !== null) image.src = url;
      });
      return el("div", { class: photo.condition === "damaged" ? "enh-mosaic-item damaged" : "enh-mosaic-item" }, [image]);
    });
    if (list.length > MOSAIC_CELLS) {
      cells.push(el("div", { class: "enh-mosaic-item more" }, [`+${formatCount(list.length - MOSAIC_CELLS)}`]));
    }
    mosaic.replaceChildren(...cells);
    if (reducedMotion()) return;
    cells.forEach((cell, i) => {
      cell.animate(
        [
          { opacity: 0, transform: "scale(0.92)" },
          { opacity: 1, transform: "none" },
        ],
        { duration: 260, easing: easeOut, delay: i * 30, fill: "backwards" },
      );
    });
  }

  function renewSizeNote(list: FoundFile[], into: Scope): void {
    const mine = ++noteRenewal;
    const hint = hintOf(SCALES, choices.scale);
    const scale = choices.scale;
    setText(sizeText, hint);
    const first = list[0];
    if (first === undefined) return;
    into.when(dialog.thumbs.get(first.id), (reply) => {
      const w = reply?.width;
      const h = reply?.height;
      if (mine !== noteRenewal || typeof w !== "number" || typeof h !== "number" || !(w > 0) || !(h > 0)) return;
      setText(sizeText, sizeNote(hint, first.name, w, h, scale));
    });
  }

  function renew(photosChanged: boolean): void {
    if (scope === null) return;
    const list = chosen();
    const effect = opsInEffect(choices.ops, list);
    setText(primary, primaryText(list.length));
    primary.disabled = list.length === 0 || effect.length === 0;
    setText(estimate, estimateText(list.length, effect, choices.scale, words.thisLower));
    sub.hidden = !choices.ops.has("upscale");
    renewSizeNote(list, scope);
    if (photosChanged) fillMosaic(list, scope);
  }

  const damagedOffered = chosenPhotos(photos, "damaged").length > 0;
  // The choices scroll; the estimate and the buttons stay below them, in view at every window
  // size.
  scope = dialog.show("choose", () => dialog.close(), () => [
    el("div", { class: "enh-body" }, [
      el("h2", { class: "modal-title" }, ["Enhance photos"]),
      el("p", { class: "lede" }, ["Enhanced copies are saved as new files. Your recovered photos are not changed."]),
      mosaic,
      el("div", { class: "enh-columns" }, [
        el("div", { class: "enh-col" }, [
          el("div", { class: "enh-group", role: "radiogroup", "aria-label": "Which photos" }, [
            el("div", { class: "enh-label" }, ["Which photos"]),
            damagedOffered ? whichChoice("damaged", "Partly damaged photos") : null,
            whichChoice("all", "All recovered photos"),
            leftOut !== "" ? el("p", { class: "enh-note" }, [leftOut]) : null,
          ]),
          el("div", { class: "enh-group", role: "radiogroup", "aria-label": "Save to" }, [
            el("div", { class: "enh-label" }, ["Save to"]),
            el("label", { class: "enh-choice" }, [
              nextTo,
              el("span", { class: "enh-choice-text" }, [
                el("b", null, ["Next to the originals"]),
                el("span", null, ["Named “photo (enhanced).jpg”, in the same folders."]),
              ]),
            ]),
            el("label", { class: "enh-choice" }, [
              inFolder,
              el("span", { class: "enh-choice-text" }, [
                el("b", null, ["In a folder you choose"]),
                el("span", { class: "enh-folder" }, [
                  folderText,
                  el("button", { class: "link-btn", type: "button", onclick: pickFolder }, ["Change"]),
                ]),
              ]),
            ]),
          ]),
        ]),
        el("div", { class: "enh-col" }, [
          el("div", { class: "enh-group", role: "group", "aria-label": "What to do" }, [
            el("div", { class: "enh-label" }, ["What to do"]),
            ...opRows,
          ]),
        ]),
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
