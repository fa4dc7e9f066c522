// Preview requests outlive a visit to the screen: one queue per scan, whose answers are kept in
// the scan record for the next visit, the viewer and the done screen.
import { api } from "../../api";
import { Channel } from "../../channel";
import { canPreview } from "../../files";
import { state } from "../../state";
import { PreviewQueue, storePreview } from "./preview-queue";
import type { ScanRecord } from "../../records";
import { scheduleRedraw } from "../../redraw";

export const GRID_PX = 480;

// Told when a preview has arrived, so the screen on show can redraw the file's tile.
export const previewArrivals = new Channel<{ scan: ScanRecord; id: number }>();

const queues = new WeakMap<ScanRecord, PreviewQueue>();

export function queueFor(scan: ScanRecord): PreviewQueue {
  let queue = queues.get(scan);
  if (queue === undefined) {
    queue = new PreviewQueue(
      (id) =>
        api.preview(scan.id, id, GRID_PX).then(
          (reply) => {
            const before = scan.files.get(id)?.condition;
            if (!storePreview(state.scan, scan, id, reply)) return;
            previewArrivals.emit({ scan, id });
            // A condition the preview settled moves the sidebar's counts and the filters.
            if (scan.files.get(id)?.condition !== before) scheduleRedraw();
          },
          // A failed preview shows nothing; the file is asked for again when it is picked.
          () => {},
        ),
      (id) => {
        const file = scan.files.get(id);
        return file !== undefined && canPreview(file) && !scan.previews.has(id);
      },
    );
    queues.set(scan, queue);
  }
  return queue;
}
