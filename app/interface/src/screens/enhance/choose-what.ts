// "What to do" in the choosing view: one row per operation, and under enlarging its size and
// strength.
import type { EnhanceOp } from "../../api";
import { el, setText } from "../../dom";
import { words } from "../../frame";
import {
  hintOf,
  NOT_AVAILABLE_TAG,
  opChoices,
  SCALES,
  STRENGTHS,
  type Choices,
  type Labelled,
} from "./enhance-choices";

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

export const choiceClass = (off: boolean): string => (off ? "enh-choice off" : "enh-choice");

export interface WhatToDo {
  readonly element: HTMLElement;
  // Size and strength, shown only while enlarging is ticked.
  readonly sub: HTMLElement;
  // The size's example line, filled in by the view.
  readonly sizeText: HTMLElement;
}

// `changed` is told when a choice changes what is made or how long it takes.
export function whatToDo(choices: Choices, off: ReadonlySet<EnhanceOp>, changed: () => void): WhatToDo {
  // Its example line arrives with the first photo's size; its room is kept from the start, so
  // nothing under the pointer moves when it does.
  const sizeText = el("p", { class: "enh-sub-note enh-size-note" });
  const strengthText = el("p", { class: "enh-sub-note" });
  const scales = segmented("Size", SCALES, () => choices.scale, (value) => {
    choices.scale = value;
    scales.refresh();
    changed();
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

  const rows: HTMLElement[] = [];
  for (const choice of opChoices(words.thisLower)) {
    const disabled = off.has(choice.op);
    const input: HTMLInputElement = el("input", {
      type: "checkbox",
      checked: choices.ops.has(choice.op),
      disabled,
      onchange: () => {
        if (input.checked) choices.ops.add(choice.op);
        else choices.ops.delete(choice.op);
        changed();
      },
    });
    const tag = disabled && choice.op === "restore" ? el("span", { class: "enh-tag" }, [NOT_AVAILABLE_TAG]) : null;
    rows.push(
      el("label", { class: choiceClass(disabled) }, [
        input,
        el("span", { class: "enh-choice-text" }, [el("b", null, [choice.title, tag]), el("span", null, [choice.note])]),
      ]),
    );
    if (choice.op === "upscale") rows.push(sub);
  }

  const element = el("div", { class: "enh-group", role: "group", "aria-label": "What to do" }, [
    el("div", { class: "enh-label" }, ["What to do"]),
    ...rows,
  ]);
  return { element, sub, sizeText };
}
