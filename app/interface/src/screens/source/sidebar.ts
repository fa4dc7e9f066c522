// The source screen's sidebar: the filters with their counts, folder and image scans, the past
// recoveries, and the account and help views.
import { sideAccountLabel } from "./account-view";
import { el } from "../../dom";
import { formatCount } from "../../format";
import { readOnlyNote, windowLights, words } from "../../frame";
import { state } from "../../state";
import { icon } from "../../icons";
import { FILTER_KEYS, filterCount, type FilterKey } from "./sources";
import type { Source } from "./context";
import { machineIcon } from "./drives";

const filterLabels: Record<FilterKey, { label: string; icon: string }> = {
  all: { label: "All sources", icon: "all" },
  sd: { label: "SD cards", icon: "sd" },
  usb: { label: "USB drives", icon: "usb" },
  hdd: { label: "Hard drives", icon: "hdd" },
  mac: { label: words.thisUpper, icon: machineIcon },
};

function sideItem(
  label: string,
  iconName: string,
  onclick: () => void,
  options: { active?: boolean; count?: string; title?: string } = {},
): HTMLElement {
  return el(
    "button",
    {
      class: `side-item${options.active === true ? " active" : ""}`,
      type: "button",
      "aria-pressed": options.active === undefined ? null : String(options.active),
      title: options.title,
      onclick,
    },
    [
      icon(iconName),
      el("span", { class: "side-label" }, [label]),
      options.count === undefined ? null : el("span", { class: "side-count num" }, [options.count]),
    ],
  );
}

export function drawSidebar(source: Source, sidebar: HTMLElement): void {
  const filters = FILTER_KEYS.map((key) => {
    const n = filterCount(state.sources, key);
    return sideItem(filterLabels[key].label, filterLabels[key].icon, () => source.showDrives(key), {
      active: source.view === "drives" && state.sourceFilter === key,
      count: n === 0 ? "" : formatCount(n),
    });
  });
  const account = sideAccountLabel(state.account);
  sidebar.replaceChildren(
    windowLights(),
    el("div", { class: "side-group" }, [
      el("h2", { class: "side-heading" }, ["Recover from"]),
      ...filters,
      sideItem("Folders", "folder", source.scanFolder),
      el("h2", { class: "side-heading" }, ["Library"]),
      sideItem("Past recoveries", "clock", source.showHistory, { active: source.view === "history" }),
      sideItem("Open disk image", "disc", source.openImage),
    ]),
    el("div", { class: "spacer" }),
    el("div", { class: "side-group" }, [
      el("h2", { class: "side-heading" }, ["Account"]),
      sideItem(account, "person", source.showAccount, {
        active: source.view === "account",
        ...(state.account?.signed_in === true ? { title: account } : {}),
      }),
      sideItem("Help & support", "help", source.showHelp, { active: source.view === "help" }),
    ]),
    readOnlyNote(),
  );
}
