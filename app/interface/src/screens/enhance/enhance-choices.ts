// What the enhance dialog offers before a job starts and what it says about the choice: the
// operations, sizes and strengths, the first choices, the time estimate and the size note.
// No DOM here.
import type { EnhanceOp, EnhanceSettings, EnhanceStatus, EnhanceStrength } from "../../api";
import { formatCount, plural } from "../../format";
import type { FoundFile } from "../../records";

export type Which = "damaged" | "all";
export type Scale = EnhanceSettings["scale"];

export interface OpChoice {
  op: EnhanceOp;
  title: string;
  note: string;
}

// In the order they are listed and sent. `thisComputer` is the platform's "this computer".
export function opChoices(thisComputer: string): OpChoice[] {
  return [
    { op: "upscale", title: "Sharpen and upscale", note: `On ${thisComputer}. Makes small or soft photos crisper.` },
    { op: "autofix", title: "Fix colour and brightness", note: `On ${thisComputer}. Lifts dull, dark or tinted photos.` },
    {
      op: "crop",
      title: "Crop away damaged parts",
      note: "Partly damaged photos only. Keeps the part that survived; nothing is invented.",
    },
    {
      op: "restore",
      title: "Restore with AI",
      note: "Repairs fading, scratches and grain. Each photo is sent to an AI service and the result is marked AI-redrawn.",
    },
  ];
}

export const OP_ORDER: readonly EnhanceOp[] = ["upscale", "autofix", "crop", "restore"];
export const NOT_AVAILABLE_TAG = "Not available yet";

export interface Labelled<T> {
  value: T;
  label: string;
  hint: string;
}

export const SCALES: readonly Labelled<Scale>[] = [
  { value: 1, label: "1×", hint: "Same size, just sharper." },
  { value: 2, label: "2×", hint: "Twice as wide and tall. Good for most photos." },
  { value: 4, label: "4×", hint: "For small, old or cropped photos." },
];

export const STRENGTHS: readonly Labelled<EnhanceStrength>[] = [
  { value: "gentle", label: "Gentle", hint: "Best for faces and skin." },
  { value: "standard", label: "Standard", hint: "Right for most photos." },
  { value: "strong", label: "Strong", hint: "Landscapes, buildings and text." },
];

export function hintOf<T>(table: readonly Labelled<T>[], value: T): string {
  return table.find((c) => c.value === value)?.hint ?? "";
}

const isDamaged = (p: Pick<FoundFile, "condition">): boolean => p.condition === "damaged";

// The formats enhancement reads; any other photo (HEIC, AVIF, RAW…) would only be skipped, so
// it is never offered.
const ENHANCEABLE = new Set(["jpg", "jpeg", "png", "bmp", "tif", "tiff", "webp"]);

function extensionOf(photo: Pick<FoundFile, "name" | "ext">): string {
  const dot = photo.name.lastIndexOf(".");
  return dot > 0 ? photo.name.slice(dot + 1) : photo.ext;
}

// Judged by the name the recovered copy carries, as the enhancement judges it.
export function canEnhance(photo: Pick<FoundFile, "name" | "ext">): boolean {
  return ENHANCEABLE.has(extensionOf(photo).replace(/[A-Z]/g, (c) => c.toLowerCase()));
}

// The line that says which offered photos were left out of the choice, and why.
export function leftOutNote(photos: readonly Pick<FoundFile, "name" | "ext">[]): string {
  if (photos.length === 0) return "";
  const formats = [...new Set(photos.map((p) => extensionOf(p).toUpperCase()).filter((f) => f !== ""))];
  const named =
    formats.length === 0
      ? "their format"
      : formats.length === 1
        ? formats[0]
        : `${formats.slice(0, -1).join(", ")} and ${formats[formats.length - 1]}`;
  return `${plural(photos.length, "photo")} left out: ${named} can't be enhanced yet.`;
}

export function disabledOps(photos: readonly Pick<FoundFile, "condition">[], status: EnhanceStatus): Set<EnhanceOp> {
  const off = new Set<EnhanceOp>();
  if (!photos.some(isDamaged)) off.add("crop");
  if (status.cloud !== true) off.add("restore");
  return off;
}

export interface Choices {
  which: Which;
  ops: Set<EnhanceOp>;
  scale: Scale;
  strength: EnhanceStrength;
  // The chosen folder's path and display; null puts the copies next to the recovered photos.
  folder: { path: string; display: string } | null;
}

// Damaged photos are the ones most worth the trouble, so they are what the dialog starts on.
export function firstChoices(photos: readonly Pick<FoundFile, "condition">[], status: EnhanceStatus): Choices {
  const damaged = photos.some(isDamaged);
  const off = disabledOps(photos, status);
  const wanted: EnhanceOp[] = damaged ? ["crop", "upscale"] : ["upscale", "autofix"];
  return {
    which: damaged ? "damaged" : "all",
    ops: new Set(wanted.filter((op) => !off.has(op))),
    scale: 2,
    strength: "standard",
    folder: null,
  };
}

export function chosenPhotos<T extends Pick<FoundFile, "condition">>(photos: readonly T[], which: Which): T[] {
  return which === "damaged" ? photos.filter(isDamaged) : [...photos];
}

// Cropping has nothing to work on when none of the chosen photos is damaged.
export function opsInEffect(ticked: ReadonlySet<EnhanceOp>, chosen: readonly Pick<FoundFile, "condition">[]): EnhanceOp[] {
  const crop = chosen.some(isDamaged);
  return OP_ORDER.filter((op) => ticked.has(op) && (op !== "crop" || crop));
}

export function settingsOf(choices: Choices): EnhanceSettings {
  return {
    ops: OP_ORDER.filter((op) => choices.ops.has(op)),
    scale: choices.scale,
    strength: choices.strength,
    folder: choices.folder?.path ?? null,
  };
}

const SECONDS_PER_PHOTO: Readonly<Record<EnhanceOp, number>> = { upscale: 2.5, autofix: 0.2, crop: 0.1, restore: 8 };
const UPSCALE_FACTOR: Readonly<Record<Scale, number>> = { 1: 0.4, 2: 1, 4: 3.5 };
export const PHOTOS_AT_A_TIME = 3;
export const LARGEST_SIDE = 8192;

export function estimateSeconds(photos: number, ops: readonly EnhanceOp[], scale: Scale): number {
  const each = ops.reduce((sum, op) => sum + SECONDS_PER_PHOTO[op] * (op === "upscale" ? UPSCALE_FACTOR[scale] : 1), 0);
  return (photos / Math.min(PHOTOS_AT_A_TIME, Math.max(1, photos))) * each;
}

export function estimateText(photos: number, ops: readonly EnhanceOp[], scale: Scale, thisComputer: string): string {
  if (ops.length === 0) return "Choose at least one thing to do.";
  const minutes = Math.max(1, Math.round(estimateSeconds(photos, ops, scale) / 60));
  return `About ${plural(minutes, "minute")}, ${PHOTOS_AT_A_TIME} photos at a time. You can keep using ${thisComputer} meanwhile.`;
}

export function primaryText(photos: number): string {
  return `Enhance ${plural(photos, "Photo")}`;
}

// The same rule the enhancement itself follows: the largest factor not above the chosen one
// that keeps the photo within the largest side.
export function scaleFor(width: number, height: number, chosen: Scale): Scale {
  const m = Math.max(width, height, 1);
  for (const factor of [4, 2, 1] as const) if (factor <= chosen && m * factor <= LARGEST_SIDE) return factor;
  return 1;
}

export function sizeNote(hint: string, name: string, width: number, height: number, chosen: Scale): string {
  const s = scaleFor(width, height, chosen);
  const from = `${formatCount(width)} × ${formatCount(height)}`;
  const to = `${formatCount(width * s)} × ${formatCount(height * s)}`;
  if (s === chosen) return `${hint} ${name}: ${from} → ${to}.`;
  if (s === 1) {
    return `${hint} ${name} is already ${from}, so it is sharpened at its own size (the app makes photos up to ${formatCount(LARGEST_SIDE)} px across).`;
  }
  return `${hint} ${name}: ${from} → ${to}; ${chosen}× would pass ${formatCount(LARGEST_SIDE)} px, so it gets ${s}×.`;
}

export function photoCount(n: number): string {
  return plural(n, "photo");
}
