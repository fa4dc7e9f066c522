// The frame every screen shares: the state record, the screen switch, starting scans, the
// routing of scan events, the step bar and sidebar pieces, and the keys the window blocks.
import { api, bridge, type AccountStatus } from "./api";
import { el, isEditableTarget } from "./dom";
import { icon } from "./icons";
import { easeOut, reducedMotion } from "./motion";
import { detectPlatform, modKeyHeld, wordsFor } from "./platform";
import {
  applyChecked,
  applyFound,
  applyProgress,
  isRunning,
  newReview,
  newScanRecord,
  ScanRouter,
  scanName,
  type ScanChecked,
  type ScanFound,
  type ScanProgress,
  type ScanRecord,
  type ScanTarget,
  type SourceInfo,
  type ReviewRecord,
  type RecoveryResult,
} from "./records";
import { scheduleRedraw } from "./redraw";
import type { FilterKey } from "./sources";
import { toast } from "./toast";

export const platform = detectPlatform(window.location.search, navigator.userAgent);
export const words = wordsFor(platform);

export type ScreenKey = "source" | "scan" | "results" | "recover" | "done";
const ORDER: readonly ScreenKey[] = ["source", "scan", "results", "recover", "done"];

export interface State {
  screen: ScreenKey;
  sources: SourceInfo[];
  sourceFilter: FilterKey;
  selectedSource: string | null;
  scan: ScanRecord | null;
  review: ReviewRecord;
  recovery: RecoveryResult | null;
  destination: string | null;
  account: AccountStatus | null;
}

export const state: State = {
  screen: "source",
  sources: [],
  sourceFilter: "all",
  selectedSource: null,
  scan: null,
  review: newReview(),
  recovery: null,
  destination: null,
  account: null,
};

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
  state.screen = key;
  current = { element, dispose: builder(element) };

  if (previous === null) return;
  previous.element.inert = true;
  if (reducedMotion()) {
    previous.element.remove();
    return;
  }
  const old = previous.element;
  const fade = element.animate([{ opacity: 0 }, { opacity: 1 }], { duration: 220, easing: "ease-out" });
  const removeOld = (): void => old.remove();
  fade.finished.then(removeOld, removeOld);
  setTimeout(removeOld, 500);
  const from = back ? -18 : 18;
  for (const part of element.querySelectorAll(".panel, .sheet, .done-card, .done-foot, .side-group, .topbar > *")) {
    part.animate([{ transform: `translateX(${from}px)` }, { transform: "none" }], { duration: 380, easing: easeOut });
  }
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
  state.scan = null;
  showScreen("source");
}

const router = new ScanRouter(() => state.scan?.id ?? null);
let starting = false;

// One start at a time: a double click, a repeated Enter or a second button press while the
// first start is on its way must not open a second scan of the same card.
export async function beginScan(target: ScanTarget, source: SourceInfo | null, folder: string | null = null): Promise<void> {
  if (starting) return;
  starting = true;
  try {
    const running = state.scan;
    if (running !== null && isRunning(running)) await api.stopScan(running.id).catch(() => {});
    let id: number;
    try {
      id = await api.startScan(target);
    } catch (error) {
      toast(String(error));
      return;
    }
    state.scan = newScanRecord(id, scanName(target), source, target.type === "image");
    state.review = newReview();
    if (folder !== null) state.review.folder = folder;
    state.recovery = null;
    state.destination = null;
    router.release();
    showScreen("scan");
  } finally {
    starting = false;
  }
}

function routed<T extends { scan_id: number }>(apply: (scan: ScanRecord, payload: T) => void) {
  return (event: { payload: T }): void => {
    const payload = event.payload;
    if (payload === null || typeof payload !== "object" || typeof payload.scan_id !== "number") return;
    router.route(payload.scan_id, () => {
      if (state.scan === null) return;
      apply(state.scan, payload);
      scheduleRedraw();
    });
  };
}

export async function listenToScans(): Promise<void> {
  await bridge.listen<ScanProgress>(
    "scan-progress",
    routed<ScanProgress>((scan, p) => {
      applyProgress(scan, p);
      if (p.phase === "stopped" && scan.files.size > 0 && state.screen === "scan") showScreen("results");
    }),
  );
  await bridge.listen<ScanFound>("scan-found", routed<ScanFound>(applyFound));
  await bridge.listen<ScanChecked>("scan-checked", routed<ScanChecked>(applyChecked));
}

// Shared pieces.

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
        go === null ? name : el("button", { class: "step-link", type: "button", title, onclick: go }, [name]),
      ]),
    );
  });
  return el("ol", { class: "steps", "aria-label": "Progress" }, items);
}

// The window behaves like an application, not a browser page.
export function installBlockers(): void {
  const always = new Set(["f5", "f3", "f7", "f12", "browserback", "browserforward"]);
  const withMod = new Set(["r", "p", "u", "s", "j", "g", "+", "=", "-", "_", "0"]);
  const withModShift = new Set(["i", "j", "c", "delete"]);
  document.addEventListener(
    "keydown",
    (e) => {
      const key = e.key.toLowerCase();
      if (always.has(key)) {
        e.preventDefault();
        return;
      }
      if (e.altKey && (key === "arrowleft" || key === "arrowright") && !isEditableTarget(e.target)) {
        e.preventDefault();
        return;
      }
      if (!modKeyHeld(platform, e)) return;
      if (key === "f" && !e.shiftKey) {
        e.preventDefault();
        document.querySelector<HTMLInputElement>(".search input")?.focus();
      } else if (withMod.has(key) || (e.shiftKey && withModShift.has(key))) e.preventDefault();
    },
    { capture: true },
  );
  window.addEventListener(
    "wheel",
    (e) => {
      if (e.ctrlKey) e.preventDefault();
    },
    { passive: false },
  );
  document.addEventListener("contextmenu", (e) => {
    const selected = window.getSelection()?.toString() ?? "";
    if (!isEditableTarget(e.target) && selected === "") e.preventDefault();
  });
  document.addEventListener("dragstart", (e) => {
    const t = e.target;
    if (t instanceof HTMLImageElement || t instanceof HTMLAnchorElement || t instanceof SVGElement) e.preventDefault();
  });
  window.addEventListener("dragover", (e) => e.preventDefault());
  window.addEventListener("drop", (e) => e.preventDefault());

  document.addEventListener("keydown", (e) => {
    const t = e.target;
    if (t instanceof Element && (isEditableTarget(t) || t.closest("select") !== null)) return;
    if (document.querySelector(".modal-backdrop, .viewer") !== null) return;
    const back =
      platform === "mac"
        ? e.metaKey && e.key === "[" && !e.shiftKey
        : e.altKey && e.key === "ArrowLeft";
    if (back) {
      e.preventDefault();
      goBack();
    }
  });
}
