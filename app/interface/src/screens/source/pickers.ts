// Scans that start from a dialog: a disk image, or the folder the files were deleted from.
import { api, openDialog } from "../../api";
import { beginScan } from "../../scans";
import { state } from "../../state";
import type { Scope } from "../../scope";
import { toast } from "../../toast";

const IMAGE_EXTENSIONS = ["img", "dd", "raw", "bin", "iso", "dmg"];

export function openImage(scope: Scope): void {
  scope.when(
    openDialog({
      title: "Open a disk image",
      multiple: false,
      directory: false,
      filters: [{ name: "Disk images", extensions: IMAGE_EXTENSIONS }],
    }),
    (path) => {
      if (path !== null) void beginScan({ type: "image", path }, null);
    },
    toast,
  );
}

export function scanFolder(scope: Scope): void {
  scope.when(
    openDialog({ title: "Choose the folder the files were deleted from", multiple: false, directory: true }),
    (path) => {
      if (path === null) return;
      scope.when(
        api.folderTarget(path),
        (target) => {
          const drive = state.sources.find((s) => s.id === target.bsd) ?? null;
          void beginScan(
            { type: "device", bsd: target.bsd, name: target.name },
            drive,
            target.folder === "" ? null : target.folder,
          );
        },
        toast,
      );
    },
    toast,
  );
}
