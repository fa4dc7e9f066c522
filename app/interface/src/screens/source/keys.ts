// Keys of the drives view: the arrows move the selection through the listed drives, Enter
// starts the selected one.
import { isEditableTarget } from "../../dom";
import { platform } from "../../frame";
import { selectSource, state } from "../../state";
import { modKeyHeld } from "../../platform";
import { driveLists, keyboardList, moveSelection } from "./sources";
import type { Source } from "./context";
import { hideInternal } from "./preference";

// A focused control whose Enter does something of its own ("Open disk image", a filter, the
// update link…) keeps it; only a drive row and Start Scan take Enter as "start this drive".
function ownAction(target: EventTarget | null): boolean {
  if (!(target instanceof Element)) return false;
  const control = target.closest("button, a[href], select, summary, [role=button], [role=link], [role=tab]");
  if (control === null) return false;
  if (control.matches(".drive-row[data-key], .start-scan")) return false;
  return true;
}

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
        selectSource(next);
        source.redraw();
      }
    } else if (e.key === "Enter" && state.selectedSource !== null && !ownAction(t)) {
      e.preventDefault();
      source.startSelected();
    }
  });
}
