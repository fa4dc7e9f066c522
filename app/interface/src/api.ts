// The command table: every backend call the screens make goes through one of these.
import { createBridge, windowTransport, type Bridge } from "./bridge";
import { returningFocus } from "./focus";
import type { FoundFile, PreviewReply, RecoveryResult, ScanTarget, SourceInfo } from "./records";

export const bridge: Bridge = createBridge(windowTransport(window));

export interface FolderTarget {
  bsd: string;
  name: string;
  total: number;
  folder: string;
}

// A folder described for display: "display" joins its components with " › ", "volume" names
// the drive it is on and its free space.
export interface FolderInfo {
  path: string;
  display: string;
  volume: string;
}

export interface EnhanceStatus {
  local: boolean;
  cloud: boolean;
}

export type EnhanceOp = "upscale" | "autofix" | "crop" | "restore";
export type EnhanceStrength = "gentle" | "standard" | "strong";

// What an enhancement job is asked to do; the backend reads the keys in this order.
export interface EnhanceSettings {
  ops: EnhanceOp[];
  scale: 1 | 2 | 4;
  strength: EnhanceStrength;
  folder: string | null;
}

export interface EnhanceTile {
  col: number;
  row: number;
  data_url: string | null;
}

// One step of one photo of a job. Pictures are JPEG data URLs; what a step does not carry is
// left out.
export interface EnhanceProgress {
  job: number;
  file_id: number;
  index: number;
  total: number;
  state: "working" | "done" | "skipped" | "failed";
  cols: number;
  rows: number;
  tiles_done: number;
  tile: EnhanceTile | null;
  stage_url?: string;
  width?: number;
  height?: number;
  before_url?: string;
  result_url?: string;
  path?: string;
  ai_redrawn?: boolean;
  reason?: string;
}

// The one last event of a job.
export interface EnhanceFinished {
  job: number;
  enhanced: number;
  skipped: number;
  failed: number;
  stopped: boolean;
}

// What the backend says about accounts; `oauth` is not read by the page.
export interface AccountStatus {
  available: boolean;
  oauth: string[];
  signed_in: boolean;
  email: string | null;
  name: string | null;
  site: boolean;
}

// One support request of a signed-in account.
export interface SupportRequest {
  subject: string;
  ref: string;
  status: string;
  updated: string;
}

export interface AccountOverview {
  tickets: SupportRequest[];
}

export interface PastRecovery {
  at: number;
  source: string;
  files: number;
  bytes: number;
  damaged: number;
  dest: string;
}

export interface UpdateInfo {
  version: string;
  notes: string;
}

export interface DialogOptions {
  title: string;
  multiple?: boolean;
  directory?: boolean;
  filters?: { name: string; extensions: string[] }[];
  canCreateDirectories?: boolean;
  defaultPath?: string;
}

export const api = {
  listSources: () => bridge.invoke<SourceInfo[]>("list_sources"),
  startScan: (target: ScanTarget) => bridge.invoke<number>("start_scan", { target }),
  setPaused: (scanId: number, paused: boolean) => bridge.invoke<null>("set_paused", { scanId, paused }),
  stopScan: (scanId: number) => bridge.invoke<null>("stop_scan", { scanId }),
  reveal: (path: string) => bridge.invoke<null>("reveal", { path }),
  checkUpdate: () => bridge.invoke<UpdateInfo | null>("check_update"),
  installUpdate: () => bridge.invoke<null>("install_update"),
  pastRecoveries: () => bridge.invoke<PastRecovery[]>("past_recoveries"),
  folderTarget: (path: string) => bridge.invoke<FolderTarget>("folder_target", { path }),
  scanFiles: (scanId: number) => bridge.invoke<FoundFile[]>("scan_files", { scanId }),
  preview: (scanId: number, fileId: number, maxPx: number) =>
    bridge.invoke<PreviewReply>("preview", { scanId, fileId, maxPx }),
  defaultDestination: (scanId: number) => bridge.invoke<FolderInfo>("default_destination", { scanId }),
  describeFolder: (path: string) => bridge.invoke<FolderInfo>("describe_folder", { path }),
  recover: (scanId: number, fileIds: number[], dest: string) =>
    bridge.invoke<RecoveryResult>("recover_files", { scanId, fileIds, dest }),
  accountStatus: () => bridge.invoke<AccountStatus>("account_status"),
  accountSendCode: (email: string) => bridge.invoke<string>("account_send_code", { email }),
  accountVerify: (challenge: string, code: string) => bridge.invoke<AccountStatus>("account_verify", { challenge, code }),
  accountSignOut: () => bridge.invoke<null>("account_sign_out"),
  accountOverview: () => bridge.invoke<AccountOverview>("account_overview"),
  openSite: (path: string) => bridge.invoke<null>("open_site", { path }),
  appVersion: () => bridge.invoke<string>("plugin:app|version"),
  enhanceStatus: () => bridge.invoke<EnhanceStatus>("enhance_status"),
  enhance: (scanId: number, fileIds: number[], settings: EnhanceSettings) =>
    bridge.invoke<number>("enhance_start", { scanId, fileIds, settings }),
  enhanceStop: (job: number) => bridge.invoke<null>("enhance_stop", { job }),
};

export function openDialog(options: DialogOptions): Promise<string | null> {
  return returningFocus(bridge.invoke<string | null>("plugin:dialog|open", { options: Object.freeze({ ...options }) }));
}
