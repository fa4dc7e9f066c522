// The strip of chosen photos at the top of the choosing view: the first few, and how many more.
import { el } from "../../dom";
import { previewImage } from "../../files";
import { formatCount } from "../../format";
import { easeOut, reducedMotion } from "../../motion";
import type { FoundFile } from "../../records";
import type { Scope } from "../../scope";
import type { Thumbs } from "./previews";

const MOSAIC_CELLS = 7;

export function fillMosaic(mosaic: HTMLElement, list: FoundFile[], thumbs: Thumbs, into: Scope): void {
  const cells = list.slice(0, MOSAIC_CELLS).map((photo) => {
    const image = el("img", { alt: "", draggable: false });
    into.when(thumbs.get(photo.id), (reply) => {
      const url = previewImage(reply);
      if (url !== null) image.src = url;
    });
    return el("div", { class: photo.condition === "damaged" ? "enh-mosaic-item damaged" : "enh-mosaic-item" }, [image]);
  });
  if (list.length > MOSAIC_CELLS) {
    cells.push(el("div", { class: "enh-mosaic-item more" }, [`+${formatCount(list.length - MOSAIC_CELLS)}`]));
  }
  mosaic.replaceChildren(...cells);
  if (reducedMotion()) return;
  cells.forEach((cell, i) => {
    cell.animate(
      [
        { opacity: 0, transform: "scale(0.92)" },
        { opacity: 1, transform: "none" },
      ],
      { duration: 260, easing: easeOut, delay: i * 30, fill: "backwards" },
    );
  });
}
