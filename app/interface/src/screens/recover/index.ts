// The recover sheet: what is being recovered, where to, and the recovery itself with its
// progress sheet over the whole window.
import "./recover.css";
import { api, bridge, openDialog, type FolderInfo } from "../../api";
import { el, progressBar } from "../../dom";
import {
  chosenFiles,
  fromLine,
  kindRows,
  progressView,
  recoverButtonText,
  recoverHeading,
  recoveringTitle,
  toLine,
  BLANK,
} from "../done/done-view";
import { formatCount } from "../../format";
import { stepBar, words } from "../../frame";
import { scanOnShow, showScreen } from "../../navigation";
import { setDestination, setRecovery, state } from "../../state";
import { icon } from "../../icons";
import { fadeIn, fadeOut } from "../../motion";
import { orderedFiles, type RecoverProgress, type ScanRecord } from "../../records";
import { scheduleRedraw } from "../../redraw";
import { Scope } from "../../scope";
import { toast } from "../../toast";

const DRAG = "data-drag-region";
const HOLD_AT_END_MS = 350;

interface ProgressSheet {
  move(done: number, total: number, name: string): void;
  close(): Promise<void>;
  returnFocus(): void;
}

function openProgressSheet(total: number, display: string): ProgressSheet {
  const remembered = document.activeElement instanceof HTMLElement ? document.activeElement : null;
  const bar = progressBar("Recovery progress");
  const file = el("div", { class: "file" }, [BLANK]);
  const counted = el("span", { class: "num" }, [`0 of ${formatCount(total)}`]);
  const percent = el("span", { class: "num" }, ["0%"]);
  const sheet = el(
    "div",
    { class: "modal-sheet", role: "dialog", "aria-modal": "true", "aria-label": "Recovering files", tabindex: "-1" },
    [
      el("h2", { class: "modal-title" }, [recoveringTitle(total)]),
      el("p", { class: "lede" }, [toLine(display, words.your)]),
      bar.element,
      file,
      el("div", { class: "meta" }, [counted, percent]),
    ],
  );
  const backdrop = el("div", { class: "modal-backdrop" }, [sheet]);
  document.body.appendChild(backdrop);
  fadeIn(backdrop, 200);
  sheet.focus();
  return {
    move(done, all, name) {
      const view = progressView(done, all, name);
      bar.set(view.percent);
      percent.textContent = view.percentText;
      counted.textContent = view.countText;
      file.textContent = view.fileText;
    },
    close: () => fadeOut(backdrop),
    returnFocus() {
      if (remembered !== null && remembered.isConnected) remembered.focus();
    },
  };
}

// recover_files settles unchecked files on its way without telling the page, so the scan's
// own list is asked again; otherwise the done screen and the review would show stale marks.
// A failed refresh leaves the marks as they were.
function refreshConditions(scan: ScanRecord): void {
  api.scanFiles(scan.id).then(
    (files) => {
      if (state.scan !== scan || !Array.isArray(files)) return;
      for (const fresh of files) {
        const known = scan.files.get(fresh?.id);
        if (known !== undefined && typeof fresh.condition === "string") known.condition = fresh.condition;
      }
      scheduleRedraw();
    },
    () => {},
  );
}

const delay = (ms: number): Promise<void> => new Promise((done) => setTimeout(done, ms));

export function recoverScreen(host: HTMLElement): () => void {
  const current = scanOnShow();
  if (current === null) return () => {};
  const scan: ScanRecord = current;
  const scope = new Scope();
  const files = chosenFiles(orderedFiles(scan), scan.deselected);
  const ids = files.map((f) => f.id);

  let destination: FolderInfo | null = null;
  let busy = false;
  // Only the newest destination lookup may land: a slow default must not undo a choice.
  let lookup = 0;

  const destText = el("span", { class: "dest-display" }, ["…"]);
  const destVolume = el("span", { class: "dest-volume" });
  const recoverButton = el("button", { class: "btn btn-primary btn-tall", type: "button", disabled: true, onclick: recover }, [
    recoverButtonText(files.length),
  ]);

  function refreshButton(): void {
    recoverButton.disabled = busy || destination === null || files.length === 0;
  }

  function showDestination(info: FolderInfo): void {
    destination = info;
    destText.textContent = info.display;
    destVolume.textContent = info.volume;
    refreshButton();
  }

  function describe(ask: Promise<FolderInfo>, then: (info: FolderInfo) => void = () => {}): void {
    const mine = ++lookup;
    scope.when(
      ask,
      (info) => {
        if (mine !== lookup) return;
        showDestination(info);
        then(info);
      },
      (error) => {
        if (mine === lookup) toast(error);
      },
    );
  }

  function change(): void {
    if (busy) return;
    const options = {
      title: "Save recovered files to",
      directory: true,
      multiple: false,
      canCreateDirectories: true,
      ...(destination === null ? {} : { defaultPath: destination.path }),
    };
    scope.when(
      openDialog(options),
      (path) => {
        if (typeof path !== "string" || path === "") return;
        describe(api.describeFolder(path), (info) => {
          setDestination(scan, info.path);
        });
      },
      toast,
    );
  }

  function back(): void {
    if (!busy) showScreen("results");
  }

  async function recover(): Promise<void> {
    const record = scan as ScanRecord;
    const dest = destination;
    if (busy || dest === null || files.length === 0) return;
    busy = true;
    refreshButton();
    // The sheet covers the window; nothing under it may take the keyboard either.
    host.inert = true;
    const sheet = openProgressSheet(files.length, dest.display);
    let unlisten: (() => void) | null = null;
    try {
      unlisten = await bridge.listen<RecoverProgress>("recover-progress", (event) => {
        const p = event.payload;
        if (p !== null && typeof p === "object") sheet.move(p.done, p.total, p.name);
      });
      const result = await api.recover(record.id, ids, dest.path);
      unlisten();
      unlisten = null;
      sheet.move(files.length, files.length, "");
      if (setRecovery(record, result)) refreshConditions(record);
      await delay(HOLD_AT_END_MS);
      await sheet.close();
      if (state.scan === record && state.recovery === result) {
        showScreen("done");
        return;
      }
      busy = false;
      host.inert = false;
      refreshButton();
    } catch (error) {
      unlisten?.();
      await sheet.close();
      toast(String(error));
      busy = false;
      host.inert = false;
      refreshButton();
      sheet.returnFocus();
    }
  }

  const rows = kindRows(files).map((row) =>
    el("div", { class: "tr" }, [el("span", { class: "grow" }, [row.label]), el("span", { class: "num" }, [formatCount(row.count)])]),
  );

  host.append(
    el("div", { class: "window column" }, [
      el("header", { class: "topbar", [DRAG]: true }, [
        el("div", { class: "lights-space", [DRAG]: true }),
        el("button", { class: "back", type: "button", onclick: back }, [icon("back", { size: 14, stroke: 1.8 }), "Back to files"]),
        el("div", { class: "grow", [DRAG]: true }),
        stepBar(4),
      ]),
      el("div", { class: "centered" }, [
        el("div", { class: "sheet" }, [
          el("section", { class: "sheet-left", "aria-label": "What you are recovering" }, [
            el("div", { class: "heading" }, [
              el("h1", { class: "sheet-title" }, [recoverHeading(files.length)]),
              el("p", { class: "lede" }, [fromLine(scan.name, files)]),
            ]),
            el("div", { class: "table-card" }, rows),
            el("div", { class: "field-label" }, ["Save recovered files to"]),
            el("div", { class: "dest" }, [
              icon("folder", { size: 18, stroke: 1.3, class: "accent" }),
              el("div", { class: "text" }, [destText, destVolume]),
              el("button", { class: "btn-plain", type: "button", onclick: change }, ["Change…"]),
            ]),
            el("p", { class: "fine quality-note" }, [
              "Most files come back exactly as they were. If part of a file was overwritten after it was lost, no software can restore that part; we recover everything that is still there and mark the file as partly damaged.",
            ]),
          ]),
          el("section", { class: "sheet-right" }, [
            recoverButton,
            el("div", { class: "grow" }),
            el("p", { class: "fine" }, [
              icon("shield", { size: 14, class: "muted" }),
              el("span", null, [`Your files stay on ${words.thisLower} and are never uploaded.`]),
            ]),
          ]),
        ]),
      ]),
    ]),
  );

  describe(state.destination !== null ? api.describeFolder(state.destination) : api.defaultDestination(scan.id));
  return () => scope.dispose();
}
