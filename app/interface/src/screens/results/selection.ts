// What will be recovered: the toolbar's "Select all" box and the footer's count and button.
import { el, setText } from "../../dom";
import { showScreen } from "../../navigation";
import { footer, selectAllState } from "./review";
import type { Results } from "./context";

export interface Selection {
  readonly selectAll: HTMLInputElement;
  readonly note: HTMLElement;
  readonly button: HTMLButtonElement;
  refresh(): void;
}

export function selection(results: Results): Selection {
  const { scope, scan } = results;
  const selectAll = el("input", { type: "checkbox" });
  const bold = el("b", { class: "num" });
  const detail = el("span", { class: "num" });
  const note = el("div", { class: "footer-note" }, [bold, detail]);
  const button = el("button", { class: "btn btn-primary", type: "button", onclick: () => showScreen("recover") });

  // The box acts on the files that pass the filters, not on the page shown.
  scope.listen(selectAll, "change", () => {
    for (const file of results.filtered) {
      if (selectAll.checked) scan.deselected.delete(file.id);
      else scan.deselected.add(file.id);
    }
    results.redraw();
  });

  function refresh(): void {
    const mark = selectAllState(results.filtered, scan.deselected);
    selectAll.checked = mark === "on";
    selectAll.indeterminate = mark === "mixed";
    selectAll.disabled = results.filtered.length === 0;
    const f = footer(scan);
    setText(bold, f.selected);
    setText(detail, f.detail);
    setText(button, f.button);
    button.disabled = f.disabled;
  }

  return { selectAll, note, button, refresh };
}
