// The offer to enhance the recovered photos: the button, and the hint in the damaged banner
// that can become a link to the same thing.
import type { EnhanceStatus } from "../../api";
import { Channel } from "../../channel";
import { el, setText } from "../../dom";
import {
  ENHANCE_AFTER,
  ENHANCE_HINT,
  ENHANCE_LEAD,
  ENHANCE_LINK,
  enhanceButtonText,
  enhanceOffer,
  photosToEnhance,
} from "./done-view";
import { enhanceStatusOnce } from "../../enhance-status";
import { icon } from "../../icons";
import type { FoundFile, RecoveryResult, ScanRecord } from "../../records";
import type { Scope } from "../../scope";

export interface EnhanceRequest {
  scanId: number;
  photos: FoundFile[];
  dest: string;
  destDisplay: string;
}

// The enhance dialog listens here when it is part of the program; until then the done screen
// neither offers enhancement nor asks whether it is available.
export const enhanceRequests = new Channel<EnhanceRequest>();

export interface Offer {
  readonly button: HTMLButtonElement;
  readonly hint: HTMLElement;
  // The chosen set changed.
  chose(): void;
  // A photo's condition may have changed.
  refresh(): void;
}

export function enhanceOfferFor(
  scope: Scope,
  scan: ScanRecord,
  result: RecoveryResult,
  photos: FoundFile[],
  chosen: ReadonlySet<number>,
): Offer {
  let status: EnhanceStatus | null = null;
  const label = el("span", null, [enhanceButtonText(0)]);
  const button = el("button", { class: "btn btn-magic", type: "button", hidden: true, onclick: enhance }, [
    icon("sparkle"),
    label,
  ]);
  const hint = el("span", { class: "enhance-hint" }, [ENHANCE_HINT]);
  let linked = false;

  function enhance(): void {
    enhanceRequests.emit({
      scanId: scan.id,
      photos: photosToEnhance(photos, chosen),
      dest: result.dest,
      destDisplay: result.display,
    });
  }

  function refresh(): void {
    const offer = enhanceOffer(status, photos);
    button.hidden = !offer.button;
    if (offer.damagedLink === linked) return;
    linked = offer.damagedLink;
    hint.replaceChildren(
      ...(linked
        ? [ENHANCE_LEAD, el("button", { class: "link-btn", type: "button", onclick: enhance }, [ENHANCE_LINK]), ENHANCE_AFTER]
        : [ENHANCE_HINT]),
    );
  }

  if (enhanceRequests.heard && photos.length > 0) {
    scope.when(enhanceStatusOnce(), (answer) => {
      status = answer;
      refresh();
    });
  }

  return { button, hint, chose: () => setText(label, enhanceButtonText(chosen.size)), refresh };
}
