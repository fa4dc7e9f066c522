// What a finished job leaves for the results and compare views.
import { api, type EnhanceFinished } from "../../api";
import type { EnhancedPhoto, LeftOut } from "./enhance-job";
import { toast } from "../../toast";

export interface Folder {
  path: string;
  display: string;
}

export interface Outcome {
  finished: EnhanceFinished;
  results: readonly EnhancedPhoto[];
  leftOut: readonly LeftOut[];
  before: ReadonlyMap<number, string>;
  folder: Folder | null;
}

export function reveal(path: string): void {
  api.reveal(path).catch((error: unknown) => toast(String(error)));
}
