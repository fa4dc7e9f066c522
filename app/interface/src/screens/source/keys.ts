// Keys of the drives view: the arrows move the selection through the listed drives, Enter
// starts the selected one.
import { isEditableTarget } from "../../dom";
import { platform, state } from "../../frame";
import { modKeyHeld } from "../../platform";
import { driveLists, keyboardList, moveSelection } from "../../sources";
import type { Source } from "./context";
import { hideInternal } from "./preference";

export function listenToKeys(source: Source): void {
  source.scope.listen(window, "keydown", (e) => {
    if (source.view !== "drives" || e.altKey || modKeyHeld(platform, e) || e.defaultPrevented) return;
    const t = e.target;
    if (t instanceof Element && t.closest("input, textarea") !== null) return;
    if (isEditableTarget(t)) return;
    if (e.key === "ArrowDown" || e.key === "ArrowUp") {
      e.preventDefault();
      const list = keyboardList(driveLists(state.sources, state.sourceFilter, hideInternal()));
      const next = moveSelection(list, state.selectedSource, e.key === "ArrowDown" ? 1 : -1);
      if (next !== null && next !== state.selectedSource) {
        state.selectedSource = next;
        source.redraw();
      }
    } else if (e.key === "Enter" && state.selectedSource !== null) {
      e.preventDefault();
      source.startSelected();
    }
  });
}
