// The first screen: the drives that can be scanned, disk images and folder scans, past
// recoveries, the account and help views, and a way back to a scan that is still open.
import "./source.css";
import { el, Keyed } from "../../dom";
import { keepingFocus } from "../../focus";
import { panelHeader, words } from "../../frame";
import { beginScan } from "../../scans";
import { selectSource, setSourceFilter, state } from "../../state";
import { onRedraw } from "../../redraw";
import { Scope } from "../../scope";
import { toast } from "../../toast";
import { accountView } from "./account";
import type { Source, View } from "./context";
import { drivesView, selectedDrive, type DrivesView } from "./drives";
import { helpView } from "./help";
import { historyPanel, showHistory } from "./history";
import { listenToKeys } from "./keys";
import { scanBanner, scanBannerKey } from "./notices";
import { fetchAccountStatus, type PanelView } from "./panel-view";
import { openImage, scanFolder } from "./pickers";
import { pollDrives } from "./poll";
import { drawSidebar } from "./sidebar";

export function sourceScreen(host: HTMLElement): () => void {
  const scope = new Scope();
  const sidebar = new Keyed(el("aside", { class: "sidebar" }));
  const panel = el("main", { class: "panel" });
  host.append(el("div", { class: "window" }, [sidebar.host, panel]));

  const source: Source = {
    scope,
    view: "drives",
    animate: true,
    history: null,
    banner: null,
    embedded: null,
    redraw() {
      source.drawSidebar();
      drawPanel();
    },
    drawSidebar: () => drawSidebar(source, sidebar),
    select(id) {
      if (state.selectedSource === id) return;
      selectSource(id);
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
      closeEmbedded();
      if (source.view !== "drives") source.animate = true;
      source.view = "drives";
      setSourceFilter(filter);
      source.redraw();
    },
    showHistory() {
      closeEmbedded();
      showHistory(source);
    },
    showAccount: () =>
      showEmbedded("account", () => accountView(source.drawSidebar, () => source.showDrives(state.sourceFilter))),
    showHelp: () => showEmbedded("help", () => helpView(() => source.showDrives(state.sourceFilter))),
    openImage: () => openImage(scope),
    scanFolder: () => scanFolder(scope),
  };

  function closeEmbedded(): void {
    source.embedded?.dispose();
    source.embedded = null;
  }

  // A view already on show is left as it is, so its form keeps what was typed into it.
  function showEmbedded(view: View, build: () => PanelView): void {
    if (source.view === view && source.embedded !== null) return;
    closeEmbedded();
    source.view = view;
    source.embedded = build();
    source.redraw();
  }

  function embeddedPanel(embedded: PanelView): HTMLElement[] {
    source.banner = null;
    const title = source.view === "account" ? "Account" : "Help & support";
    return [panelHeader([el("div", { class: "panel-title" }, [title])]), embedded.element];
  }

  // The drives view is built once and then brought up to date, so a click keeps the list's
  // scroll and the banners do not enter again.
  let drives: DrivesView | null = null;

  function drawPanel(): void {
    if (source.embedded !== null) {
      if (!panel.contains(source.embedded.element)) panel.replaceChildren(...embeddedPanel(source.embedded));
      return;
    }
    if (source.view === "drives") {
      if (drives !== null && drives.elements.every((e) => e.parentNode === panel)) {
        drives.update();
        return;
      }
      drives = drivesView(source);
      panel.replaceChildren(...drives.elements);
      return;
    }
    keepingFocus(panel, () => panel.replaceChildren(...historyPanel(source)));
  }

  listenToKeys(source);
  scope.add(closeEmbedded);
  if (state.account === null) scope.when(fetchAccountStatus(), () => source.drawSidebar());
  scope.add(
    onRedraw(() => {
      source.banner?.update(scanBannerKey(), scanBanner);
    }),
  );

  source.redraw();
  pollDrives(source);
  return () => scope.dispose();
}
