// The six boxes of the sign-in code: typing moves along, pasting a whole code fills them all, and
// a full code goes off on its own.
import { CODE_DIGITS, digitsOf, fillDigits } from "./account-view";
import { el } from "../../dom";

export interface CodeBoxes {
  element: HTMLElement;
  value(): string;
}

export function codeBoxes(disabled: boolean, invalid: boolean, onComplete: (code: string) => void): CodeBoxes {
  const boxes: HTMLInputElement[] = [];
  const value = (): string => boxes.map((box) => box.value).join("");

  const fill = (from: number, digits: string): void => {
    const filled = fillDigits(
      boxes.map((box) => box.value),
      from,
      digits,
    );
    filled.boxes.forEach((text, i) => {
      const box = boxes[i];
      if (box !== undefined) box.value = text;
    });
    const focus = boxes[filled.focus];
    focus?.focus();
    focus?.select();
    const code = value();
    if (code.length === CODE_DIGITS) onComplete(code);
  };

  const onKey = (k: number, e: KeyboardEvent): void => {
    const box = boxes[k];
    const previous = boxes[k - 1];
    const next = boxes[k + 1];
    if (e.key === "Backspace" && box?.value === "" && previous !== undefined) {
      previous.value = "";
      previous.focus();
    } else if (e.key === "ArrowLeft" && previous !== undefined) previous.focus();
    else if (e.key === "ArrowRight" && next !== undefined) next.focus();
    else return;
    e.preventDefault();
  };

  for (let k = 0; k < CODE_DIGITS; k++) {
    const box = el("input", {
      class: "code-box",
      type: "text",
      inputmode: "numeric",
      maxlength: "1",
      id: k === 0 ? "acct-code" : null,
      autocomplete: k === 0 ? "one-time-code" : "off",
      "aria-label": `Digit ${k + 1} of ${CODE_DIGITS}`,
      "aria-describedby": "acct-code-help",
      "aria-invalid": invalid ? "true" : null,
      disabled,
      oninput: () => {
        const digits = digitsOf(box.value);
        box.value = "";
        if (digits !== "") fill(k, digits.slice(0, CODE_DIGITS - k));
      },
      onkeydown: (e: KeyboardEvent) => onKey(k, e),
      onpaste: (e: ClipboardEvent) => {
        const digits = digitsOf(e.clipboardData?.getData("text") ?? "").slice(0, CODE_DIGITS);
        if (digits === "") return;
        e.preventDefault();
        for (const each of boxes) each.value = "";
        fill(0, digits);
      },
      onfocus: () => box.select(),
    });
    boxes.push(box);
  }
  return {
    element: el("div", { class: "code-boxes", role: "group", "aria-label": "Code from the email" }, boxes),
    value,
  };
}
