// The scan screen's sidebar: the way back to the drives, the card being scanned with its
// progress, and the other sources, which wait for this scan to end.
import { el, setText } from "../../dom";
import { readOnlyNote, sideBackButton, windowLights } from "../../frame";
import { icon } from "../../icons";
import type { ScanRecord, SourceInfo } from "../../records";
import { percentDone, statusLine } from "./scan-view";

function scanIcon(scan: ScanRecord): string {
  if (scan.isImage) return "disc";
  switch (scan.source?.kind) {
    case "usb_drive":
      return "usb";
    case "hard_drive":
      return "hdd";
    case "external_ssd":
      return "ssd";
    default:
      return "sd";
  }
}

function otherSources(others: SourceInfo[]): HTMLElement | null {
  if (others.length === 0) return null;
  return el("div", { class: "side-group" }, [
    el("h2", { class: "side-heading" }, ["Other sources"]),
    ...others.map((s) =>
      el("div", { class: "side-item static" }, [
        icon(s.kind === "usb_drive" ? "usb" : s.kind === "sd_card" ? "sd" : "hdd", { class: "faint" }),
        el("span", { class: "side-label" }, [s.name]),
      ]),
    ),
  ]);
}

export interface ScanSidebar {
  readonly host: HTMLElement;
  draw(scan: ScanRecord): void;
}

export function scanSidebar(scan: ScanRecord, sources: readonly SourceInfo[]): ScanSidebar {
  const fill = el("div", { class: "bar-fill" });
  const status = el("div", { class: "now-status" });
  const others = sources.filter((s) => !s.internal && s.id !== scan.source?.id);
  const host = el("aside", { class: "sidebar" }, [
    windowLights(),
    el("div", { class: "side-group" }, [sideBackButton()]),
    el("div", { class: "side-group" }, [
      el("h2", { class: "side-heading" }, ["Scanning now"]),
      el("div", { class: "now-card" }, [
        el("div", { class: "now-name" }, [icon(scanIcon(scan), { class: "accent" }), el("span", null, [scan.name])]),
        el("div", { class: "bar" }, [fill]),
        status,
      ]),
    ]),
    otherSources(others),
    el("div", { class: "spacer" }),
    readOnlyNote(),
  ]);
  return {
    host,
    draw(record) {
      fill.style.width = `${percentDone(record)}%`;
      setText(status, statusLine(record));
    },
  };
}
