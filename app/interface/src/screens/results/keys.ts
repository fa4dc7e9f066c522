// Keys: Space opens the viewer, the arrows move the pick through the tiles shown.
import { platform } from "../../frame";
import { reducedMotion } from "../../motion";
import { modKeyHeld } from "../../platform";
import type { FoundFile } from "../../records";
import { arrowTarget } from "./review";
import type { Results } from "./context";
import type { Tiles } from "./tiles";

export function listenToKeys(results: Results, tiles: Tiles): void {
  const { scope, review } = results;
  scope.listen(window, "keydown", (e) => {
    if (document.querySelector(".viewer") !== null || modKeyHeld(platform, e) || e.altKey) return;
    if (e.target instanceof Element && e.target.closest("input, textarea, button, select") !== null) return;
    if (e.key === " ") {
      if (review.picked === null) return;
      e.preventDefault();
      results.viewFrom(review.picked);
      return;
    }
    const shown = results.shownFiles;
    const index = shown.findIndex((f) => f.id === review.picked);
    const target = arrowTarget(e.key, index, shown.length, tiles.inFirstRow());
    if (target === null) return;
    e.preventDefault();
    const file = shown[target] as FoundFile;
    results.pick(file.id);
    const node = tiles.node(file.id);
    if (node === undefined) return;
    const focus = document.activeElement;
    if (focus === null || focus === document.body || tiles.tileOf(focus) !== null) node.focus({ preventScroll: true });
    node.scrollIntoView({ block: "nearest", behavior: reducedMotion() ? "auto" : "smooth" });
  });
}
