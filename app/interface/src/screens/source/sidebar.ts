// The source screen's sidebar: the filters with their counts, folder and image scans, the past
// recoveries, and the account and help views.
import { sideAccountLabel } from "./account-view";
import { el, type Keyed } from "../../dom";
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

interface Item {
  label: string;
  icon: string;
  // Names the control across rebuilds, so the keyboard stays on it.
  focus: string;
  active?: boolean;
  count?: string;
  title?: string;
}

function sideItem(item: Item, onclick: () => void): HTMLElement {
  return el(
    "button",
    {
      class: `side-item${item.active === true ? " active" : ""}`,
      type: "button",
      "aria-pressed": item.active === undefined ? null : String(item.active),
      title: item.title,
      "data-focus": item.focus,
      onclick,
    },
    [
      icon(item.icon),
      el("span", { class: "side-label" }, [item.label]),
      item.count === undefined ? null : el("span", { class: "side-count num" }, [item.count]),
    ],
  );
}

// Rebuilt only when what it shows changes: a drive's "used" figure changes every few seconds on
// a machine that is writing, and the sidebar shows none of it.
export function drawSidebar(source: Source, sidebar: Keyed): void {
  const filters = FILTER_KEYS.map((key) => {
    const n = filterCount(state.sources, key);
    const item: Item = {
      ...filterLabels[key],
      focus: `filter:${key}`,
      active: source.view === "drives" && state.sourceFilter === key,
      count: n === 0 ? "" : formatCount(n),
    };
    return { key, item };
  });
  const label = sideAccountLabel(state.account);
  const history: Item = { label: "Past recoveries", icon: "clock", focus: "history", active: source.view === "history" };
  const account: Item = {
    label,
    icon: "person",
    focus: "account",
    active: source.view === "account",
    ...(state.account?.signed_in === true ? { title: label } : {}),
  };
  const help: Item = { label: "Help & support", icon: "help", focus: "help", active: source.view === "help" };
  sidebar.update(JSON.stringify([filters, history, account, help]), () => [
    windowLights(),
    el("div", { class: "side-group" }, [
      el("h2", { class: "side-heading" }, ["Recover from"]),
      ...filters.map(({ key, item }) => sideItem(item, () => source.showDrives(key))),
      sideItem({ label: "Folders", icon: "folder", focus: "folders" }, source.scanFolder),
      el("h2", { class: "side-heading" }, ["Library"]),
      sideItem(history, source.showHistory),
      sideItem({ label: "Open disk image", icon: "disc", focus: "image" }, source.openImage),
    ]),
    el("div", { class: "spacer" }),
    el("div", { class: "side-group" }, [
      el("h2", { class: "side-heading" }, ["Account"]),
      sideItem(account, source.showAccount),
      sideItem(help, source.showHelp),
    ]),
    readOnlyNote(),
  ]);
}
