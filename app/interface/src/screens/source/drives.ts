// The drives view: the external drives, the computer's own, the folder row, and the footer that
// starts the scan of the selected drive.
import { el, Keyed } from "../../dom";
import { formatCapacity, formatUsed } from "../../format";
import { panelHeader, platform, state, stepBar, words } from "../../frame";
import { icon } from "../../icons";
import { stagger } from "../../motion";
import type { SourceInfo, SourceKind } from "../../records";
import { CHANCE_LABELS, driveLists, estimateText, usagePercent } from "../../sources";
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

function driveRow(source: Source, drive: SourceInfo): HTMLElement {
  const selected = drive.id === state.selectedSource;
  const capacity = formatCapacity(drive.total);
  return el(
    "button",
    {
      class: `drive-row${selected ? " selected" : ""}`,
      type: "button",
      "aria-pressed": String(selected),
      "data-key": drive.id,
      onclick: () => source.select(drive.id),
      ondblclick: () => {
        source.select(drive.id);
        source.startSelected();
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
      el("span", { class: `chance chance-${drive.chance}` }, [el("span", { class: "chance-dot" }), CHANCE_LABELS[drive.chance] ?? ""]),
      el("span", { class: `radio${selected ? " on" : ""}`, "aria-hidden": "true" }),
    ],
  );
}

function internalToggle(source: Source): HTMLElement {
  const hidden = hideInternal();
  return el(
    "button",
    {
      class: "link toggle-internal",
      type: "button",
      "aria-pressed": String(hidden),
      onclick: () => {
        const hide = !hideInternal();
        setHideInternal(hide);
        if (hide && selectedDrive()?.internal === true) {
          state.selectedSource = state.sources.find((s) => !s.internal)?.id ?? null;
        }
        source.redraw();
      },
    },
    [hidden ? "Show internal drives" : "Hide internal drives"],
  );
}

export function drivesPanel(source: Source): HTMLElement[] {
  const lists = driveLists(state.sources, state.sourceFilter, hideInternal());
  const row = (drive: SourceInfo): HTMLElement => driveRow(source, drive);
  const animated: Element[] = [];
  const sections: HTMLElement[] = [];
  if (lists.showExternal) {
    const heading = el("h2", { class: "group" }, ["External"]);
    const rows =
      lists.external.length > 0
        ? lists.external.map(row)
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
    const toggle = lists.hasInternalMatch ? internalToggle(source) : null;
    const heading = el("div", { class: "group-line" }, [el("h2", { class: "group" }, [words.thisUpper]), toggle]);
    const folderRow = el("button", { class: "drive-row folder-row", type: "button", onclick: source.scanFolder }, [
      el("span", { class: "drive-icon" }, [icon("folder", { size: 20, stroke: 1.2 })]),
      el("span", { class: "drive-names" }, [
        el("span", { class: "drive-name" }, ["A specific folder"]),
        el("span", { class: "drive-detail" }, ["Look only for files deleted from one folder on a card or USB drive"]),
      ]),
      el("span", { class: "spacer" }),
      el("span", { class: "choose" }, ["Choose…"]),
    ]);
    const rows = [...lists.internal.map(row), folderRow];
    animated.push(heading, ...rows);
    sections.push(
      el("section", { class: "drive-section", "aria-label": words.thisUpper }, [heading, el("div", { class: "list-card" }, rows)]),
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
  source.banner = new Keyed(bannerSlot);
  source.banner.update(scanBannerKey(), scanBanner);
  source.scope.when(checkForUpdate(), (update) => {
    if (update !== null && noticeSlot.isConnected) updateNotice(noticeSlot, update);
  });

  if (source.animate) {
    source.animate = false;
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
      el("button", { class: "btn btn-primary", type: "button", disabled: drive === undefined, onclick: source.startSelected }, [
        "Start Scan",
      ]),
    ]),
  ];
}
