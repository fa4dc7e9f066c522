// The window behaves like an application, not a browser page: the browser's own keys, zoom,
// menu and drops are blocked, and the platform's "back" key goes back a step.
import { isEditableTarget } from "./dom";
import { platform } from "./frame";
import { goBack } from "./navigation";
import { modKeyHeld } from "./platform";

const ALWAYS = new Set(["f5", "f3", "f7", "f12", "browserback", "browserforward"]);
const WITH_MOD = new Set(["r", "p", "u", "s", "j", "g", "+", "=", "-", "_", "0"]);
const WITH_MOD_SHIFT = new Set(["i", "j", "c", "delete"]);

function blockBrowserKeys(e: KeyboardEvent): void {
  const key = e.key.toLowerCase();
  if (ALWAYS.has(key)) {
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
  } else if (WITH_MOD.has(key) || (e.shiftKey && WITH_MOD_SHIFT.has(key))) e.preventDefault();
}

function backKey(e: KeyboardEvent): void {
  const t = e.target;
  if (t instanceof Element && (isEditableTarget(t) || t.closest("select") !== null)) return;
  if (document.querySelector(".modal-backdrop, .viewer") !== null) return;
  const back = platform === "mac" ? e.metaKey && e.key === "[" && !e.shiftKey : e.altKey && e.key === "ArrowLeft";
  if (back) {
    e.preventDefault();
    goBack();
  }
}

export function installBlockers(): void {
  document.addEventListener("keydown", blockBrowserKeys, { capture: true });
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
  document.addEventListener("keydown", backKey);
}
