// The viewer opened from the grid: it walks the files that pass the filters, moves the pick as
// it goes, and gives the focus back to the tile of the file it showed last.
import { state } from "../../state";
import { openViewer } from "../../viewer";
import type { Results } from "./context";
import { PAGE } from "./review";
import type { Tiles } from "./tiles";

export function viewerFrom(results: Results, tiles: Tiles): (id: number) => void {
  const { scope, scan, review } = results;
  // The screen and its review may be gone by the time the viewer closes or moves.
  const current = (): boolean => scope.alive && state.review === review;

  // The viewer may have gone past the tiles shown; the pages grow to hold the file it showed
  // last, so the focus lands on that file's tile rather than on the one it was opened from.
  function tileAfterViewer(id: number): HTMLElement | null {
    if (!current()) return null;
    const at = results.filtered.findIndex((f) => f.id === id);
    if (at < 0) return null;
    if (at >= review.shown) {
      review.shown = (Math.floor(at / PAGE) + 1) * PAGE;
      results.redraw();
    }
    return tiles.node(id) ?? null;
  }

  return (id) =>
    openViewer({
      scanId: scan.id,
      files: results.filtered,
      startId: id,
      thumbs: scan.previews,
      onMove: (moved) => {
        if (current() && review.picked !== moved) results.pick(moved);
      },
      focusOnClose: tileAfterViewer,
    });
}
