// The filmstrip under the stage: a window of the chosen photos around the one being shown,
// each marked by how far it has come.
import { el } from "../../dom";
import { STRIP_SIZE, stripStart, type ThumbState } from "./enhance-job";
import { previewImage } from "../../files";
import { icon } from "../../icons";
import type { FoundFile } from "../../records";
import type { Scope } from "../../scope";
import type { Thumbs } from "./previews";

const MARKS: Partial<Record<ThumbState, string>> = { done: "tick", skipped: "back", failed: "warn" };

export class Filmstrip {
  readonly element = el("div", { class: "enh-strip", "aria-hidden": "true" });
  private readonly made = new Map<number, HTMLElement>();
  private readonly states = new Map<number, ThumbState>();
  private start = -1;

  constructor(
    private readonly photos: readonly FoundFile[],
    private readonly thumbs: Thumbs,
    private readonly scope: Scope,
  ) {}

  // Rebuilt only when the window moves, so the marks' animations are not started again.
  centre(position: number): void {
    const start = stripStart(position, this.photos.length);
    if (start === this.start) return;
    this.start = start;
    const shown: HTMLElement[] = [];
    for (let i = start; i < Math.min(this.photos.length, start + STRIP_SIZE); i++) shown.push(this.thumb(i));
    this.element.replaceChildren(...shown);
  }

  mark(position: number, state: ThumbState): void {
    if (this.states.get(position) === state) return;
    this.states.set(position, state);
    const thumb = this.made.get(position);
    if (thumb !== undefined) this.paint(thumb, state);
  }

  private thumb(position: number): HTMLElement {
    const known = this.made.get(position);
    if (known !== undefined) return known;
    const photo = this.photos[position] as FoundFile;
    const image = el("img", { alt: "", draggable: false });
    this.scope.when(this.thumbs.get(photo.id), (reply) => {
      const url = previewImage(reply);
      if (url !== null) image.src = url;
    });
    const thumb = el("div", { class: "enh-thumb", title: photo.name }, [image, el("span", { class: "enh-thumb-mark" })]);
    this.paint(thumb, this.states.get(position) ?? "next");
    this.made.set(position, thumb);
    return thumb;
  }

  private paint(thumb: HTMLElement, state: ThumbState): void {
    thumb.className = `enh-thumb ${state}`;
    const mark = thumb.querySelector(".enh-thumb-mark");
    const drawing = MARKS[state];
    mark?.replaceChildren(...(drawing === undefined ? [] : [icon(drawing, { size: 10, stroke: 2, color: "#fff" })]));
  }
}
