// What the screens say about one found file: its type, its folder, its date, the colour that
// stands in for its picture, and whether the backend can show it. No DOM here.
import { IMAGE_TOOL_EXTS } from "./image-tool-exts";
import type { Condition, FoundFile, PreviewReply } from "./records";

export interface KindFilter {
  key: string;
  label: string;
  icon: string;
}

export const KIND_FILTERS: readonly KindFilter[] = [
  { key: "all", label: "All files", icon: "all" },
  { key: "photo", label: "Photos", icon: "photo" },
  { key: "video", label: "Videos", icon: "video" },
  { key: "audio", label: "Music and audio", icon: "audio" },
  { key: "document", label: "Documents", icon: "doc" },
  { key: "archive", label: "Archives", icon: "archive" },
  { key: "other", label: "Other files", icon: "folder" },
];

export const CONDITIONS: readonly Condition[] = ["intact", "damaged", "unchecked"];

export const CONDITION_LABELS: Readonly<Record<Condition, string>> = {
  intact: "Intact",
  damaged: "Partly damaged",
  unchecked: "Not checked",
};

// The kinds a file can have, in the order every screen lists them.
export const FILE_KINDS: readonly KindFilter[] = KIND_FILTERS.filter((k) => k.key !== "all");

const KNOWN_KINDS = new Set(FILE_KINDS.map((k) => k.key));

// A kind no table knows is filed with the other files, so no file falls outside every kind.
export function kindOf(file: Pick<FoundFile, "kind">): string {
  return KNOWN_KINDS.has(file.kind) ? file.kind : "other";
}

// How many files of each kind, every kind present and at 0 when none.
export function countKinds(files: Iterable<Pick<FoundFile, "kind">>): Map<string, number> {
  const counts = new Map<string, number>(FILE_KINDS.map((k) => [k.key, 0]));
  for (const file of files) {
    const kind = kindOf(file);
    counts.set(kind, (counts.get(kind) ?? 0) + 1);
  }
  return counts;
}

// The icon standing for a file's kind.
export function kindIcon(kind: string): string {
  return FILE_KINDS.find((k) => k.key === kindOf({ kind }))?.icon ?? "folder";
}

// Photos whose previews the backend makes with its image tool (camera RAW, HEIF).
export const needsSips: ReadonlySet<string> = new Set(IMAGE_TOOL_EXTS);

const TYPE_NAMES: Record<string, string> = {};
const NAMED: [string, string[]][] = [
  ["JPEG image", ["jpg", "jpeg"]],
  ["HEIC image", ["heic"]],
  ["HEIF image", ["heif"]],
  ["PNG image", ["png"]],
  ["GIF image", ["gif"]],
  ["TIFF image", ["tif", "tiff"]],
  ["WebP image", ["webp"]],
  ["Bitmap image", ["bmp"]],
  ["Photoshop image", ["psd"]],
  ["Canon RAW", ["cr3", "cr2"]],
  ["Nikon RAW", ["nef"]],
  ["Sony RAW", ["arw"]],
  ["Fujifilm RAW", ["raf"]],
  ["Olympus RAW", ["orf"]],
  ["Panasonic RAW", ["rw2"]],
  ["DNG RAW", ["dng"]],
  ["Pentax RAW", ["pef"]],
  ["Samsung RAW", ["srw"]],
  ["MP4 video", ["mp4"]],
  ["QuickTime video", ["mov"]],
  ["MPEG-4 video", ["m4v"]],
  ["AVI video", ["avi"]],
  ["AVCHD video", ["mts", "m2ts"]],
  ["3GP video", ["3gp"]],
  ["Matroska video", ["mkv"]],
  ["WebM video", ["webm"]],
  ["Windows Media video", ["wmv"]],
  ["MPEG-TS video", ["ts"]],
  ["Ogg video", ["ogv"]],
  ["MP3 audio", ["mp3"]],
  ["WAV audio", ["wav"]],
  ["FLAC audio", ["flac"]],
  ["Ogg audio", ["ogg"]],
  ["Opus audio", ["opus"]],
  ["AAC audio", ["m4a"]],
  ["AIFF audio", ["aif", "aiff"]],
  ["Windows Media audio", ["wma"]],
  ["PDF document", ["pdf"]],
  ["Word document", ["docx", "doc"]],
  ["Excel spreadsheet", ["xlsx", "xls"]],
  ["PowerPoint presentation", ["pptx", "ppt"]],
  ["Text file", ["txt"]],
  ["Rich Text document", ["rtf"]],
  ["OpenDocument text", ["odt"]],
  ["OpenDocument spreadsheet", ["ods"]],
  ["OpenDocument presentation", ["odp"]],
  ["EPUB book", ["epub"]],
  ["Pages document", ["pages"]],
  ["Numbers spreadsheet", ["numbers"]],
  ["Keynote presentation", ["key"]],
  ["Outlook message", ["msg"]],
  ["SQLite database", ["sqlite"]],
  ["CSV spreadsheet", ["csv"]],
  ["ZIP archive", ["zip"]],
  ["7-Zip archive", ["7z"]],
  ["RAR archive", ["rar"]],
  ["Java archive", ["jar"]],
  ["Android app", ["apk"]],
];
for (const [name, exts] of NAMED) for (const ext of exts) TYPE_NAMES[ext] = name;

export function typeName(file: { ext: string }): string {
  if (file.ext === "") return "File";
  return Object.hasOwn(TYPE_NAMES, file.ext) ? TYPE_NAMES[file.ext]! : `${file.ext.toUpperCase()} file`;
}

export function folderLabel(file: Pick<FoundFile, "folder" | "has_original_folder">): string {
  if (!file.has_original_folder) return "No original folder";
  if (file.folder.length === 0) return "Top level of the drive";
  return file.folder.join(" › ");
}

const MONTHS = ["Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"];
const STAMP = /(\d{4})[-:](\d{2})[-:](\d{2})[ T](\d{2}):(\d{2})/;

// A camera or file-system date as people read it: 2024:03:07 09:05:33 gives 7 Mar 2024, 09:05.
export function formatTaken(text: string | null | undefined): string | null {
  if (typeof text !== "string") return null;
  const m = STAMP.exec(text);
  if (m === null) return null;
  const [, year, month, day, hours, minutes] = m as unknown as [string, string, string, string, string, string];
  const monthName = MONTHS[Number(month) - 1] ?? "?";
  return `${Number(day)} ${monthName} ${year}, ${hours}:${minutes}`;
}

const TILE_COLOURS = [
  "#7C8FA6", "#9A8F7E", "#6F8F86", "#8E7F93", "#A39270", "var(--faint)",
  "#6E8AA8", "#7F9479", "#A08678", "#75869C", "#8C8A6E", "#7A8E99",
];

// A steady colour per name, so a file keeps its colour until its picture arrives.
export function tileColour(name: string): string {
  let hash = 0;
  for (const ch of name) hash = (Math.imul(hash, 31) + ch.charCodeAt(0)) >>> 0;
  return TILE_COLOURS[hash % 12]!;
}

// Only a picture made by the backend is ever put in an image; anything else shows no image.
export function previewImage(reply: PreviewReply | null | undefined): string | null {
  const url = reply?.data_url;
  return typeof url === "string" && url.startsWith("data:image/") ? url : null;
}

// What stands in the picture's place when the backend answered without one: said plainly, so
// an empty picture area is never taken for one still on its way.
export function noPreviewText(condition: Condition): string {
  return condition === "damaged" ? "No preview: this file is damaged." : "No preview could be made for this file.";
}

export function canPreview(file: Pick<FoundFile, "kind" | "ext">): boolean {
  return file.kind === "photo" && file.ext !== "psd";
}
