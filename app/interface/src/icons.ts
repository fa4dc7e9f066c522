// Line icons on a 16 by 16 grid, built as SVG elements.
const SVG = "http://www.w3.org/2000/svg";

const drawings: Record<string, string[]> = {
  all: ["M2.5 2.5h4v4h-4z", "M9.5 2.5h4v4h-4z", "M2.5 9.5h4v4h-4z", "M9.5 9.5h4v4h-4z"],
  sd: ["M4.5 1.5h5l3 3v10h-8z", "M6.5 3.5v2", "M8.5 3.5v2", "M10.5 4.5v1"],
  usb: ["M5.5 6.5h5v8h-5z", "M6.5 1.5h3v5h-3z", "M7.2 3.5h.1", "M8.8 3.5h.1"],
  hdd: ["M2 4.5h12v7H2z", "M4 9h5", "M11.5 9h.1"],
  ssd: ["M3.5 3.5h9v9h-9z", "M5.5 10h5"],
  mac: ["M3.5 3.5h9v7h-9z", "M1.5 12.5h13"],
  pc: ["M2 2.5h12v8H2z", "M8 10.5v2.5", "M5 13.5h6"],
  folder: ["M1.5 4V12.5h13v-7H8L6.5 3.5h-5z"],
  clock: ["M8 1.5a6.5 6.5 0 1 0 0 13a6.5 6.5 0 1 0 0-13z", "M8 4.5V8l2.5 1.5"],
  disc: ["M8 1.5a6.5 6.5 0 1 0 0 13a6.5 6.5 0 1 0 0-13z", "M8 6.5a1.5 1.5 0 1 0 0 3a1.5 1.5 0 1 0 0-3z"],
  shield: ["M8 1.5l5.5 2v4c0 3.5-2.5 6-5.5 7c-3-1-5.5-3.5-5.5-7v-4z", "M5.5 8l2 2l3-3.5"],
  lock: ["M3.5 7.5h9v7h-9z", "M5.5 7.5V5a2.5 2.5 0 0 1 5 0v2.5"],
  photo: ["M1.5 3h13v10h-13z", "M1.5 11l4-4l3 3l2-2l4 4", "M10.5 5.5h.1"],
  video: ["M1.5 4h9v8h-9z", "M10.5 7l4-2.5v7l-4-2.5"],
  doc: ["M3.5 1.5h6l3 3v10h-9z", "M5.5 7.5h5", "M5.5 10h5", "M5.5 12.5h3"],
  sparkle: ["M6 2l1.2 3.3L10.5 6.5L7.2 7.7L6 11L4.8 7.7L1.5 6.5L4.8 5.3z", "M12 9l.6 1.9l1.9.6l-1.9.6L12 14l-.6-1.9l-1.9-.6l1.9-.6z"],
  audio: ["M6 12.5V3l7-1.5V11", "M4 10.5a2 2 0 1 0 0 4a2 2 0 1 0 0-4z", "M11 9a2 2 0 1 0 0 4a2 2 0 1 0 0-4z"],
  archive: ["M2.5 2.5h11v11h-11z", "M7.5 2.5v2h1v2h-1v2h1v2", "M6.5 11h3"],
  checkCircle: ["M8 1.5a6.5 6.5 0 1 0 0 13a6.5 6.5 0 1 0 0-13z", "M5 8.2l2 2l4-4.2"],
  arc: ["M8 1.5a6.5 6.5 0 1 1-6.5 6.5"],
  warn: ["M8 1.8L14.8 13.8H1.2z", "M8 6v3.5", "M8 11.7h.1"],
  info: ["M8 1.5a6.5 6.5 0 1 0 0 13a6.5 6.5 0 1 0 0-13z", "M8 7.5v4", "M8 5h.1"],
  search: ["M7 2a5 5 0 1 0 0 10a5 5 0 1 0 0-10z", "M10.7 10.7l3.8 3.8"],
  tick: ["M3 8.5l3.2 3L13 4.5"],
  back: ["M10 3L5 8l5 5"],
  pending: ["M8 1.5a6.5 6.5 0 1 0 0 13a6.5 6.5 0 1 0 0-13z"],
  person: ["M8 2a3 3 0 1 0 0 6a3 3 0 1 0 0-6z", "M2.5 14.5c.8-3 3-4.5 5.5-4.5s4.7 1.5 5.5 4.5"],
  help: ["M8 1.5a6.5 6.5 0 1 0 0 13a6.5 6.5 0 1 0 0-13z", "M6.2 6.2a1.9 1.9 0 1 1 2.6 1.8c-.6.3-.8.7-.8 1.3v.4", "M8 11.8h.1"],
  external: ["M9.5 2.5h4v4", "M13.5 2.5L7.5 8.5", "M11.5 9.5v4h-9v-9h4"],
  mail: ["M1.5 3.5h13v9h-13z", "M1.5 4l6.5 5l6.5-5"],
};

export interface IconOptions {
  size?: number;
  color?: string;
  stroke?: number;
  class?: string;
}

export function icon(name: string, options: IconOptions = {}): SVGSVGElement {
  const size = options.size ?? 16;
  const svg = document.createElementNS(SVG, "svg");
  svg.setAttribute("viewBox", "0 0 16 16");
  svg.setAttribute("width", String(size));
  svg.setAttribute("height", String(size));
  svg.setAttribute("fill", "none");
  svg.setAttribute("stroke", options.color ?? "currentColor");
  svg.setAttribute("stroke-width", String(options.stroke ?? 1.4));
  svg.setAttribute("stroke-linecap", "round");
  svg.setAttribute("stroke-linejoin", "round");
  svg.setAttribute("aria-hidden", "true");
  svg.setAttribute("class", `icon icon-${name}${options.class === undefined ? "" : ` ${options.class}`}`);
  for (const d of drawings[name] ?? []) {
    const path = document.createElementNS(SVG, "path");
    path.setAttribute("d", d);
    svg.appendChild(path);
  }
  return svg;
}

// The selection tick of a tile: its own small white check mark, drawn bolder than the line icons
// so that it reads on the accent circle.
export function tickIcon(): SVGSVGElement {
  const svg = document.createElementNS(SVG, "svg");
  svg.setAttribute("viewBox", "0 0 10 10");
  svg.setAttribute("width", "10");
  svg.setAttribute("height", "10");
  svg.setAttribute("fill", "none");
  svg.setAttribute("stroke", "#fff");
  svg.setAttribute("stroke-width", "1.8");
  svg.setAttribute("stroke-linecap", "round");
  svg.setAttribute("stroke-linejoin", "round");
  svg.setAttribute("aria-hidden", "true");
  svg.setAttribute("class", "tick-mark");
  const path = document.createElementNS(SVG, "path");
  path.setAttribute("d", "M2.2 5.3l1.9 1.9L7.8 3");
  svg.appendChild(path);
  return svg;
}
