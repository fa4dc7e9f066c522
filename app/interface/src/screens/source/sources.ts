// The drive list's rules: filters, what each view lists, the selection and the scan estimate.
import { formatCount } from "../../format";
import type { Chance, SourceInfo, SourceKind } from "../../records";

export type FilterKey = "all" | "sd" | "usb" | "hdd" | "mac";

export const FILTER_KEYS: readonly FilterKey[] = ["all", "sd", "usb", "hdd", "mac"];

const filterKinds: Record<Exclude<FilterKey, "all">, readonly SourceKind[]> = {
  sd: ["sd_card"],
  usb: ["usb_drive", "disk_image"],
  hdd: ["hard_drive", "external_ssd"],
  mac: ["this_mac"],
};

export function matchesFilter(filter: FilterKey, kind: SourceKind): boolean {
  return filter === "all" || filterKinds[filter].includes(kind);
}

// Sidebar counts include internal drives whatever the preference says.
export function filterCount(sources: readonly SourceInfo[], filter: FilterKey): number {
  return sources.filter((s) => matchesFilter(filter, s.kind)).length;
}

export const CHANCE_LABELS: Record<Chance, string> = {
  high: "High chance",
  good: "Good chance",
  varies: "Varies by drive",
  low: "Low chance",
};

export interface DriveLists {
  showExternal: boolean;
  external: SourceInfo[];
  showInternal: boolean;
  internal: SourceInfo[];
  hasInternalMatch: boolean;
}

export function driveLists(sources: readonly SourceInfo[], filter: FilterKey, hideInternal: boolean): DriveLists {
  const matching = sources.filter((s) => matchesFilter(filter, s.kind));
  const internalMatches = matching.filter((s) => s.internal);
  return {
    showExternal: filter !== "mac",
    external: filter === "mac" ? [] : matching.filter((s) => !s.internal),
    showInternal: filter === "all" || filter === "mac",
    internal: hideInternal ? [] : internalMatches,
    hasInternalMatch: internalMatches.length > 0,
  };
}

export function keyboardList(lists: DriveLists): SourceInfo[] {
  return [...lists.external, ...(lists.showInternal ? lists.internal : [])];
}

// After a new drive list: a vanished selection is cleared, and an empty one falls to the
// first external drive, so a freshly plugged card is ready to scan.
export function reconcileSelection(sources: readonly SourceInfo[], selected: string | null): string | null {
  if (selected !== null && sources.some((s) => s.id === selected)) return selected;
  return sources.find((s) => !s.internal)?.id ?? null;
}

export function moveSelection(list: readonly SourceInfo[], selected: string | null, step: 1 | -1): string | null {
  if (list.length === 0) return selected;
  const at = list.findIndex((s) => s.id === selected);
  if (at < 0) return list[0]?.id ?? null;
  const next = Math.min(list.length - 1, Math.max(0, at + step));
  return list[next]?.id ?? null;
}

// A full read at about 90 MB/s; unknown sizes still promise a minute.
export function scanMinutes(total: number): number {
  return Math.max(1, Math.round(total / 90_000_000 / 60));
}

export function estimateText(total: number): string {
  const n = scanMinutes(total);
  return n === 1 ? "1 minute" : `${formatCount(n)} minutes`;
}

export function usagePercent(used: number | null, total: number): number {
  return used !== null && total > 0 ? Math.min(100, (used / total) * 100) : 0;
}
