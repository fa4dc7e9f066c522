// Records as the backend sends them, shared by the mock-backend tests.
import { file } from "../tests/fixtures";

export const CARD = {
  id: "disk4",
  name: "EOS_DIGITAL",
  kind: "sd_card",
  detail: "SD card · FAT32",
  total: 64_000_000_000,
  used: 31_940_000_000,
  chance: "high",
  internal: false,
};

export type Found = Record<string, unknown>;

// A photo found by the quick pass in DCIM/100CANON, deleted and not checked yet.
export function foundFile(id: number, over: Found = {}): Found {
  return {
    ...file(id, { folder: ["DCIM", "100CANON"], has_original_folder: true, extents: [{ offset: id * 1000, len: 1000 }] }),
    ...over,
  };
}

export function progress(scanId: number, phase: string, over: Record<string, unknown> = {}) {
  return { scan_id: scanId, phase, done: 0, total: 0, rate: 0, elapsed_ms: 0, error: null, resumed: false, volume: null, ...over };
}
