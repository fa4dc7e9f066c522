// Events only mark the page stale; one animation frame draws whatever changed since the last.
const subscribers = new Set<() => void>();
let requested = false;

export function onRedraw(fn: () => void): () => void {
  subscribers.add(fn);
  return () => {
    subscribers.delete(fn);
  };
}

export function scheduleRedraw(): void {
  if (requested) return;
  requested = true;
  requestAnimationFrame(() => {
    requested = false;
    for (const fn of [...subscribers]) {
      try {
        fn();
      } catch (error) {
        console.error(error);
      }
    }
  });
}
