// Small records for the unit tables.
import type { FoundFile, SourceInfo } from "../src/records";

export function file(id: number, over: Partial<FoundFile> = {}): FoundFile {
  return {
    id,
    name: `IMG_${id}.JPG`,
    folder: [],
    has_original_folder: false,
    size: 1000,
    kind: "photo",
    ext: "jpg",
    deleted: true,
    found_by: "quick_scan",
    modified: null,
    extents: [{ offset: 0, len: 1000 }],
    condition: "unchecked",
    likely_overwritten: false,
    ...over,
  };
}

export function drive(id: string, over: Partial<SourceInfo> = {}): SourceInfo {
  return {
    id,
    name: id.toUpperCase(),
    kind: "sd_card",
    detail: "SD card",
    total: 64e9,
    used: null,
    chance: "high",
    internal: false,
    ...over,
  };
}

export const INTERNAL = drive("disk0", { name: "Computer", kind: "this_mac", chance: "low", internal: true });
