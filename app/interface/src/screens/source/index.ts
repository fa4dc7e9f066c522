// The first screen: the drives that can be scanned, disk images and folder scans, past
// recoveries, and a way back to a scan that is still open.
import { el } from "../../dom";
import { beginScan, state, words } from "../../frame";
import { onRedraw } from "../../redraw";
import { Scope } from "../../scope";
import { toast } from "../../toast";
import type { Source } from "./context";
import { drivesPanel, selectedDrive } from "./drives";
import { historyPanel, showHistory } from "./history";
import { listenToKeys } from "./keys";
import { scanBanner, scanBannerKey } from "./notices";
import { openImage, scanFolder } from "./pickers";
import { pollDrives } from "./poll";
import { drawSidebar } from "./sidebar";

export function sourceScreen(host: HTMLElement): () => void {
  const scope = new Scope();
  const sidebar = el("aside", { class: "sidebar" });
  const panel = el("main", { class: "panel" });
  host.append(el("div", { class: "window" }, [sidebar, panel]));

  const source: Source = {
    scope,
    view: "drives",
    animate: true,
    history: null,
    banner: null,
    redraw() {
      source.drawSidebar();
      drawPanel();
    },
    drawSidebar: () => drawSidebar(source, sidebar),
    select(id) {
      if (state.selectedSource === id) return;
      state.selectedSource = id;
      source.redraw();
    },
    startSelected() {
      const drive = selectedDrive();
      if (drive === undefined) return;
      if (drive.internal) {
        toast(`Scanning ${words.your}'s own drive is not available yet. Choose a card or USB drive.`);
        return;
      }
      void beginScan({ type: "device", bsd: drive.id, name: drive.name }, drive);
    },
    showDrives(filter) {
      if (source.view !== "drives") source.animate = true;
      source.view = "drives";
      state.sourceFilter = filter;
      source.redraw();
    },
    showHistory: () => showHistory(source),
    openImage: () => openImage(scope),
    scanFolder: () => scanFolder(scope),
  };

  function drawPanel(): void {
    // Keep the keyboard on the same row across a rebuild.
    const focused = document.activeElement;
    const focusKey = focused instanceof HTMLElement && panel.contains(focused) ? focused.dataset.key : undefined;
    panel.replaceChildren(...(source.view === "drives" ? drivesPanel(source) : historyPanel(source)));
    if (focusKey !== undefined) panel.querySelector<HTMLElement>(`[data-key="${CSS.escape(focusKey)}"]`)?.focus();
  }

  listenToKeys(source);
  scope.add(
    onRedraw(() => {
      source.banner?.update(scanBannerKey(), scanBanner);
    }),
  );

  source.redraw();
  pollDrives(source);
  return () => scope.dispose();
}
