// The Review step: every file the scan found, with filters, a grid of tiles, an inspector
// and the choice of what to recover. The layout is built once per visit. Redraws reuse the
// tiles, rebuild the sidebar only when its text changes and never touch the search box, so
// typing survives a busy scan.
import "../results.css";
import { api } from "../api";
import { el, Keyed, setText, type Child } from "../dom";
import { canPreview, kindIcon, noPreviewText, previewImage, tileColour, typeName } from "../files";
import { formatCount, formatSize } from "../format";
import { panelHeader, platform, showScreen, sideBackButton, state, stepBar, windowLights } from "../frame";
import { icon, tickIcon } from "../icons";
import { fadeIn, reducedMotion, stagger } from "../motion";
import { modKeyHeld } from "../platform";
import { PreviewQueue, storePreview } from "../preview-queue";
import { orderedFiles, type FoundFile, type ScanRecord } from "../records";
import { onRedraw, scheduleRedraw } from "../redraw";
import {
  arrowTarget,
  crumbText,
  facts,
  filterFiles,
  filterKey,
  footer,
  kindTitle,
  moreText,
  PAGE,
  pickAmong,
  selectAllState,
  sidebar,
  tileLabel,
  verdict,
  type Sidebar,
} from "../review";
import { Scope } from "../scope";
import { openViewer } from "../viewer";

const GRID_PX = 480;
// While a scan runs its events come every 150 ms; the grid follows at a calmer pace.
const REDRAW_MS = 500;

// Preview requests outlive a visit to the screen: one queue per scan, whose answers are kept
// in the scan record for the next visit, the viewer and the done screen.
const queues = new WeakMap<ScanRecord, PreviewQueue>();
// The results screen on show, told when a preview it may be showing has arrived.
let previewArrived: ((scan: ScanRecord, id: number) => void) | null = null;

function queueFor(scan: ScanRecord): PreviewQueue {
  let queue = queues.get(scan);
  if (queue === undefined) {
    queue = new PreviewQueue(
      (id) =>
        api.preview(scan.id, id, GRID_PX).then(
          (reply) => {
            const before = scan.files.get(id)?.condition;
            if (!storePreview(state.scan, scan, id, reply)) return;
            previewArrived?.(scan, id);
            // A condition the preview settled moves the sidebar's counts and the filters.
            if (scan.files.get(id)?.condition !== before) scheduleRedraw();
          },
          // A failed preview shows nothing; the file is asked for again when it is picked.
          () => {},
        ),
      (id) => {
        const file = scan.files.get(id);
        return file !== undefined && canPreview(file) && !scan.previews.has(id);
      },
    );
    queues.set(scan, queue);
  }
  return queue;
}

interface Tile {
  node: HTMLElement;
  thumb: HTMLElement;
  img: HTMLImageElement | null;
  tick: HTMLButtonElement;
  name: HTMLElement;
  badge: HTMLElement;
  size: HTMLElement;
  key: string;
}

export function resultsScreen(host: HTMLElement): () => void {
  const scope = new Scope();
  const current = state.scan;
  if (current === null) {
    queueMicrotask(() => showScreen("source"));
    return () => scope.dispose();
  }
  const scan: ScanRecord = current;
  const review = state.review;
  const queue = queueFor(scan);

  // What the last redraw found; keys and clicks act on it.
  let filtered: FoundFile[] = [];
  let shownFiles: FoundFile[] = [];
  let lastFilter: string | null = null;
  let inspected: number | null | undefined;

  const tiles = new Map<number, Tile>();
  const byNode = new WeakMap<Element, number>();

  const sideHost = new Keyed(el("div", { class: "side-filters" }));
  const titleText = el("span", { class: "title-text" });
  const subTitle = el("span", { class: "sub num" });
  const search = el("input", {
    type: "search",
    placeholder: "Search",
    "aria-label": "Search found files",
    spellcheck: "false",
    autocomplete: "off",
  });
  search.value = review.query;
  const selectAll = el("input", { type: "checkbox" });
  const crumb = el("span", { class: "crumb" });
  const grid = el("div", { class: "tile-grid" });
  const more = new Keyed(el("div", { class: "more" }));
  const gridScroll = el("div", { class: "grid-scroll" }, [grid, more.host]);
  const footNote = el("div", { class: "footer-note" });
  const footBold = el("b", { class: "num" });
  const footDetail = el("span", { class: "num" });
  footNote.append(footBold, footDetail);
  const recoverButton = el("button", { class: "btn btn-primary", type: "button", onclick: () => showScreen("recover") });
  const inspector = new Keyed(el("aside", { class: "inspector", "aria-label": "Preview" }));

  host.append(
    el("div", { class: "window results" }, [
      el("nav", { class: "sidebar", "aria-label": "Filter found files" }, [
        windowLights(),
        el("div", { class: "side-group" }, [sideBackButton()]),
        sideHost.host,
      ]),
      el("main", { class: "panel" }, [
        panelHeader([
          el("div", { class: "panel-title" }, [titleText, subTitle]),
          el("label", { class: "search" }, [icon("search", { size: 14, class: "faint" }), search]),
          stepBar(3),
        ]),
        el("div", { class: "review" }, [
          el("div", { class: "review-main" }, [
            el("div", { class: "toolbar" }, [
              el("label", { class: "select-all" }, [selectAll, "Select all"]),
              el("span", { class: "divider", "aria-hidden": "true" }),
              crumb,
              el("span", { class: "grow" }),
              el("span", { class: "sort-note" }, ["Date taken, newest first"]),
            ]),
            gridScroll,
            el("footer", { class: "footer-bar" }, [footNote, el("span", { class: "grow" }), recoverButton]),
          ]),
          inspector.host,
        ]),
      ]),
    ]),
  );

  // Filters and search: every change shows the first page again.
  function refilter(change: () => void): void {
    change();
    review.shown = PAGE;
    redraw();
  }

  search.addEventListener("input", () => refilter(() => (review.query = search.value)));

  selectAll.addEventListener("change", () => {
    for (const file of filtered) {
      if (selectAll.checked) scan.deselected.delete(file.id);
      else scan.deselected.add(file.id);
    }
    redraw();
  });

  // Tiles.

  function makeTile(file: FoundFile): Tile {
    const thumb = el("div", { class: "thumb" });
    const tick = el("button", { class: "tick", type: "button" }, [tickIcon()]);
    const name = el("span", { class: "tile-name" });
    const badge = el("span", { class: "badge partial" }, ["Partial"]);
    const size = el("span", { class: "tile-size num" });
    const node = el("div", { class: "tile", role: "button", tabindex: "0" }, [
      thumb,
      tick,
      el("div", { class: "tile-meta" }, [name, badge, size]),
    ]);
    byNode.set(node, file.id);
    const tile: Tile = { node, thumb, img: null, tick, name, badge, size, key: "" };
    tiles.set(file.id, tile);
    tileWatch.observe(node);
    return tile;
  }

  function refreshTile(tile: Tile, file: FoundFile): void {
    const picked = review.picked === file.id;
    const included = !scan.deselected.has(file.id);
    const url = previewImage(scan.previews.get(file.id));
    const key = JSON.stringify([picked, included, file.condition, url !== null, file.name, file.size, file.kind]);
    if (key === tile.key) return;
    tile.key = key;
    const { node, thumb, tick } = tile;
    node.classList.toggle("picked", picked);
    node.setAttribute("aria-pressed", String(picked));
    node.setAttribute("aria-label", tileLabel(file));
    thumb.style.background = tileColour(file.name);
    if (url !== null) {
      let img = tile.img;
      if (img === null) {
        const made = el("img", { alt: "", draggable: "false" });
        made.addEventListener("load", () => made.classList.add("loaded"));
        tile.img = img = made;
      }
      if (img.getAttribute("src") !== url) img.src = url;
      if (img.parentNode !== thumb) thumb.replaceChildren(img);
    } else {
      thumb.replaceChildren(icon(kindIcon(file.kind), { size: 26, color: "#fff" }));
    }
    tick.classList.toggle("off", !included);
    tick.setAttribute("aria-label", `${included ? "Leave out" : "Include"} ${file.name}`);
    setText(tile.name, file.name);
    tile.name.title = file.name;
    tile.badge.hidden = file.condition !== "damaged";
    setText(tile.size, formatSize(file.size));
  }

  function refreshTileById(id: number | null): void {
    if (id === null) return;
    const tile = tiles.get(id);
    const file = scan.files.get(id);
    if (tile !== undefined && file !== undefined) refreshTile(tile, file);
  }

  // Puts the shown tiles in order, moving as few as it can: the focused tile stays in place
  // while files arrive or filters narrow.
  function placeTiles(files: FoundFile[]): HTMLElement[] {
    const nodes = files.map((file) => {
      const tile = tiles.get(file.id) ?? makeTile(file);
      refreshTile(tile, file);
      return tile.node;
    });
    const wanted = new Set<Element>(nodes);
    for (const child of [...grid.children]) if (!wanted.has(child)) child.remove();
    let at = grid.firstElementChild;
    for (const node of nodes) {
      if (node === at) at = at.nextElementSibling;
      else grid.insertBefore(node, at);
    }
    return nodes;
  }

  function pick(id: number | null): void {
    const old = review.picked;
    review.picked = id;
    if (old !== id) {
      refreshTileById(old);
      refreshTileById(id);
      refreshInspector();
    }
    if (id === null) return;
    const file = scan.files.get(id);
    if (file !== undefined && canPreview(file) && !scan.previews.has(id)) queue.first(id);
  }

  // The viewer may have gone past the tiles shown; the pages grow to hold the file it showed
  // last, so the focus lands on that file's tile rather than on the one it was opened from.
  function tileAfterViewer(id: number): HTMLElement | null {
    if (!scope.alive || state.review !== review) return null;
    const at = filtered.findIndex((f) => f.id === id);
    if (at < 0) return null;
    if (at >= review.shown) {
      review.shown = (Math.floor(at / PAGE) + 1) * PAGE;
      redraw();
    }
    return tiles.get(id)?.node ?? null;
  }

  function viewFrom(id: number): void {
    openViewer({
      scanId: scan.id,
      files: filtered,
      startId: id,
      thumbs: scan.previews,
      onMove: (moved) => {
        if (scope.alive && state.review === review && review.picked !== moved) pick(moved);
      },
      focusOnClose: tileAfterViewer,
    });
  }

  const tileOf = (target: EventTarget | null): Element | null =>
    target instanceof Element ? target.closest(".tile") : null;

  grid.addEventListener("click", (e) => {
    const node = tileOf(e.target);
    const id = node === null ? undefined : byNode.get(node);
    if (id === undefined) return;
    if (e.target instanceof Element && e.target.closest(".tick") !== null) {
      if (scan.deselected.has(id)) scan.deselected.delete(id);
      else scan.deselected.add(id);
      refreshTileById(id);
      refreshFooter();
      refreshSelectAll();
      return;
    }
    pick(id);
  });
  grid.addEventListener("focusin", (e) => {
    const id = e.target instanceof Element ? byNode.get(e.target) : undefined;
    if (id !== undefined) pick(id);
  });
  grid.addEventListener("dblclick", (e) => {
    if (e.target instanceof Element && e.target.closest(".tick") !== null) return;
    const node = tileOf(e.target);
    const id = node === null ? undefined : byNode.get(node);
    if (id !== undefined) viewFrom(id);
  });

  // Tiles near the visible part of the grid join the back of the preview queue, once.
  const tileWatch = new IntersectionObserver(
    (entries) => {
      const near: number[] = [];
      for (const entry of entries) {
        if (!entry.isIntersecting) continue;
        tileWatch.unobserve(entry.target);
        const id = byNode.get(entry.target);
        if (id !== undefined) near.push(id);
      }
      if (near.length > 0) queue.add(near);
    },
    { root: gridScroll, rootMargin: "200px 0px" },
  );
  scope.add(() => tileWatch.disconnect());

  // The next page comes by itself as the end of the grid nears. The watch is set again a
  // frame later, so a list that is still short of the view keeps growing.
  let frame = 0;
  const moreWatch = new IntersectionObserver(
    (entries) => {
      const near = entries.some((e) => e.isIntersecting);
      if (!near || review.shown >= filtered.length) return;
      review.shown += PAGE;
      redraw();
      moreWatch.unobserve(more.host);
      cancelAnimationFrame(frame);
      frame = requestAnimationFrame(() => {
        if (scope.alive) moreWatch.observe(more.host);
      });
    },
    { root: gridScroll, rootMargin: "600px 0px" },
  );
  moreWatch.observe(more.host);
  scope.add(() => {
    moreWatch.disconnect();
    cancelAnimationFrame(frame);
  });

  const moreButton = el("button", {
    class: "btn",
    type: "button",
    onclick: () => {
      review.shown += PAGE;
      redraw();
    },
  });

  function drawMore(): void {
    const text = moreText(filtered.length, shownFiles.length);
    if (text !== null) {
      // The same button every time, so a keyboard user can press it page after page.
      more.update("more", () => moreButton);
      setText(moreButton, text);
      return;
    }
    if (filtered.length > 0) {
      more.update("", () => null);
      return;
    }
    const [head, line] =
      scan.files.size > 0
        ? ["Nothing matches these filters", "Change the filters on the left or clear the search."]
        : ["No files found yet", "Files appear here as the scan finds them."];
    more.update(`empty|${head}`, () =>
      el("div", { class: "empty-state" }, [el("h2", null, [head]), el("p", null, [line])]),
    );
  }

  // Sidebar.

  function sideItem(attrs: Record<string, unknown>, children: Child[]): HTMLElement {
    return el("button", { type: "button", ...attrs }, children);
  }

  function buildSidebar(side: Sidebar): Child[] {
    const count = (n: number): HTMLElement => el("span", { class: "count side-count num" }, [formatCount(n)]);
    const label = (text: string): HTMLElement => el("span", { class: "label side-label" }, [text]);
    return [
      el("div", { class: "side-group" }, [
        el("h2", { class: "side-heading" }, [`Found on ${scan.name}`]),
        ...side.kinds.map((k) =>
          sideItem(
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
        ...side.conditions.map((c) =>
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
      side.folders.length === 0
        ? null
        : el("div", { class: "side-group" }, [
            el("h2", { class: "side-heading spaced" }, ["Folders"]),
            ...side.folders.map((f) =>
              sideItem(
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

  // A rebuilt sidebar gives the keyboard focus back to the control that had it.
  function drawSidebar(side: Sidebar): void {
    const active = document.activeElement;
    const focusKey =
      active instanceof HTMLElement && sideHost.host.contains(active) ? (active.dataset.focus ?? null) : null;
    if (!sideHost.update(side.key, () => buildSidebar(side)) || focusKey === null) return;
    for (const node of sideHost.host.querySelectorAll<HTMLElement>("[data-focus]")) {
      if (node.dataset.focus === focusKey) node.focus();
    }
  }

  // Selection and footer.

  function refreshSelectAll(): void {
    const mark = selectAllState(filtered, scan.deselected);
    selectAll.checked = mark === "on";
    selectAll.indeterminate = mark === "mixed";
    selectAll.disabled = filtered.length === 0;
  }

  function refreshFooter(): void {
    const f = footer(scan);
    setText(footBold, f.selected);
    setText(footDetail, f.detail);
    setText(recoverButton, f.button);
    recoverButton.disabled = f.disabled;
  }

  // Inspector.

  function buildInspector(file: FoundFile | undefined): Child[] {
    if (file === undefined) return [el("p", { class: "inspector-empty" }, ["Choose a file to preview it."])];
    const preview = scan.previews.get(file.id);
    const url = previewImage(preview);
    const v = verdict(file, platform);
    const picture =
      url === null
        ? el("div", { class: "preview", style: { background: tileColour(file.name) } }, [
            icon(kindIcon(file.kind), { size: 40, color: "#fff" }),
            preview === undefined ? null : el("span", { class: "preview-note" }, [noPreviewText(file.condition)]),
          ])
        : el("div", { class: "preview has-image" }, [el("img", { src: url, alt: `Preview of ${file.name}`, draggable: "false" })]);
    return [
      picture,
      el("div", { class: "name" }, [file.name]),
      el("div", { class: "kind num" }, [`${typeName(file)} · ${formatSize(file.size)}`]),
      el("p", { class: `verdict ${v.condition}` }, [el("b", null, [v.lead]), v.rest]),
      el(
        "dl",
        { class: "facts" },
        facts(file, preview).flatMap(([term, value]) => [el("dt", null, [term]), el("dd", null, [value])]),
      ),
      el("p", { class: "footnote" }, [
        "Previews are rendered from the recovered data itself. What you see here is what you get back.",
      ]),
    ];
  }

  function refreshInspector(): void {
    const id = review.picked;
    const file = id === null ? undefined : scan.files.get(id);
    const preview = id === null ? undefined : scan.previews.get(id);
    const key = JSON.stringify([
      file ?? null,
      preview === undefined ? null : { ...preview, data_url: previewImage(preview) !== null },
    ]);
    const rebuilt = inspector.update(key, () => buildInspector(file));
    if (rebuilt && inspected !== undefined && inspected !== id && file !== undefined) {
      requestAnimationFrame(() => {
        if (scope.alive) fadeIn(inspector.host, 180);
      });
    }
    inspected = id;
  }

  // The whole screen from the records.

  function redraw(): void {
    const all = orderedFiles(scan);
    filtered = filterFiles(all, review);
    const picked = pickAmong(filtered, review.picked);
    if (picked !== review.picked) pick(picked);

    drawSidebar(sidebar(all, review, scan.name));
    setText(titleText, kindTitle(review.kind));
    setText(subTitle, `${formatCount(filtered.length)} recoverable`);
    setText(crumb, crumbText(review.folder));

    shownFiles = filtered.slice(0, review.shown);
    const nodes = placeTiles(shownFiles);
    const key = filterKey(review);
    if (key !== lastFilter) {
      // A new set of files starts from its top; left scrolled down, the short first page
      // would also bring the next one by itself.
      if (lastFilter !== null) gridScroll.scrollTop = 0;
      lastFilter = key;
      stagger(nodes.slice(0, 24), 18, 24, 10);
    }
    drawMore();
    refreshSelectAll();
    refreshFooter();
    refreshInspector();
  }

  // Keys: Space opens the viewer, the arrows move the pick through the tiles shown.
  function onKey(e: KeyboardEvent): void {
    if (document.querySelector(".viewer") !== null || modKeyHeld(platform, e) || e.altKey) return;
    if (e.target instanceof Element && e.target.closest("input, textarea, button, select") !== null) return;
    if (e.key === " ") {
      if (review.picked === null) return;
      e.preventDefault();
      viewFrom(review.picked);
      return;
    }
    const index = shownFiles.findIndex((f) => f.id === review.picked);
    const target = arrowTarget(e.key, index, shownFiles.length, tilesInFirstRow());
    if (target === null) return;
    e.preventDefault();
    const file = shownFiles[target] as FoundFile;
    pick(file.id);
    const node = tiles.get(file.id)?.node;
    if (node === undefined) return;
    const focus = document.activeElement;
    if (focus === null || focus === document.body || tileOf(focus) !== null) node.focus({ preventScroll: true });
    node.scrollIntoView({ block: "nearest", behavior: reducedMotion() ? "auto" : "smooth" });
  }

  function tilesInFirstRow(): number {
    const nodes = grid.children;
    const top = nodes[0]?.getBoundingClientRect().top;
    let n = 0;
    while (n < nodes.length && nodes[n]?.getBoundingClientRect().top === top) n += 1;
    return Math.max(1, n);
  }

  scope.listen(window, "keydown", onKey);

  // Scan events redraw at most once per interval; user actions redraw at once.
  let timer: ReturnType<typeof setTimeout> | null = null;
  scope.add(
    onRedraw(() => {
      if (timer !== null) return;
      timer = setTimeout(() => {
        timer = null;
        if (scope.alive) redraw();
      }, REDRAW_MS);
    }),
  );
  scope.add(() => {
    if (timer !== null) clearTimeout(timer);
  });

  const arrived = (from: ScanRecord, id: number): void => {
    if (from !== scan) return;
    refreshTileById(id);
    if (review.picked === id) refreshInspector();
  };
  previewArrived = arrived;
  scope.add(() => {
    if (previewArrived === arrived) previewArrived = null;
    queue.clear();
  });

  redraw();
  return () => scope.dispose();
}
