// The command table: every backend call the screens make goes through one of these.
import { createBridge, windowTransport, type Bridge } from "./bridge";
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
  enhanceStatus: () => bridge.invoke<EnhanceStatus>("enhance_status"),
};

export function openDialog(options: DialogOptions): Promise<string | null> {
  return bridge.invoke<string | null>("plugin:dialog|open", { options: Object.freeze({ ...options }) });
}
