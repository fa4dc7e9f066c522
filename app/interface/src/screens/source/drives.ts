// The drives view: the external drives, the computer's own, the folder row, and the footer that
// starts the scan of the selected drive.
import { el, Keyed, setText } from "../../dom";
import { formatCapacity, formatUsed } from "../../format";
import { panelHeader, platform, stepBar, words } from "../../frame";
import { selectSource, state } from "../../state";
import { icon } from "../../icons";
import { stagger } from "../../motion";
import type { SourceInfo, SourceKind } from "../../records";
import { CHANCE_LABELS, driveLists, estimateText, usagePercent } from "./sources";
import type { Source } from "./context";
import { checkForUpdate, scanBanner, scanBannerKey, updateNotice } from "./notices";
import { hideInternal, setHideInternal } from "./preference";

export const machineIcon = platform === "windows" ? "pc" : "mac";

const kindIcons: Record<SourceKind, string> = {
  sd_card: "sd",
  usb_drive: "usb",
  hard_drive: "hdd",
  external_ssd: "ssd",
  this_mac: machineIcon,
  disk_image: "disc",
};

export const selectedDrive = (): SourceInfo | undefined => state.sources.find((s) => s.id === state.selectedSource);

// A row shows one drive and is brought up to date in place: its used figure changes every few
// seconds on a machine that is writing, and a row built anew would take the keyboard with it
// and start the usage bar's easing again.
interface DriveRow {
  readonly row: HTMLElement;
  show(drive: SourceInfo): void;
}

function driveRow(source: Source, id: string): DriveRow {
  const iconBox = el("span", { class: "drive-icon" });
  const name = el("span", { class: "drive-name" });
  const detail = el("span", { class: "drive-detail" });
  const fill = el("span", { class: "usage-fill" });
  const usage = el("span", { class: "usage-text num" });
  const chance = el("span");
  const row = el(
    "button",
    {
      class: "drive-row",
      type: "button",
      "aria-pressed": "false",
      "data-key": id,
      onclick: () => source.select(id),
      ondblclick: () => {
        source.select(id);
        source.startSelected();
      },
    },
    [
      iconBox,
      el("span", { class: "drive-names" }, [name, detail]),
      el("span", { class: "drive-usage" }, [el("span", { class: "usage-bar" }, [fill]), usage]),
      el("span", { class: "spacer" }),
      chance,
      el("span", { class: "radio", "aria-hidden": "true" }),
    ],
  );
  let shownIcon: string | null = null;
  let shownChance: string | null = null;
  return {
    row,
    show(drive) {
      const iconName = kindIcons[drive.kind] ?? "sd";
      if (iconName !== shownIcon) {
        shownIcon = iconName;
        iconBox.replaceChildren(icon(iconName, { size: 20, stroke: 1.2 }));
      }
      setText(name, drive.name);
      setText(detail, drive.detail);
      fill.style.width = `${usagePercent(drive.used, drive.total)}%`;
      const capacity = formatCapacity(drive.total);
      setText(usage, drive.used === null ? capacity : `${formatUsed(drive.used)} used of ${capacity}`);
      if (drive.chance !== shownChance) {
        shownChance = drive.chance;
        chance.className = `chance chance-${drive.chance}`;
        chance.replaceChildren(el("span", { class: "chance-dot" }), CHANCE_LABELS[drive.chance] ?? "");
      }
    },
  };
}

function markSelected(row: HTMLElement, selected: boolean): void {
  if (row.classList.contains("selected") === selected) return;
  row.classList.toggle("selected", selected);
  row.setAttribute("aria-pressed", String(selected));
  row.querySelector(".radio")?.classList.toggle("on", selected);
}

// Puts these nodes in the host in this order, moving only those out of place, so nodes that
// stay keep their focus, their scroll and their running animations.
export function placeChildren(host: Node, nodes: readonly Node[]): void {
  let at = host.firstChild;
  for (const node of nodes) {
    if (node === at) at = at.nextSibling;
    else host.insertBefore(node, at);
  }
  while (at !== null) {
    const next = at.nextSibling;
    host.removeChild(at);
    at = next;
  }
}

function internalToggle(source: Source): HTMLElement {
  return el(
    "button",
    {
      class: "link toggle-internal",
      type: "button",
      onclick: () => {
        const hide = !hideInternal();
        setHideInternal(hide);
        if (hide && selectedDrive()?.internal === true) {
          selectSource(state.sources.find((s) => !s.internal)?.id ?? null);
        }
        source.redraw();
      },
    },
  );
}

function showToggle(toggle: HTMLElement, hidden: boolean): void {
  toggle.setAttribute("aria-pressed", String(hidden));
  setText(toggle, hidden ? "Show internal drives" : "Hide internal drives");
}

export interface DrivesView {
  readonly elements: HTMLElement[];
  // Brings the view up to date, changing only what differs from what it shows.
  update(): void;
}

export function drivesView(source: Source): DrivesView {
  // Rows by drive id, kept while the drive is listed.
  const rows = new Map<string, DriveRow>();
  const rowFor = (drive: SourceInfo): HTMLElement => {
    let known = rows.get(drive.id);
    if (known === undefined) {
      known = driveRow(source, drive.id);
      rows.set(drive.id, known);
    }
    known.show(drive);
    return known.row;
  };

  const emptyRow = el("div", { class: "drive-row empty", "aria-disabled": "true" }, [
    el("span", { class: "drive-icon" }, [icon("sd", { size: 20, stroke: 1.2, class: "faint" })]),
    el("span", { class: "drive-names" }, [
      el("span", { class: "drive-name" }, ["No external drives found"]),
      el("span", { class: "drive-detail" }, [`Connect the card or drive. It appears here as soon as ${words.your} sees it.`]),
    ]),
  ]);
  const externalHeading = el("h2", { class: "group" }, ["External"]);
  const externalCard = el("div", { class: "list-card" });
  const external = el("section", { class: "drive-section", "aria-label": "External drives" }, [externalHeading, externalCard]);

  const internalLine = el("div", { class: "group-line" }, [el("h2", { class: "group" }, [words.thisUpper])]);
  const toggle = internalToggle(source);
  const folderRow = el("button", { class: "drive-row folder-row", type: "button", onclick: source.scanFolder }, [
    el("span", { class: "drive-icon" }, [icon("folder", { size: 20, stroke: 1.2 })]),
    el("span", { class: "drive-names" }, [
      el("span", { class: "drive-name" }, ["A specific folder"]),
      el("span", { class: "drive-detail" }, ["Look only for files deleted from one folder on a card or USB drive"]),
    ]),
    el("span", { class: "spacer" }),
    el("span", { class: "choose" }, ["Choose…"]),
  ]);
  const internalCard = el("div", { class: "list-card" });
  const internal = el("section", { class: "drive-section", "aria-label": words.thisUpper }, [internalLine, internalCard]);
  const scroll = el("div", { class: "scroll" });

  const note = el("div", { class: "footer-note" });
  let noteKey: string | null = null;
  const startButton = el("button", { class: "btn btn-primary start-scan", type: "button", onclick: source.startSelected }, [
    "Start Scan",
  ]);

  const noticeSlot = el("div", { class: "notice-slot" });
  const bannerSlot = el("div", { class: "banner-slot" });
  const banner = new Keyed(bannerSlot);
  source.scope.when(checkForUpdate(), (update) => {
    if (update !== null) updateNotice(noticeSlot, update);
  });

  function update(): void {
    source.banner = banner;
    banner.update(scanBannerKey(), scanBanner);
    const lists = driveLists(state.sources, state.sourceFilter, hideInternal());
    const seen = new Set<string>();
    const rowOf = (drive: SourceInfo): HTMLElement => {
      seen.add(drive.id);
      return rowFor(drive);
    };
    const sections: HTMLElement[] = [];
    const entering: Element[] = [];
    if (lists.showExternal) {
      const shown = lists.external.length > 0 ? lists.external.map(rowOf) : [emptyRow];
      entering.push(externalHeading, ...shown);
      placeChildren(externalCard, shown);
      sections.push(external);
    }
    if (lists.showInternal) {
      showToggle(toggle, hideInternal());
      placeChildren(internalLine, [internalLine.firstChild as Node, ...(lists.hasInternalMatch ? [toggle] : [])]);
      const shown = [...lists.internal.map(rowOf), folderRow];
      entering.push(internalLine, ...shown);
      placeChildren(internalCard, shown);
      sections.push(internal);
    }
    placeChildren(scroll, sections);
    for (const id of [...rows.keys()]) if (!seen.has(id)) rows.delete(id);
    for (const [id, { row }] of rows) markSelected(row, id === state.selectedSource);

    const drive = selectedDrive();
    const key = drive === undefined ? "" : `${drive.id}|${drive.name}|${drive.total}`;
    if (key !== noteKey) {
      noteKey = key;
      note.replaceChildren(
        ...(drive === undefined
          ? ["Choose a drive to scan."]
          : [el("b", null, [drive.name]), ` selected. A full scan takes about ${estimateText(drive.total)}.`]),
      );
    }
    startButton.disabled = drive === undefined;

    if (source.animate) {
      source.animate = false;
      stagger(entering);
    }
  }

  const elements = [
    panelHeader([el("div", { class: "panel-title" }, ["Choose a source"]), stepBar(1)]),
    el("div", { class: "panel-main" }, [
      noticeSlot,
      bannerSlot,
      el("div", null, [
        el("h1", { class: "title" }, ["Where were the files?"]),
        el("p", { class: "lede" }, ["Tessarin scans the card or drive to find everything that can be recovered."]),
      ]),
      scroll,
      el("div", { class: "spacer" }),
    ]),
    el("footer", { class: "footer-bar" }, [note, el("div", { class: "spacer" }), startButton]),
  ];
  update();
  return { elements, update };
}
