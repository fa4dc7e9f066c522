// The filters on the left: kinds, conditions and folders with their counts. Rebuilt only when
// its text changes, and a rebuild gives the keyboard focus back to the control that had it.
import { el, Keyed, type Child } from "../../dom";
import { formatCount } from "../../format";
import { icon } from "../../icons";
import type { Sidebar } from "./review";
import type { Results } from "./context";

export interface Filters {
  readonly host: HTMLElement;
  draw(side: Sidebar): void;
}

export function filters(results: Results): Filters {
  const { scan, review, refilter } = results;
  const side = new Keyed(el("div", { class: "side-filters" }));

  const item = (attrs: Record<string, unknown>, children: Child[]): HTMLElement =>
    el("button", { type: "button", ...attrs }, children);
  const count = (n: number): HTMLElement => el("span", { class: "count side-count num" }, [formatCount(n)]);
  const label = (text: string): HTMLElement => el("span", { class: "label side-label" }, [text]);

  function build(bar: Sidebar): Child[] {
    return [
      el("div", { class: "side-group" }, [
        el("h2", { class: "side-heading" }, [`Found on ${scan.name}`]),
        ...bar.kinds.map((k) =>
          item(
            {
              class: `side-item${k.active ? " active" : ""}`,
              "aria-pressed": String(k.active),
              "data-focus": `kind:${k.key}`,
              onclick: () => refilter(() => (review.kind = k.key)),
            },
            [icon(k.icon), label(k.label), count(k.count)],
          ),
        ),
      ]),
      el("div", { class: "side-group" }, [
        el("h2", { class: "side-heading spaced" }, ["Condition"]),
        ...bar.conditions.map((c) =>
          el("label", { class: "side-item check" }, [
            el("input", {
              type: "checkbox",
              checked: c.ticked,
              "data-focus": `condition:${c.condition}`,
              onchange: (e: Event) =>
                refilter(() => {
                  const on = (e.target as HTMLInputElement).checked;
                  if (on) review.conditions.add(c.condition);
                  else review.conditions.delete(c.condition);
                }),
            }),
            label(c.label),
            count(c.count),
          ]),
        ),
      ]),
      bar.folders.length === 0
        ? null
        : el("div", { class: "side-group" }, [
            el("h2", { class: "side-heading spaced" }, ["Folders"]),
            ...bar.folders.map((f) =>
              item(
                {
                  class: `side-item${f.active ? " active" : ""}`,
                  "aria-pressed": String(f.active),
                  title: f.title,
                  "data-focus": `folder:${f.path}`,
                  onclick: () => refilter(() => (review.folder = review.folder === f.path ? null : f.path)),
                },
                [icon("folder"), label(f.label), count(f.count)],
              ),
            ),
          ]),
    ];
  }

  function draw(bar: Sidebar): void {
    const active = document.activeElement;
    const focusKey = active instanceof HTMLElement && side.host.contains(active) ? (active.dataset.focus ?? null) : null;
    if (!side.update(bar.key, () => build(bar)) || focusKey === null) return;
    for (const node of side.host.querySelectorAll<HTMLElement>("[data-focus]")) {
      if (node.dataset.focus === focusKey) node.focus();
    }
  }

  return { host: side.host, draw };
}
