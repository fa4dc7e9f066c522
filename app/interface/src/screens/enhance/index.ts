// The enhance dialog: opened from the done screen over the recovered photos, one at a time.
import "./enhance.css";
import { enhanceStatusOnce } from "../../enhance-status";
import { enhanceRequests, type EnhanceRequest } from "../done/enhance";
import { chooseView } from "./choose";
import { openSheet } from "./sheet";

let opening = false;

export async function openEnhanceDialog(request: EnhanceRequest): Promise<void> {
  // A second click while the first is opening or open must not stack a second dialog.
  if (opening) return;
  opening = true;
  const status = await enhanceStatusOnce();
  if (status === null) {
    opening = false;
    return;
  }
  chooseView(
    openSheet(request, status, () => {
      opening = false;
    }),
  );
}

// From now on the done screen offers enhancement.
export function listenForEnhanceRequests(): () => void {
  return enhanceRequests.on((request) => void openEnhanceDialog(request));
}
