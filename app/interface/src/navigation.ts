// The screen switch: one screen on show at a time, built by its builder and disposed when the
// next one comes, with the new screen sliding in from the side it lies on in the steps.
import { api } from "./api";
import { el } from "./dom";
import { easeOut, reducedMotion } from "./motion";
import { isRunning, type ScanRecord } from "./records";
import { dropScan, setScreen, state, type ScreenKey } from "./state";

const ORDER: readonly ScreenKey[] = ["source", "scan", "results", "recover", "done"];

export type ScreenBuilder = (host: HTMLElement) => () => void;
const builders = new Map<ScreenKey, ScreenBuilder>();

export function registerScreen(key: ScreenKey, builder: ScreenBuilder): void {
  builders.set(key, builder);
}

let current: { element: HTMLElement; dispose: () => void } | null = null;

function appRoot(): HTMLElement {
  const root = document.getElementById("app");
  if (root === null) throw new Error("the page has no #app element");
  return root;
}

export function showScreen(key: ScreenKey): void {
  const builder = builders.get(key);
  if (builder === undefined) return;
  const back = ORDER.indexOf(key) < ORDER.indexOf(state.screen);
  const previous = current;
  current = null;
  previous?.dispose();
  const root = appRoot();
  for (const child of [...root.children]) if (child !== previous?.element) child.remove();

  const element = el("div", { class: "screen" });
  root.appendChild(element);
  setScreen(key);
  current = { element, dispose: builder(element) };

  if (previous === null) return;
  previous.element.inert = true;
  if (reducedMotion()) {
    previous.element.remove();
    return;
  }
  slideIn(element, previous.element, back);
}

function slideIn(element: HTMLElement, old: HTMLElement, back: boolean): void {
  const fade = element.animate([{ opacity: 0 }, { opacity: 1 }], { duration: 220, easing: "ease-out" });
  const removeOld = (): void => old.remove();
  fade.finished.then(removeOld, removeOld);
  setTimeout(removeOld, 500);
  const from = back ? -18 : 18;
  for (const part of element.querySelectorAll(".panel, .sheet, .done-card, .done-foot, .side-group, .topbar > *")) {
    part.animate([{ transform: `translateX(${from}px)` }, { transform: "none" }], { duration: 380, easing: easeOut });
  }
}

// The scan a screen is built for. Without one the drives come back instead, once the screen
// being built is in place.
export function scanOnShow(): ScanRecord | null {
  const scan = state.scan;
  if (scan === null) queueMicrotask(() => showScreen("source"));
  return scan;
}

export function goToSource(): void {
  if (state.screen !== "source") showScreen("source");
}

export function goBack(): void {
  if (state.screen === "source") return;
  if (state.screen === "scan") {
    goToSource();
    return;
  }
  if (state.scan === null) return;
  showScreen(state.screen === "results" ? "scan" : "results");
}

export function scanAnotherDrive(): void {
  const scan = state.scan;
  if (scan !== null && isRunning(scan)) api.stopScan(scan.id).catch(() => {});
  dropScan();
  showScreen("source");
}
