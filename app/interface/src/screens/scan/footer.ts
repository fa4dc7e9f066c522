// Under the cards: the banner that says what to mind while the scan runs, and the footer with
// pause, stop and the way on to the found files.
import { api } from "../../api";
import { el, Keyed } from "../../dom";
import { words } from "../../frame";
import { icon } from "../../icons";
import { scanAnotherDrive, showScreen } from "../../navigation";
import { isRunning, type ScanRecord } from "../../records";
import type { Scope } from "../../scope";
import { state } from "../../state";
import { banner, footerKey, markPaused } from "./scan-view";

export interface ScanFooter {
  readonly banner: HTMLElement;
  readonly footer: HTMLElement;
  draw(): void;
}

export function scanFooter(scope: Scope, scan: ScanRecord, redraw: () => void): ScanFooter {
  const bannerArea = new Keyed(el("div", { class: "banner-area" }));
  const footer = new Keyed(el("footer", { class: "footer-bar" }));

  // A failed pause or stop shows nothing: the flag stays flipped and the scan carries on.
  function togglePause(): void {
    markPaused(scan, !scan.paused, performance.now());
    scope.when(api.setPaused(scan.id, scan.paused), redraw);
  }

  function stop(): void {
    scope.when(api.stopScan(scan.id), () => {
      if (scan.files.size === 0 && state.scan === scan) scanAnotherDrive();
    });
  }

  function buttons(): HTMLElement[] {
    // Focus keys: Resume takes Pause's place and Scan Another Drive takes Stop Scan's, so the
    // keyboard stays where it was when the footer changes.
    const left = isRunning(scan)
      ? [
          el("button", { class: "btn", type: "button", "data-focus": "pause", onclick: togglePause }, [
            scan.paused ? "Resume" : "Pause",
          ]),
          el("button", { class: "btn", type: "button", "data-focus": "stop", onclick: stop }, ["Stop Scan"]),
        ]
      : [el("button", { class: "btn", type: "button", "data-focus": "stop", onclick: scanAnotherDrive }, ["Scan Another Drive"])];
    return [
      ...left,
      el("div", { class: "spacer" }),
      el(
        "button",
        {
          class: "btn btn-primary",
          type: "button",
          disabled: scan.files.size === 0,
          "data-focus": "review",
          onclick: () => showScreen("results"),
        },
        ["Review Found Files"],
      ),
    ];
  }

  function draw(): void {
    const b = banner(scan, words);
    bannerArea.update(b === null ? "" : `${b.tone}|${b.icon}|${b.text}`, () =>
      b === null
        ? null
        : el("div", { class: `banner ${b.tone}`, role: b.tone === "error" ? "alert" : null }, [
            icon(b.icon),
            el("span", { class: "banner-text" }, [b.text]),
          ]),
    );
    footer.update(footerKey(scan), buttons);
  }

  return { banner: bannerArea.host, footer: footer.host, draw };
}
