// The Review step: every file the scan found, with filters, a grid of tiles, an inspector and
// the choice of what to recover. The layout is built once per visit. Redraws reuse the tiles,
// rebuild the sidebar only when its text changes and never touch the search box, so typing
// survives a busy scan.
import "./results.css";
import { el, setText } from "../../dom";
import { canPreview } from "../../files";
import { formatCount } from "../../format";
import { panelHeader, sideBackButton, stepBar, windowLights } from "../../frame";
import { icon } from "../../icons";
import { stagger } from "../../motion";
import { scanOnShow } from "../../navigation";
import { orderedFiles, type FoundFile, type ScanRecord } from "../../records";
import { onRedraw } from "../../redraw";
import { Scope } from "../../scope";
import { state } from "../../state";
import type { Results } from "./context";
import { inspector } from "./inspector";
import { listenToKeys } from "./keys";
import { paging } from "./paging";
import { previewArrivals, queueFor } from "./previews";
import { crumbText, filterKey, kindTitle, PAGE, pickAmong, sidebar, sift } from "./review";
import { searchBox } from "./search";
import { selection } from "./selection";
import { filters } from "./sidebar";
import { tileGrid } from "./tiles";
import { viewerFrom } from "./viewing";

// While a scan runs its events come every 150 ms; the grid follows at a calmer pace.
const REDRAW_MS = 500;

export function resultsScreen(host: HTMLElement): () => void {
  const current = scanOnShow();
  if (current === null) return () => {};
  const scan: ScanRecord = current;
  const scope = new Scope();
  const review = state.review;

  const results: Results = {
    scope,
    scan,
    review,
    queue: queueFor(scan),
    filtered: [],
    shownFiles: [],
    redraw,
    refilter(change) {
      change();
      review.shown = PAGE;
      redraw();
    },
    pick,
    viewFrom: (id) => view(id),
  };

  const titleText = el("span", { class: "title-text" });
  const subTitle = el("span", { class: "sub num" });
  const crumb = el("span", { class: "crumb" });
  const gridScroll = el("div", { class: "grid-scroll" });
  const chosen = selection(results);
  const tiles = tileGrid(results, gridScroll, chosen.refresh);
  const view = viewerFrom(results, tiles);
  const more = paging(results, gridScroll);
  gridScroll.append(tiles.grid, more.host);
  const side = filters(results);
  const inspect = inspector(results);

  host.append(
    el("div", { class: "window results" }, [
      el("nav", { class: "sidebar", "aria-label": "Filter found files" }, [
        windowLights(),
        el("div", { class: "side-group" }, [sideBackButton()]),
        side.host,
      ]),
      el("main", { class: "panel" }, [
        panelHeader([
          el("div", { class: "panel-title" }, [titleText, subTitle]),
          el("label", { class: "search" }, [icon("search", { size: 14, class: "faint" }), searchBox(results)]),
          stepBar(3),
        ]),
        el("div", { class: "review" }, [
          el("div", { class: "review-main" }, [
            el("div", { class: "toolbar" }, [
              el("label", { class: "select-all" }, [chosen.selectAll, "Select all"]),
              el("span", { class: "divider", "aria-hidden": "true" }),
              crumb,
              el("span", { class: "grow" }),
              el("span", { class: "sort-note" }, ["Date taken, newest first"]),
            ]),
            gridScroll,
            el("footer", { class: "footer-bar" }, [chosen.note, el("span", { class: "grow" }), chosen.button]),
          ]),
          inspect.host,
        ]),
      ]),
    ]),
  );

  function pick(id: number | null): void {
    const old = review.picked;
    review.picked = id;
    if (old !== id) {
      tiles.refresh(old);
      tiles.refresh(id);
      inspect.refresh();
    }
    if (id === null) return;
    const file = scan.files.get(id);
    if (file !== undefined && canPreview(file) && !scan.previews.has(id)) results.queue.first(id);
  }

  // The files in display order, sorted again only after the scan's records have changed:
  // a key in the search box must not pay for sorting the whole card.
  let ordered: FoundFile[] = [];
  let orderedStale = true;
  function allFiles(): FoundFile[] {
    if (orderedStale || ordered.length !== scan.order.length) {
      ordered = orderedFiles(scan);
      orderedStale = false;
    }
    return ordered;
  }

  // The whole screen from the records.
  let lastFilter: string | null = null;
  function redraw(): void {
    const { filtered, counts } = sift(allFiles(), review);
    results.filtered = filtered;
    const picked = pickAmong(filtered, review.picked);
    if (picked !== review.picked) pick(picked);

    side.draw(sidebar(counts, review, scan.name));
    setText(titleText, kindTitle(review.kind));
    setText(subTitle, `${formatCount(filtered.length)} recoverable`);
    setText(crumb, crumbText(review.folder));

    results.shownFiles = filtered.slice(0, review.shown);
    const nodes = tiles.place(results.shownFiles);
    const key = filterKey(review);
    if (key !== lastFilter) {
      // A new set of files starts from its top; left scrolled down, the short first page
      // would also bring the next one by itself.
      if (lastFilter !== null) gridScroll.scrollTop = 0;
      lastFilter = key;
      // The tiles are what the user came for: they rise in, but are in sight from the start.
      stagger(nodes.slice(0, 24), 18, 24, 10, false);
    }
    more.draw();
    chosen.refresh();
    inspect.refresh();
  }

  listenToKeys(results, tiles);
  followEvents(results, inspect.refresh, tiles.refresh, () => (orderedStale = true));
  redraw();
  return () => scope.dispose();
}

// Scan events redraw at most once per interval; user actions redraw at once, and see the
// events' files too (`changed` is told of each notice at once). A preview that arrives
// redraws its tile, and the inspector when it shows that file.
function followEvents(
  results: Results,
  refreshInspector: () => void,
  refreshTile: (id: number) => void,
  changed: () => void,
): void {
  const { scope, scan, review } = results;
  let waiting = false;
  scope.add(
    onRedraw(() => {
      changed();
      if (waiting) return;
      waiting = true;
      scope.timeout(() => {
        waiting = false;
        results.redraw();
      }, REDRAW_MS);
    }),
  );
  scope.add(
    previewArrivals.on(({ scan: from, id }) => {
      if (from !== scan) return;
      refreshTile(id);
      if (review.picked === id) refreshInspector();
    }),
  );
  scope.add(() => results.queue.clear());
}
