// Events only mark the page stale; one animation frame draws whatever changed since the last.
import { Channel } from "./channel";

const redraws = new Channel<void>();
let requested = false;

export function onRedraw(fn: () => void): () => void {
  return redraws.on(fn);
}

export function scheduleRedraw(): void {
  if (requested) return;
  requested = true;
  requestAnimationFrame(() => {
    requested = false;
    redraws.emit();
  });
}
