// The working view's stage: the photo as it was, under a grid of tiles that take the sharpened
// parts as they arrive, and a badge once the photo is done.
import { el } from "../../dom";
import { stageWidth, tilePlacement } from "./enhance-job";
import { icon } from "../../icons";
import { fadeIn } from "../../motion";

export class Stage {
  readonly element: HTMLElement;
  private readonly image = el("img", { class: "enh-before", alt: "", draggable: false });
  private readonly grid = el("div", { class: "enh-tiles" });
  private readonly badge = el("div", { class: "enh-badge" });
  private cells: HTMLElement[] = [];
  private cols = 1;

  constructor() {
    this.element = el("div", { class: "enh-stage" }, [this.image, this.grid, this.badge]);
  }

  load(url: string, width: number | null, height: number | null, cols: number, rows: number): void {
    this.element.classList.remove("finished");
    this.badge.className = "enh-badge";
    this.badge.replaceChildren();
    const ratio = width !== null && height !== null ? width / height : 1.5;
    this.element.style.width = `${stageWidth(width, height)}px`;
    this.element.style.aspectRatio = String(ratio);
    this.image.src = url;
    this.cols = cols;
    this.grid.style.gridTemplateColumns = `repeat(${cols}, 1fr)`;
    this.grid.style.gridTemplateRows = `repeat(${rows}, 1fr)`;
    this.cells = [];
    for (let row = 0; row < rows; row++) {
      for (let col = 0; col < cols; col++) {
        const place = tilePlacement(col, row, cols, rows);
        this.cells.push(el("div", { class: "enh-tile", style: { backgroundSize: place.size, backgroundPosition: place.position } }));
      }
    }
    this.grid.replaceChildren(...this.cells);
    fadeIn(this.element, 200);
    this.cells[0]?.classList.add("working");
  }

  // A tile without a picture is marked done over the photo as it was.
  paint(col: number, row: number, url: string | null): void {
    if (col < 0 || col >= this.cols) return;
    const at = row * this.cols + col;
    const cell = this.cells[at];
    if (cell === undefined) return;
    if (url !== null) {
      // The tile's own picture covers its cell.
      cell.style.backgroundImage = `url(${JSON.stringify(url)})`;
      cell.style.backgroundSize = "100% 100%";
      cell.style.backgroundPosition = "0 0";
    }
    cell.classList.remove("working");
    cell.classList.add("done");
    const next = this.cells[at + 1];
    if (next !== undefined && !next.classList.contains("done")) next.classList.add("working");
  }

  finish(aiRedrawn: boolean): void {
    for (const cell of this.cells) cell.classList.remove("working");
    this.element.classList.add("finished");
    this.badge.className = `enh-badge show ${aiRedrawn ? "ai" : "ok"}`;
    this.badge.replaceChildren(
      icon(aiRedrawn ? "info" : "checkCircle", { size: 12, color: "#fff" }),
      aiRedrawn ? "AI-redrawn" : "Enhanced",
    );
  }
}
