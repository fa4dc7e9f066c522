// The full-window preview of one file at a time, with previous and next.
import "./viewer.css";
import { api } from "./api";
import { el } from "./dom";
import { CONDITION_LABELS, CONDITIONS, canPreview, folderLabel, noPreviewText, previewImage, typeName } from "./files";
import { formatCount, formatSize } from "./format";
import { icon } from "./icons";
import { easeOut, fadeIn, fadeOut, reducedMotion } from "./motion";
import type { FoundFile, PreviewReply } from "./records";
import { scheduleRedraw } from "./redraw";

export interface ViewerOptions {
  scanId: number;
  files: FoundFile[];
  startId: number;
  thumbs: ReadonlyMap<number, PreviewReply>;
  onMove: (id: number) => void;
  // Where the focus goes on closing, given the file shown last; without it, back to where it
  // was when the viewer opened. A null answer leaves it on the page.
  focusOnClose?: (id: number) => HTMLElement | null;
}

// Large previews cost the backend a full decode, so each is asked for once while the page
// lives; a failure is remembered too, as asking again would fail the same way.
interface Big {
  reply: PreviewReply | null | undefined;
  asked: Promise<PreviewReply | null>;
}
const bigPreviews = new Map<string, Big>();
// A transparent 1 x 1 GIF: the empty frame's stand-in while its picture is on its way.
const BLANK_PIXEL = "data:image/gif;base64,R0lGODlhAQABAIAAAAAAAP///yH5BAEAAAAALAAAAAABAAEAAAIBRAA7";

function bigPreview(scanId: number, fileId: number): Big {
  const key = `${scanId}:${fileId}`;
  let entry = bigPreviews.get(key);
  if (entry === undefined) {
    const made: Big = {
      reply: undefined,
      asked: api.preview(scanId, fileId, 1600).then(
        (reply) => reply,
        () => null,
      ),
    };
    made.asked.then((reply) => {
      made.reply = reply;
    });
    bigPreviews.set(key, made);
    entry = made;
  }
  return entry;
}

function noPreviewIcon(kind: string): string {
  if (kind === "video") return "video";
  if (kind === "photo") return "photo";
  return "doc";
}

function noPreview(iconName: string, text: string): HTMLElement {
  return el("div", { class: "viewer-none" }, [icon(iconName, { size: 56, color: "#fff" }), el("span", null, [text])]);
}

// The photo's own size, when known, sizes the image before any of its pixels arrive.
function fit(image: HTMLImageElement, reply: PreviewReply | null | undefined): void {
  const w = reply?.width;
  const h = reply?.height;
  if (typeof w !== "number" || typeof h !== "number" || !(w > 0) || !(h > 0) || image.classList.contains("waiting")) return;
  image.style.setProperty("--ar", String(w / h));
  image.style.setProperty("--w", `${w}px`);
  image.classList.add("fit");
}

let closeOpen: (() => void) | null = null;

// Once the viewer is fully in, the page under it is drawn fully transparent: however a
// window's compositor orders its layers (a scroller's bar, a footer with a layer of its own),
// nothing underneath can show through the viewer or over it. Transparent rather than hidden,
// so that the tile the focus goes back to on closing can take it at once.
const COVERED = "viewer-covers";
let coveredBy: Element | null = null;

function coverPage(layer: Element): void {
  coveredBy = layer;
  document.body.classList.add(COVERED);
}

function uncoverPage(layer: Element): void {
  if (coveredBy !== layer) return;
  coveredBy = null;
  document.body.classList.remove(COVERED);
}

export function openViewer(options: ViewerOptions): void {
  const { files, thumbs, scanId, onMove } = options;
  if (files.length === 0) return;
  // One viewer at a time; a second open replaces the first.
  closeOpen?.();

  const remembered = document.activeElement instanceof HTMLElement ? document.activeElement : null;
  // A modal dialog: the screen under it takes neither clicks nor the keyboard while it is up.
  const app = document.getElementById("app");
  const wasInert = app?.inert ?? false;
  let index = Math.max(0, files.findIndex((f) => f.id === options.startId));
  let closed = false;

  const stage = el("div", { class: "viewer-stage" });
  const name = el("b", { class: "viewer-name" });
  const meta = el("span", { class: "viewer-meta" });
  const chip = el("span", { class: "chip" });
  const position = el("span", { class: "viewer-count num" });
  const prev = el("button", { class: "viewer-nav prev", type: "button", "aria-label": "Previous file", onclick: () => go(-1) }, [
    icon("back", { size: 18, color: "#fff" }),
  ]);
  const next = el("button", { class: "viewer-nav next", type: "button", "aria-label": "Next file", onclick: () => go(1) }, [
    icon("back", { size: 18, color: "#fff" }),
  ]);
  const closeButton = el("button", { class: "viewer-close", type: "button", "aria-label": "Close", onclick: close }, ["×"]);
  const layer = el("div", { class: "viewer", role: "dialog", "aria-modal": "true", "aria-label": "File preview" }, [
    stage,
    el("div", { class: "viewer-caption" }, [name, meta, chip, position]),
    prev,
    next,
    closeButton,
  ]);
  layer.addEventListener("click", (e) => {
    if (e.target === layer || e.target === stage) close();
  });

  function showCondition(file: FoundFile): void {
    chip.className = `chip ${file.condition}`;
    chip.textContent = CONDITION_LABELS[file.condition] ?? file.condition;
  }

  function show(moving: boolean): void {
    const file = files[index] as FoundFile;
    const shownIndex = index;
    onMove(file.id);
    stage.replaceChildren();
    if (canPreview(file)) {
      const image = el("img", { alt: file.name, draggable: false });
      const big = bigPreview(scanId, file.id);
      const thumb = thumbs.get(file.id);
      const first = previewImage(big.reply) ?? previewImage(thumb);
      if (first === null && big.reply !== undefined) {
        // Asked before and answered without a picture, or failed: nothing more is coming.
        stage.append(noPreview("photo", noPreviewText(file.condition)));
      } else {
        if (first !== null) image.src = first;
        else {
          // An image without a source draws the browser's broken-image mark in its frame.
          image.src = BLANK_PIXEL;
          image.classList.add("waiting");
        }
        fit(image, big.reply ?? thumb);
        stage.append(image);
      }
      if (big.reply === undefined) {
        void big.asked.then((reply) => {
          // Making the larger preview may settle whether the file is intact; the screens follow.
          if (reply !== null && CONDITIONS.includes(reply.condition) && reply.condition !== file.condition) {
            file.condition = reply.condition;
            scheduleRedraw();
          }
          if (closed || index !== shownIndex) return;
          showCondition(file);
          const url = previewImage(reply);
          if (url !== null) {
            image.src = url;
            image.classList.remove("waiting");
            fit(image, reply);
          } else if (image.classList.contains("waiting")) {
            // A smaller picture already shown stays; an empty frame must not wait for ever.
            stage.replaceChildren(noPreview("photo", noPreviewText(file.condition)));
          }
        });
      }
    } else {
      stage.append(noPreview(noPreviewIcon(file.kind), "No preview for this kind of file"));
    }
    name.textContent = file.name;
    meta.textContent = `${typeName(file)} · ${formatSize(file.size)} · ${folderLabel(file)}`;
    showCondition(file);
    position.textContent = `${formatCount(index + 1)} of ${formatCount(files.length)}`;
    // A button disabled while it has the focus drops it to the page's body, where no focus
    // shows and Enter does nothing: it goes to the other way, else to Close. Handed on only
    // once both are set, as a button still disabled takes no focus (with two files the other
    // way is enabled by this very move); the holder is read before, as the browser may let go
    // of it the moment it is disabled.
    const focused = document.activeElement;
    prev.disabled = index === 0;
    next.disabled = index === files.length - 1;
    if (focused === prev && prev.disabled) (next.disabled ? closeButton : next).focus();
    else if (focused === next && next.disabled) (prev.disabled ? closeButton : prev).focus();
    if (moving) fadeIn(stage, 160);
  }

  function go(step: number): void {
    const to = index + step;
    if (closed || to < 0 || to >= files.length) return;
    index = to;
    show(true);
  }

  // Tab and Shift+Tab go round the viewer's own buttons: past the last one the browser would
  // hand the focus to its own frame, and from there back into the page at the top.
  function moveFocus(backwards: boolean): void {
    const stops = [prev, next, closeButton].filter((b) => !b.disabled);
    const at = stops.findIndex((b) => b === document.activeElement);
    const to = at < 0 ? (backwards ? stops.length - 1 : 0) : (at + (backwards ? stops.length - 1 : 1)) % stops.length;
    stops[to]?.focus();
  }

  // Caught before the page's own key listeners, so the screen underneath never also moves its
  // pick or goes back while the viewer is open.
  function onKey(e: KeyboardEvent): void {
    if (e.metaKey || e.ctrlKey || e.altKey) return;
    switch (e.key) {
      case "Tab":
        moveFocus(e.shiftKey);
        break;
      case "Escape":
      case " ":
        close();
        break;
      case "ArrowLeft":
      case "ArrowUp":
        go(-1);
        break;
      case "ArrowRight":
      case "ArrowDown":
        go(1);
        break;
      default:
        return;
    }
    e.preventDefault();
    e.stopImmediatePropagation();
  }

  function close(): void {
    if (closed) return;
    closed = true;
    if (closeOpen === close) closeOpen = null;
    window.removeEventListener("keydown", onKey, true);
    if (app !== null) app.inert = wasInert;
    uncoverPage(layer);
    const last = (files[index] as FoundFile).id;
    void fadeOut(layer, 160).then(() => {
      const back = options.focusOnClose === undefined ? remembered : options.focusOnClose(last);
      if (back !== null && back.isConnected) back.focus();
    });
  }

  window.addEventListener("keydown", onKey, true);
  closeOpen = close;
  document.body.appendChild(layer);
  if (app !== null) app.inert = true;
  show(false);
  closeButton.focus();
  void fadeIn(layer, 200).then(() => {
    if (!closed) coverPage(layer);
  });
  if (!reducedMotion()) {
    stage.animate(
      [
        { opacity: 0, transform: "scale(0.96)" },
        { opacity: 1, transform: "none" },
      ],
      { duration: 320, easing: easeOut },
    );
  }
}
