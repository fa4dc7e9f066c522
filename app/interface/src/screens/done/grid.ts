// The grid of recovered photos: tiles added in batches as the list is scrolled, images loaded
// only near the visible part, and the chosen set the enhance offer acts on.
import { api } from "../../api";
import { el, setText } from "../../dom";
import { EAGER_IMAGES, gridHead, TILE_BATCH } from "./done-view";
import { previewImage } from "../../files";
import { icon } from "../../icons";
import type { FoundFile, ScanRecord } from "../../records";
import type { Scope } from "../../scope";
import { openViewer } from "../../viewer";

const LOAD_MARGIN_PX = 200;
const MORE_WITHIN_PX = 300;
// The grid's tiles are small; the results screen's larger previews are used when it has them.
const TILE_PX = 240;

interface Tile {
  photo: FoundFile;
  node: HTMLLIElement;
  check: HTMLButtonElement;
  tag: HTMLElement;
}

export interface PhotoGrid {
  readonly element: HTMLElement;
  // Conditions can change after the grid is built; the tags follow them.
  refreshTags(): void;
}

// `chosen` is filled by the grid; `chose` is told after every change of it.
export function photoGrid(
  scope: Scope,
  scan: ScanRecord,
  photos: FoundFile[],
  chosen: Set<number>,
  chose: () => void,
): PhotoGrid {
  const tiles: Tile[] = [];
  const byNode = new Map<Element, Tile>();
  const count = el("span", { class: "done-grid-count" });
  const selectAll = el("button", { class: "link-btn", type: "button", onclick: () => choose(photos.map((p) => p.id)) }, [
    "Select All",
  ]);
  const clear = el("button", { class: "link-btn", type: "button", onclick: () => choose([]) }, ["Clear"]);
  const list = el("ul", { class: "done-thumbs", "aria-label": "Recovered photos" });
  const watch = scope.intersections(
    (entries) => {
      for (const entry of entries) {
        if (!entry.isIntersecting) continue;
        watch.unobserve(entry.target);
        const t = byNode.get(entry.target);
        if (t !== undefined) loadImage(t);
      }
    },
    { root: list, rootMargin: `${LOAD_MARGIN_PX}px` },
  );

  function refreshChoice(): void {
    const head = gridHead(chosen.size, photos.length);
    setText(count, head.count);
    selectAll.hidden = !head.selectAll;
    clear.hidden = !head.clear;
    for (const t of tiles) {
      const on = chosen.has(t.photo.id);
      t.node.classList.toggle("selected", on);
      t.check.setAttribute("aria-pressed", String(on));
    }
    chose();
  }

  function choose(ids: number[]): void {
    chosen.clear();
    for (const id of ids) chosen.add(id);
    refreshChoice();
  }

  function toggle(id: number): void {
    if (!chosen.delete(id)) chosen.add(id);
    refreshChoice();
  }

  function loadImage(t: Tile): void {
    const image = t.node.querySelector("img");
    if (image === null) return;
    const show = (url: string): void => {
      image.addEventListener("load", () => image.classList.add("ready"), { once: true });
      image.src = url;
    };
    const thumb = previewImage(scan.previews.get(t.photo.id));
    if (thumb !== null) {
      show(thumb);
      return;
    }
    scope.when(api.preview(scan.id, t.photo.id, TILE_PX), (reply) => {
      const url = previewImage(reply);
      if (url !== null) show(url);
    });
  }

  function view(photo: FoundFile): void {
    openViewer({ scanId: scan.id, files: photos, startId: photo.id, thumbs: scan.previews, onMove: () => {} });
  }

  function makeTile(photo: FoundFile): Tile {
    const check = el(
      "button",
      {
        class: "done-check",
        type: "button",
        "aria-label": `Choose ${photo.name}`,
        "aria-pressed": "false",
        onclick: (e: Event) => {
          e.stopPropagation();
          toggle(photo.id);
        },
      },
      [icon("tick", { size: 12, stroke: 1.8, color: "#fff" })],
    );
    const tag = el("span", { class: "done-thumb-tag", hidden: photo.condition !== "damaged" }, ["Partial"]);
    const node = el(
      "li",
      {
        class: "done-thumb",
        title: photo.name,
        tabindex: "0",
        onclick: () => view(photo),
        onkeydown: (e: KeyboardEvent) => {
          if (e.target !== node || (e.key !== "Enter" && e.key !== " ")) return;
          e.preventDefault();
          view(photo);
        },
      },
      [el("img", { alt: photo.name, draggable: false }), check, tag],
    );
    const t = { photo, node, check, tag };
    byNode.set(node, t);
    return t;
  }

  function addBatch(): void {
    const start = tiles.length;
    const batch = photos.slice(start, start + TILE_BATCH).map(makeTile);
    tiles.push(...batch);
    list.append(...batch.map((t) => t.node));
    batch.forEach((t, i) => {
      if (start + i < EAGER_IMAGES) loadImage(t);
      else watch.observe(t.node);
    });
    refreshChoice();
  }

  scope.listen(
    list,
    "scroll",
    () => {
      if (tiles.length >= photos.length) return;
      if (list.scrollTop + list.clientHeight >= list.scrollHeight - MORE_WITHIN_PX) addBatch();
    },
    { passive: true },
  );

  const element = el("div", { class: "done-grid" }, [
    el("div", { class: "done-grid-head" }, [count, el("div", { class: "grow" }), selectAll, clear]),
    list,
  ]);
  addBatch();

  return {
    element,
    refreshTags: () => {
      for (const t of tiles) t.tag.hidden = t.photo.condition !== "damaged";
    },
  };
}
