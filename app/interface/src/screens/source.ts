// The first screen: the drives that can be scanned, disk images and folder scans, past
// recoveries, and a way back to a scan that is still open.
import { api, openDialog, type PastRecovery, type UpdateInfo } from "../api";
import { el, isEditableTarget, Keyed } from "../dom";
import { formatCapacity, formatCount, formatSize, formatUsed, formatWhen, plural } from "../format";
import { beginScan, panelHeader, platform, readOnlyNote, showScreen, state, stepBar, windowLights, words } from "../frame";
import { icon } from "../icons";
import { stagger } from "../motion";
import { modKeyHeld } from "../platform";
import { isRunning, type SourceInfo, type SourceKind } from "../records";
import { onRedraw } from "../redraw";
import { Scope } from "../scope";
import {
  CHANCE_LABELS,
  driveLists,
  estimateText,
  FILTER_KEYS,
  filterCount,
  keyboardList,
  moveSelection,
  reconcileSelection,
  usagePercent,
  type FilterKey,
} from "../sources";
import { toast } from "../toast";

const POLL_MS = 3000;
const PREF_KEY = "tsn.hideInternal";

function readHideInternal(): boolean {
  try {
    return window.localStorage.getItem(PREF_KEY) === "1";
  } catch {
    return false;
  }
}

let hideInternal = readHideInternal();

function storeHideInternal(): void {
  try {
    window.localStorage.setItem(PREF_KEY, hideInternal ? "1" : "0");
  } catch {
    // Not being able to remember the choice must not stop the screen.
  }
}

// One update check per run, shared by every draw; a failed check is no update.
let updateCheck: Promise<UpdateInfo | null> | null = null;
function checkForUpdate(): Promise<UpdateInfo | null> {
  updateCheck ??= api.checkUpdate().catch(() => null);
  return updateCheck;
}

const machineIcon = platform === "windows" ? "pc" : "mac";

const kindIcons: Record<SourceKind, string> = {
  sd_card: "sd",
  usb_drive: "usb",
  hard_drive: "hdd",
  external_ssd: "ssd",
  this_mac: machineIcon,
  disk_image: "disc",
};

const filterLabels: Record<FilterKey, { label: string; icon: string }> = {
  all: { label: "All sources", icon: "all" },
  sd: { label: "SD cards", icon: "sd" },
  usb: { label: "USB drives", icon: "usb" },
  hdd: { label: "Hard drives", icon: "hdd" },
  mac: { label: words.thisUpper, icon: machineIcon },
};

const IMAGE_EXTENSIONS = ["img", "dd", "raw", "bin", "iso", "dmg"];

type View = "drives" | "history";

export function sourceScreen(host: HTMLElement): () => void {
  const scope = new Scope();
  let view: View = "drives";
  let animate = true;
  let lastListText: string | null = null;
  let history: PastRecovery[] | null = null;
  let banner: Keyed | null = null;

  const sidebar = el("aside", { class: "sidebar" });
  const panel = el("main", { class: "panel" });
  host.append(el("div", { class: "window" }, [sidebar, panel]));

  const selectedDrive = (): SourceInfo | undefined => state.sources.find((s) => s.id === state.selectedSource);

  function redraw(): void {
    drawSidebar();
    drawPanel();
  }

  function select(id: string): void {
    if (state.selectedSource === id) return;
    state.selectedSource = id;
    redraw();
  }

  function startSelected(): void {
    const drive = selectedDrive();
    if (drive === undefined) return;
    if (drive.internal) {
      toast(`Scanning ${words.your}'s own drive is not available yet. Choose a card or USB drive.`);
      return;
    }
    void beginScan({ type: "device", bsd: drive.id, name: drive.name }, drive);
  }

  function openImage(): void {
    scope.when(
      openDialog({
        title: "Open a disk image",
        multiple: false,
        directory: false,
        filters: [{ name: "Disk images", extensions: IMAGE_EXTENSIONS }],
      }),
      (path) => {
        if (path !== null) void beginScan({ type: "image", path }, null);
      },
      toast,
    );
  }

  function scanFolder(): void {
    scope.when(
      openDialog({ title: "Choose the folder the files were deleted from", multiple: false, directory: true }),
      (path) => {
        if (path === null) return;
        scope.when(
          api.folderTarget(path),
          (target) => {
            const drive = state.sources.find((s) => s.id === target.bsd) ?? null;
            void beginScan(
              { type: "device", bsd: target.bsd, name: target.name },
              drive,
              target.folder === "" ? null : target.folder,
            );
          },
          toast,
        );
      },
      toast,
    );
  }

  function showDrives(filter: FilterKey): void {
    if (view !== "drives") animate = true;
    view = "drives";
    state.sourceFilter = filter;
    redraw();
  }

  function showHistory(): void {
    view = "history";
    redraw();
    animate = true;
    scope.when(
      api.pastRecoveries(),
      (list) => {
        history = list;
        if (view === "history") redraw();
      },
      () => {
        history = [];
        if (view === "history") redraw();
      },
    );
  }

  // The drive list: the next poll starts 3 s after the previous answer, so a slow drive tool
  // never has two lists on their way and an old answer cannot bring back an unplugged card.
  function poll(): void {
    scope.when(
      api.listSources(),
      (list) => {
        scope.timeout(poll, POLL_MS);
        const text = JSON.stringify(list);
        if (text === lastListText) return;
        lastListText = text;
        state.sources = Array.isArray(list) ? list : [];
        state.selectedSource = reconcileSelection(state.sources, state.selectedSource);
        if (view === "drives") redraw();
        else drawSidebar();
      },
      (error) => {
        scope.timeout(poll, POLL_MS);
        toast(error);
      },
    );
  }

  function sideItem(
    label: string,
    iconName: string,
    onclick: () => void,
    options: { active?: boolean; count?: string } = {},
  ): HTMLElement {
    return el(
      "button",
      {
        class: `side-item${options.active === true ? " active" : ""}`,
        type: "button",
        "aria-pressed": options.active === undefined ? null : String(options.active),
        onclick,
      },
      [
        icon(iconName),
        el("span", { class: "side-label" }, [label]),
        options.count === undefined ? null : el("span", { class: "side-count num" }, [options.count]),
      ],
    );
  }

  function drawSidebar(): void {
    const filters = FILTER_KEYS.map((key) => {
      const n = filterCount(state.sources, key);
      return sideItem(filterLabels[key].label, filterLabels[key].icon, () => showDrives(key), {
        active: view === "drives" && state.sourceFilter === key,
        count: n === 0 ? "" : formatCount(n),
      });
    });
    sidebar.replaceChildren(
      windowLights(),
      el("div", { class: "side-group" }, [
        el("h2", { class: "side-heading" }, ["Recover from"]),
        ...filters,
        sideItem("Folders", "folder", scanFolder),
        el("h2", { class: "side-heading" }, ["Library"]),
        sideItem("Past recoveries", "clock", showHistory, { active: view === "history" }),
        sideItem("Open disk image", "disc", openImage),
      ]),
      el("div", { class: "spacer" }),
      readOnlyNote(),
    );
  }

  function driveRow(drive: SourceInfo): HTMLElement {
    const selected = drive.id === state.selectedSource;
    const capacity = formatCapacity(drive.total);
    return el(
      "button",
      {
        class: `drive-row${selected ? " selected" : ""}`,
        type: "button",
        "aria-pressed": String(selected),
        "data-key": drive.id,
        onclick: () => select(drive.id),
        ondblclick: () => {
          select(drive.id);
          startSelected();
        },
      },
      [
        el("span", { class: "drive-icon" }, [icon(kindIcons[drive.kind] ?? "sd", { size: 20, stroke: 1.2 })]),
        el("span", { class: "drive-names" }, [
          el("span", { class: "drive-name" }, [drive.name]),
          el("span", { class: "drive-detail" }, [drive.detail]),
        ]),
        el("span", { class: "drive-usage" }, [
          el("span", { class: "usage-bar" }, [
            el("span", { class: "usage-fill", style: { width: `${usagePercent(drive.used, drive.total)}%` } }),
          ]),
          el("span", { class: "usage-text num" }, [
            drive.used === null ? capacity : `${formatUsed(drive.used)} used of ${capacity}`,
          ]),
        ]),
        el("span", { class: "spacer" }),
        el("span", { class: `chance chance-${drive.chance}` }, [
          el("span", { class: "chance-dot" }),
          CHANCE_LABELS[drive.chance] ?? "",
        ]),
        el("span", { class: `radio${selected ? " on" : ""}`, "aria-hidden": "true" }),
      ],
    );
  }

  function scanBannerKey(): string {
    const scan = state.scan;
    return scan === null ? "none" : `${scan.id}|${isRunning(scan)}|${scan.files.size}`;
  }

  function scanBanner(): HTMLElement | null {
    const scan = state.scan;
    if (scan === null) return null;
    const count = scan.files.size;
    if (isRunning(scan)) {
      return el("div", { class: "banner ok scan-banner" }, [
        icon("clock"),
        el("span", { class: "banner-text" }, [
          `Still scanning ${scan.name}: ${formatCount(count)} ${count === 1 ? "file" : "files"} found so far.`,
        ]),
        el("button", { class: "link", type: "button", onclick: () => showScreen("scan") }, ["Back to Scan"]),
      ]);
    }
    return el("div", { class: "banner note scan-banner" }, [
      icon("info"),
      el("span", { class: "banner-text" }, [`${scan.name}: ${plural(count, "file")} found.`]),
      count > 0
        ? el("button", { class: "link", type: "button", onclick: () => showScreen("results") }, ["Back to Results"])
        : el("button", { class: "link", type: "button", onclick: () => showScreen("scan") }, ["Back to Scan"]),
    ]);
  }

  function updateNotice(slot: HTMLElement, update: UpdateInfo): void {
    const link = el("button", { class: "link", type: "button" }, ["Restart to Update"]);
    link.addEventListener("click", () => {
      link.textContent = "Updating…";
      link.disabled = true;
      api.installUpdate().catch((error: unknown) => {
        toast(String(error));
        link.textContent = "Restart to Update";
        link.disabled = false;
      });
    });
    slot.replaceChildren(
      el("div", { class: "banner ok" }, [
        icon("info"),
        el("span", { class: "banner-text" }, [`Version ${update.version} is ready.`]),
        link,
      ]),
    );
  }

  function drivesPanel(): HTMLElement[] {
    const lists = driveLists(state.sources, state.sourceFilter, hideInternal);
    const animated: Element[] = [];
    const sections: HTMLElement[] = [];
    if (lists.showExternal) {
      const heading = el("h2", { class: "group" }, ["External"]);
      const rows =
        lists.external.length > 0
          ? lists.external.map(driveRow)
          : [
              el("div", { class: "drive-row empty", "aria-disabled": "true" }, [
                el("span", { class: "drive-icon" }, [icon("sd", { size: 20, stroke: 1.2, class: "faint" })]),
                el("span", { class: "drive-names" }, [
                  el("span", { class: "drive-name" }, ["No external drives found"]),
                  el("span", { class: "drive-detail" }, [
                    `Connect the card or drive. It appears here as soon as ${words.your} sees it.`,
                  ]),
                ]),
              ]),
            ];
      animated.push(heading, ...rows);
      sections.push(
        el("section", { class: "drive-section", "aria-label": "External drives" }, [
          heading,
          el("div", { class: "list-card" }, rows),
        ]),
      );
    }
    if (lists.showInternal) {
      const toggle = lists.hasInternalMatch
        ? el(
            "button",
            {
              class: "link toggle-internal",
              type: "button",
              "aria-pressed": String(hideInternal),
              onclick: () => {
                hideInternal = !hideInternal;
                storeHideInternal();
                if (hideInternal && selectedDrive()?.internal === true) {
                  state.selectedSource = state.sources.find((s) => !s.internal)?.id ?? null;
                }
                redraw();
              },
            },
            [hideInternal ? "Show internal drives" : "Hide internal drives"],
          )
        : null;
      const heading = el("div", { class: "group-line" }, [el("h2", { class: "group" }, [words.thisUpper]), toggle]);
      const folderRow = el("button", { class: "drive-row folder-row", type: "button", onclick: scanFolder }, [
        el("span", { class: "drive-icon" }, [icon("folder", { size: 20, stroke: 1.2 })]),
        el("span", { class: "drive-names" }, [
          el("span", { class: "drive-name" }, ["A specific folder"]),
          el("span", { class: "drive-detail" }, ["Look only for files deleted from one folder on a card or USB drive"]),
        ]),
        el("span", { class: "spacer" }),
        el("span", { class: "choose" }, ["Choose…"]),
      ]);
      const rows = [...lists.internal.map(driveRow), folderRow];
      animated.push(heading, ...rows);
      sections.push(
        el("section", { class: "drive-section", "aria-label": words.thisUpper }, [
          heading,
          el("div", { class: "list-card" }, rows),
        ]),
      );
    }

    const drive = selectedDrive();
    const note =
      drive === undefined
        ? el("div", { class: "footer-note" }, ["Choose a drive to scan."])
        : el("div", { class: "footer-note" }, [
            el("b", null, [drive.name]),
            ` selected. A full scan takes about ${estimateText(drive.total)}.`,
          ]);

    const noticeSlot = el("div", { class: "notice-slot" });
    const bannerSlot = el("div", { class: "banner-slot" });
    banner = new Keyed(bannerSlot);
    banner.update(scanBannerKey(), scanBanner);
    scope.when(checkForUpdate(), (update) => {
      if (update !== null && noticeSlot.isConnected) updateNotice(noticeSlot, update);
    });

    if (animate) {
      animate = false;
      stagger(animated);
    }
    return [
      panelHeader([el("div", { class: "panel-title" }, ["Choose a source"]), stepBar(1)]),
      el("div", { class: "panel-main" }, [
        noticeSlot,
        bannerSlot,
        el("div", null, [
          el("h1", { class: "title" }, ["Where were the files?"]),
          el("p", { class: "lede" }, ["Tessarin scans the card or drive to find everything that can be recovered."]),
        ]),
        el("div", { class: "scroll" }, sections),
        el("div", { class: "spacer" }),
      ]),
      el("footer", { class: "footer-bar" }, [
        note,
        el("div", { class: "spacer" }),
        el("button", { class: "btn btn-primary", type: "button", disabled: drive === undefined, onclick: startSelected }, [
          "Start Scan",
        ]),
      ]),
    ];
  }

  function historyPanel(): HTMLElement[] {
    banner = null;
    let rows: HTMLElement[];
    if (history === null) {
      rows = [el("div", { class: "history-row empty", "aria-disabled": "true" }, ["Loading…"])];
    } else if (history.length === 0) {
      rows = [
        el("div", { class: "history-row empty", "aria-disabled": "true" }, [
          icon("clock", { size: 20, class: "faint" }),
          el("span", { class: "drive-names" }, [
            el("span", { class: "drive-name" }, ["No recoveries yet"]),
            el("span", { class: "drive-detail" }, [
              "When you recover files, they are listed here so you can find them again.",
            ]),
          ]),
        ]),
      ];
    } else {
      rows = history.map((entry) =>
        el(
          "button",
          {
            class: "history-row",
            type: "button",
            onclick: () => {
              api.reveal(entry.dest).catch((error: unknown) => toast(String(error)));
            },
          },
          [
            icon("folder", { size: 20, stroke: 1.2 }),
            el("span", { class: "drive-names" }, [
              el("span", { class: "drive-name" }, [`${entry.source} · ${plural(entry.files, "file")}`]),
              el("span", { class: "drive-detail" }, [
                `${formatWhen(entry.at)} · ${formatSize(entry.bytes)}${entry.damaged > 0 ? ` · ${formatCount(entry.damaged)} partly damaged` : ""}`,
              ]),
            ]),
            el("span", { class: "spacer" }),
            el("span", { class: "choose" }, [words.reveal]),
          ],
        ),
      );
    }
    if (animate && history !== null) {
      animate = false;
      stagger(rows);
    }
    const count = history?.length ?? 0;
    return [
      panelHeader([el("div", { class: "panel-title" }, ["Past recoveries"])]),
      el("div", { class: "panel-main" }, [
        el("div", null, [
          el("h1", { class: "title" }, ["Past recoveries"]),
          el("p", { class: "lede" }, [
            `Files you recovered stay where you saved them. Open a recovery to see its folder in ${words.fileManager}.`,
          ]),
        ]),
        el("div", { class: "scroll" }, [el("div", { class: "list-card" }, rows)]),
        el("div", { class: "spacer" }),
      ]),
      el("footer", { class: "footer-bar" }, [
        el("div", { class: "footer-note" }, [
          count > 0 ? `${plural(count, "recovery", "recoveries")} on ${words.thisLower}.` : "",
        ]),
        el("div", { class: "spacer" }),
        el("button", { class: "btn", type: "button", onclick: () => showDrives(state.sourceFilter) }, [
          "Choose a Source",
        ]),
      ]),
    ];
  }

  function drawPanel(): void {
    // Keep the keyboard on the same row across a rebuild.
    const focused = document.activeElement;
    const focusKey = focused instanceof HTMLElement && panel.contains(focused) ? focused.dataset.key : undefined;
    panel.replaceChildren(...(view === "drives" ? drivesPanel() : historyPanel()));
    if (focusKey !== undefined) panel.querySelector<HTMLElement>(`[data-key="${CSS.escape(focusKey)}"]`)?.focus();
  }

  scope.listen(window, "keydown", (e) => {
    if (view !== "drives" || e.altKey || modKeyHeld(platform, e) || e.defaultPrevented) return;
    const t = e.target;
    if (t instanceof Element && t.closest("input, textarea") !== null) return;
    if (isEditableTarget(t)) return;
    if (e.key === "ArrowDown" || e.key === "ArrowUp") {
      e.preventDefault();
      const list = keyboardList(driveLists(state.sources, state.sourceFilter, hideInternal));
      const next = moveSelection(list, state.selectedSource, e.key === "ArrowDown" ? 1 : -1);
      if (next !== null && next !== state.selectedSource) {
        state.selectedSource = next;
        redraw();
      }
    } else if (e.key === "Enter" && state.selectedSource !== null) {
      e.preventDefault();
      startSelected();
    }
  });

  scope.add(
    onRedraw(() => {
      banner?.update(scanBannerKey(), scanBanner);
    }),
  );

  redraw();
  poll();
  return () => scope.dispose();
}
