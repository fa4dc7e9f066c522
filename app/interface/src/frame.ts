// The frame every screen shares: the platform and its words, the window's drag regions and
// lights, the sidebar's back button and read-only note, and the step bar.
import { el } from "./dom";
import { icon } from "./icons";
import { goToSource, showScreen } from "./navigation";
import { detectPlatform, wordsFor } from "./platform";
import { state } from "./state";

export const platform = detectPlatform(window.location.search, navigator.userAgent);
export const words = wordsFor(platform);

const DRAG = "data-drag-region";

export function windowLights(): HTMLElement {
  return el("div", { class: "window-lights", [DRAG]: true, "aria-hidden": "true" });
}

export function panelHeader(children: (Node | string)[]): HTMLElement {
  return el("header", { class: "panel-header", [DRAG]: true }, children);
}

export function sideBackButton(): HTMLElement {
  return el("button", { class: "side-item side-back", type: "button", onclick: goToSource }, [
    icon("back", { size: 14, stroke: 1.8 }),
    el("span", null, ["All drives"]),
  ]);
}

export function readOnlyNote(): HTMLElement {
  return el("div", { class: "side-note read-only" }, [
    icon("lock", { size: 14, class: "muted" }),
    el("span", null, [
      "Read-only. Tessarin never writes to the drive it scans, and nothing on it is sent to our servers.",
    ]),
  ]);
}

const STEPS = ["Source", "Scan", "Review", "Recover"] as const;

function stepTarget(step: number): (() => void) | null {
  const scan = state.scan;
  if (step === 1) return goToSource;
  if (step === 2 && scan !== null) return () => showScreen("scan");
  if (step === 3 && scan !== null && scan.files.size > 0) return () => showScreen("results");
  return null;
}

export function stepBar(currentStep: number): HTMLElement {
  const items: HTMLElement[] = [];
  STEPS.forEach((name, i) => {
    const step = i + 1;
    if (i > 0) items.push(el("li", { class: "step-sep", "aria-hidden": "true" }));
    if (step === currentStep) {
      items.push(
        el("li", { class: "step current", "aria-current": "step" }, [
          el("span", { class: "step-dot" }, [String(step)]),
          name,
        ]),
      );
      return;
    }
    const go = stepTarget(step);
    const title = step === 1 ? "Back to the list of drives" : `Back to ${name}`;
    items.push(
      el("li", { class: "step" }, [
        go === null
          ? name
          : el("button", { class: "step-link", type: "button", title, "data-focus": `step:${name}`, onclick: go }, [name]),
      ]),
    );
  });
  return el("ol", { class: "steps", "aria-label": "Progress" }, items);
}
