// The grid's tiles: one per file, made once and kept for the life of the screen, refreshed only
// when what they show has changed.
import { el, setText } from "../../dom";
import { kindIcon, previewImage, tileColour } from "../../files";
import { formatSize } from "../../format";
import { icon, tickIcon } from "../../icons";
import type { FoundFile } from "../../records";
import { tileLabel } from "./review";
import type { Results } from "./context";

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

export interface Tiles {
  readonly grid: HTMLElement;
  // Puts the given files' tiles in the grid, in order; answers their nodes.
  place(files: FoundFile[]): HTMLElement[];
  refresh(id: number | null): void;
  node(id: number): HTMLElement | undefined;
  // The tile an event target is in, if any.
  tileOf(target: EventTarget | null): Element | null;
  inFirstRow(): number;
}

// `scroll` is the grid's scrolling area; `ticked` is told after a tick has included or left out
// a file.
export function tileGrid(results: Results, scroll: HTMLElement, ticked: () => void): Tiles {
  const { scope, scan, review, queue } = results;
  const grid = el("div", { class: "tile-grid" });
  const tiles = new Map<number, Tile>();
  const byNode = new WeakMap<Element, number>();

  // Tiles near the visible part of the grid join the back of the preview queue, once.
  const watch = scope.intersections(
    (entries) => {
      const near: number[] = [];
      for (const entry of entries) {
        if (!entry.isIntersecting) continue;
        watch.unobserve(entry.target);
        const id = byNode.get(entry.target);
        if (id !== undefined) near.push(id);
      }
      if (near.length > 0) queue.add(near);
    },
    { root: scroll, rootMargin: "200px 0px" },
  );

  function make(file: FoundFile): Tile {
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
    watch.observe(node);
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

  function refresh(id: number | null): void {
    if (id === null) return;
    const tile = tiles.get(id);
    const file = scan.files.get(id);
    if (tile !== undefined && file !== undefined) refreshTile(tile, file);
  }

  // Moves as few tiles as it can: the focused tile stays in place while files arrive or
  // filters narrow.
  function place(files: FoundFile[]): HTMLElement[] {
    const nodes = files.map((file) => {
      const tile = tiles.get(file.id) ?? make(file);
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

  const tileOf = (target: EventTarget | null): Element | null =>
    target instanceof Element ? target.closest(".tile") : null;

  const idAt = (target: EventTarget | null): number | undefined => {
    const node = tileOf(target);
    return node === null ? undefined : byNode.get(node);
  };

  const onTick = (target: EventTarget | null): boolean => target instanceof Element && target.closest(".tick") !== null;

  scope.listen(grid, "click", (e) => {
    const id = idAt(e.target);
    if (id === undefined) return;
    if (onTick(e.target)) {
      if (scan.deselected.has(id)) scan.deselected.delete(id);
      else scan.deselected.add(id);
      refresh(id);
      ticked();
      return;
    }
    results.pick(id);
  });
  scope.listen(grid, "focusin", (e) => {
    const id = e.target instanceof Element ? byNode.get(e.target) : undefined;
    if (id !== undefined) results.pick(id);
  });
  scope.listen(grid, "dblclick", (e) => {
    if (onTick(e.target)) return;
    const id = idAt(e.target);
    if (id !== undefined) results.viewFrom(id);
  });

  function inFirstRow(): number {
    const nodes = grid.children;
    const top = nodes[0]?.getBoundingClientRect().top;
    let n = 0;
    while (n < nodes.length && nodes[n]?.getBoundingClientRect().top === top) n += 1;
    return Math.max(1, n);
  }

  return { grid, place, refresh, node: (id) => tiles.get(id)?.node, tileOf, inFirstRow };
}
