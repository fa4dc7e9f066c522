// The figures of the done card: each starts at nothing and counts up once the card has settled.
import { el } from "../../dom";
import { figures } from "./done-view";
import { countUp, reducedMotion } from "../../motion";
import type { RecoveryResult } from "../../records";
import type { Scope } from "../../scope";

const COUNT_AFTER_MS = 350;
const COUNT_FOR_MS = 900;

export function figureCards(scope: Scope, result: RecoveryResult): HTMLElement[] {
  return figures(result).map((figure) => {
    const value = el("div", { class: "v num" }, [figure.format(0)]);
    // Without motion there is nothing to wait for: the figure stands at once.
    if (reducedMotion()) countUp(value, figure.value, figure.format, COUNT_FOR_MS);
    else scope.timeout(() => countUp(value, figure.value, figure.format, COUNT_FOR_MS), COUNT_AFTER_MS);
    return el("div", { class: "stat", "data-key": figure.key }, [value, el("div", { class: "k" }, [figure.label])]);
  });
}
