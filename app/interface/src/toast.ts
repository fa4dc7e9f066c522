// One status message at a time; a new one replaces the old at once.
import { el } from "./dom";

let timer: ReturnType<typeof setTimeout> | null = null;

export function toast(text: string): void {
  for (const old of document.querySelectorAll(".toast")) old.remove();
  if (timer !== null) clearTimeout(timer);
  const node = el("div", { class: "toast", role: "status" }, [text]);
  document.body.appendChild(node);
  timer = setTimeout(() => {
    timer = null;
    node.classList.add("leaving");
    node.addEventListener("animationend", () => node.remove(), { once: true });
    // Without an animation to end (a style not loaded yet), the toast still goes.
    setTimeout(() => node.remove(), 400);
  }, 3600);
}
