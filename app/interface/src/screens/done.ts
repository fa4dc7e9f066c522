// The done screen: what came back, where it is, and the recovered photos to look at again.
import "../sheets.css";
import { api, type EnhanceStatus } from "../api";
import { el, setText } from "../dom";
import {
  DAMAGED_TAIL,
  damagedLead,
  doneTitle,
  EAGER_IMAGES,
  ENHANCE_AFTER,
  ENHANCE_HINT,
  ENHANCE_LEAD,
  ENHANCE_LINK,
  enhanceButtonText,
  enhanceOffer,
  failedText,
  figures,
  finishedLine,
  finishedMinutes,
  gridHead,
  photosToEnhance,
  recoveredPhotos,
  savedLine,
  TILE_BATCH,
} from "../done-view";
import { enhanceStatusOnce } from "../enhance-status";
import { previewImage } from "../files";
import { scanAnotherDrive, showScreen, state, words } from "../frame";
import { icon } from "../icons";
import { countUp, stagger } from "../motion";
import type { FoundFile } from "../records";
import { onRedraw } from "../redraw";
import { Scope } from "../scope";
import { toast } from "../toast";
import { openViewer } from "../viewer";

const DRAG = "data-drag-region";
const LOAD_MARGIN_PX = 200;
const MORE_WITHIN_PX = 300;

export interface EnhanceRequest {
  scanId: number;
  photos: FoundFile[];
  dest: string;
  destDisplay: string;
}

// The enhance dialog registers itself here when it is part of the program; until then the
// done screen neither offers enhancement nor asks whether it is available.
let openEnhanceDialog: ((request: EnhanceRequest) => void) | null = null;

export function setEnhanceDialog(open: ((request: EnhanceRequest) => void) | null): void {
  openEnhanceDialog = open;
}

interface Tile {
  photo: FoundFile;
  node: HTMLLIElement;
  check: HTMLButtonElement;
  tag: HTMLElement;
}

export function doneScreen(host: HTMLElement): () => void {
  const scope = new Scope();
  const scan = state.scan;
  const result = state.recovery;
  if (scan === null || result === null) {
    queueMicrotask(() => showScreen(scan !== null && scan.files.size > 0 ? "results" : "source"));
    return () => scope.dispose();
  }

  const photos = recoveredPhotos(scan, result);
  const chosen = new Set<number>();
  let status: EnhanceStatus | null = null;

  // The figures start at nothing and count up once the card has settled.
  const stats = figures(result).map((figure) => {
    const value = el("div", { class: "v num" }, [figure.format(0)]);
    scope.timeout(() => countUp(value, figure.value, figure.format, 900), 350);
    return el("div", { class: "stat", "data-key": figure.key }, [value, el("div", { class: "k" }, [figure.label])]);
  });

  const enhanceLabel = el("span", null, [enhanceButtonText(0)]);
  const enhanceButton = el("button", { class: "btn btn-magic", type: "button", hidden: true, onclick: enhance }, [
    icon("sparkle"),
    enhanceLabel,
  ]);
  const hint = el("span", { class: "enhance-hint" }, [ENHANCE_HINT]);
  let hintLinked = false;

  function enhance(): void {
    const open = openEnhanceDialog;
    if (open === null || scan === null || result === null) return;
    open({ scanId: scan.id, photos: photosToEnhance(photos, chosen), dest: result.dest, destDisplay: result.display });
  }

  function applyOffer(): void {
    const offer = enhanceOffer(status, photos);
    enhanceButton.hidden = !offer.button;
    if (offer.damagedLink === hintLinked) return;
    hintLinked = offer.damagedLink;
    hint.replaceChildren(
      ...(hintLinked
        ? [ENHANCE_LEAD, el("button", { class: "link-btn", type: "button", onclick: enhance }, [ENHANCE_LINK]), ENHANCE_AFTER]
        : [ENHANCE_HINT]),
    );
  }

  // The photo grid.
  const tiles: Tile[] = [];
  const byNode = new Map<Element, Tile>();
  const count = el("span", { class: "done-grid-count" });
  const selectAll = el("button", { class: "link-btn", type: "button", onclick: () => choose(photos.map((p) => p.id)) }, [
    "Select All",
  ]);
  const clear = el("button", { class: "link-btn", type: "button", onclick: () => choose([]) }, ["Clear"]);
  const list = el("ul", { class: "done-thumbs", "aria-label": "Recovered photos" });
  const watch = new IntersectionObserver(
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
  scope.add(() => watch.disconnect());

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
    setText(enhanceLabel, enhanceButtonText(chosen.size));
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
    if (image === null || scan === null) return;
    const show = (url: string): void => {
      image.addEventListener("load", () => image.classList.add("ready"), { once: true });
      image.src = url;
    };
    const thumb = previewImage(scan.previews.get(t.photo.id));
    if (thumb !== null) {
      show(thumb);
      return;
    }
    scope.when(api.preview(scan.id, t.photo.id, 240), (reply) => {
      const url = previewImage(reply);
      if (url !== null) show(url);
    });
  }

  function view(photo: FoundFile): void {
    if (scan === null) return;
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

  function nearEnd(): void {
    if (tiles.length >= photos.length) return;
    if (list.scrollTop + list.clientHeight >= list.scrollHeight - MORE_WITHIN_PX) addBatch();
  }
  scope.listen(list, "scroll", nearEnd, { passive: true });

  const grid =
    photos.length === 0
      ? null
      : el("div", { class: "done-grid" }, [
          el("div", { class: "done-grid-head" }, [count, el("div", { class: "grow" }), selectAll, clear]),
          list,
        ]);
  if (grid !== null) addBatch();

  const damagedBanner =
    result.damaged === 0
      ? null
      : el("div", { class: "banner warn top" }, [
          icon("info"),
          el("span", { class: "banner-text" }, [damagedLead(result.damaged), hint, DAMAGED_TAIL]),
        ]);
  const failedBanner =
    result.failed === 0
      ? null
      : el("div", { class: "banner error top", role: "alert" }, [
          icon("warn"),
          el("span", { class: "banner-text" }, [failedText(result.failed)]),
        ]);

  function reveal(): void {
    if (result === null) return;
    api.reveal(result.dest).catch((error: unknown) => toast(String(error)));
  }

  const mark = el("div", { class: "done-mark" }, [icon("tick", { size: 28, stroke: 1.8, color: "#fff" })]);
  // Lets the style sheet draw the tick as a line whatever its length.
  for (const path of mark.querySelectorAll("path")) path.setAttribute("pathLength", "1");

  const parts = [
    el("div", { class: "done-text" }, [
      el("h1", { class: "done-title" }, [doneTitle(result.recovered)]),
      el("p", { class: "lede" }, [savedLine(result)]),
    ]),
    el("div", { class: "stats" }, stats),
    grid,
    damagedBanner,
    failedBanner,
    el("div", { class: "actions done-actions" }, [
      el("button", { class: "btn btn-primary btn-large", type: "button", onclick: reveal }, [icon("folder"), words.reveal]),
      enhanceButton,
    ]),
  ].filter((p): p is HTMLDivElement => p !== null);

  host.append(
    el("div", { class: "window column" }, [
      el("header", { class: "topbar", [DRAG]: true }, [
        el("div", { class: "lights-space", [DRAG]: true }),
        el("button", { class: "btn btn-small topbar-btn", type: "button", onclick: () => showScreen("results") }, [
          icon("back", { size: 14, stroke: 1.8 }),
          "Back to Files",
        ]),
        el("div", { class: "topbar-titles" }, [
          el("div", { class: "panel-title" }, ["Recovery complete"]),
          el("div", { class: "panel-sub" }, [finishedLine(scan.name, finishedMinutes(scan.elapsedMs, result.elapsed_ms))]),
        ]),
        el("div", { class: "grow", [DRAG]: true }),
        el("button", { class: "btn btn-small topbar-btn", type: "button", onclick: scanAnotherDrive }, ["Scan Another Drive"]),
      ]),
      el("div", { class: "centered" }, [el("div", { class: "done-card" }, [mark, ...parts])]),
    ]),
  );
  stagger(parts, 70, 12, 10);

  // Conditions can change after the screen is built (the check of the recovered files, a
  // larger preview in the viewer); the tags and the enhance hint follow them.
  scope.add(
    onRedraw(() => {
      for (const t of tiles) t.tag.hidden = t.photo.condition !== "damaged";
      applyOffer();
    }),
  );

  if (openEnhanceDialog !== null && photos.length > 0) {
    scope.when(enhanceStatusOnce(), (answer) => {
      status = answer;
      applyOffer();
    });
  }
  return () => scope.dispose();
}
