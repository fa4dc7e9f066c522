// Written at build time by tsn-imgtool-exts from the engine's table of formats:
// change the table, not this file.

// Photos whose previews the backend makes with its image tool (HEIF, camera RAW).
export const IMAGE_TOOL_EXTS: readonly string[] = ["heic", "heif", "avif", "cr3", "cr2", "nef", "arw", "dng", "orf", "rw2", "pef", "srw", "nrw", "srf", "sr2", "raf"];
