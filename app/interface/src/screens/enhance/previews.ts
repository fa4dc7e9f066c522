// The dialog's small previews: asked once per photo while it is open and shared by the mosaic,
// the size note and the filmstrip. A failure counts as no picture.
import { api } from "../../api";
import type { PreviewReply } from "../../records";

export const THUMB_PX = 240;

export class Thumbs {
  private readonly asked = new Map<number, Promise<PreviewReply | null>>();

  constructor(private readonly scanId: number) {}

  get(fileId: number): Promise<PreviewReply | null> {
    let reply = this.asked.get(fileId);
    if (reply === undefined) {
      reply = api.preview(this.scanId, fileId, THUMB_PX).then(
        (r) => (r !== null && typeof r === "object" ? r : null),
        () => null,
      );
      this.asked.set(fileId, reply);
    }
    return reply;
  }
}
