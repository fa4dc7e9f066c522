// The one element factory and its small companions. Text from the backend always becomes a
// text node here, never markup.
import { keepingFocus } from "./focus";

export type Child = Node | string | number | null | undefined | false;
export type Attrs = Record<string, unknown>;

export function el<K extends keyof HTMLElementTagNameMap>(
  tag: K,
  attrs: Attrs | null = null,
  children: (Child | Child[])[] = [],
): HTMLElementTagNameMap[K] {
  const node = document.createElement(tag);
  for (const [name, value] of Object.entries(attrs ?? {})) {
    if (value === null || value === undefined || value === false) continue;
    if (name === "class") node.className = String(value);
    else if (name === "style" && typeof value === "object") Object.assign(node.style, value);
    else if (name.startsWith("on") && typeof value === "function") {
      node.addEventListener(name.slice(2).toLowerCase(), value as EventListener);
    } else if (name in node && typeof value !== "string") {
      (node as unknown as Record<string, unknown>)[name] = value;
    } else node.setAttribute(name, value === true ? "" : String(value));
  }
  append(node, children);
  return node;
}

export function append(node: Node, children: (Child | Child[])[]): void {
  for (const child of children.flat()) {
    if (child === null || child === undefined || child === false) continue;
    node.appendChild(child instanceof Node ? child : document.createTextNode(String(child)));
  }
}

export function clearChildren(node: Node): void {
  while (node.firstChild !== null) node.removeChild(node.firstChild);
}

// A place in the page whose content is rebuilt only when its key changes, so a button under
// the pointer or a running animation survives the many redraws of a scan. A rebuild gives the
// keyboard back to the control with the same focus key.
export class Keyed {
  private key: string | null = null;

  constructor(readonly host: HTMLElement) {}

  update(key: string, build: () => Child | Child[]): boolean {
    if (key === this.key) return false;
    this.key = key;
    keepingFocus(this.host, () => {
      clearChildren(this.host);
      const made = build();
      append(this.host, Array.isArray(made) ? made : [made]);
    });
    return true;
  }
}

// Sets a text only when it changed; redraws run every frame during a scan.
export function setText(node: Node, text: string): void {
  if (node.textContent !== text) node.textContent = text;
}

// A striped bar from 0 to 100, for work whose end is known.
export interface ProgressBar {
  readonly element: HTMLElement;
  set(percent: number): void;
}

export function progressBar(label: string): ProgressBar {
  const fill = el("div", { class: "progress-fill", style: { width: "0%" } });
  const element = el(
    "div",
    {
      class: "progress striped",
      role: "progressbar",
      "aria-label": label,
      "aria-valuemin": "0",
      "aria-valuemax": "100",
      "aria-valuenow": "0",
    },
    [fill],
  );
  return {
    element,
    set(percent) {
      fill.style.width = `${percent}%`;
      element.setAttribute("aria-valuenow", String(percent));
    },
  };
}

export function isEditableTarget(target: EventTarget | null): boolean {
  if (!(target instanceof Element)) return false;
  if (target instanceof HTMLElement && target.isContentEditable) return true;
  return target.closest('input, textarea, [contenteditable="true"]') !== null;
}
