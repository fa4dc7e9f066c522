// Everything a screen starts (timers, frames, listeners, observers, subscriptions, command
// replies) belongs to its scope and ends with it, so a screen that is gone can no longer act on
// the page.

export class Scope {
  // A timer or frame that has run leaves the set, so a screen that lives through a long scan
  // does not collect one entry per tick.
  private disposers = new Set<() => void>();
  private live = true;

  get alive(): boolean {
    return this.live;
  }

  // Returns a release that ends the thing at once and forgets it; after the scope has ended it
  // does nothing.
  add(dispose: () => void): () => void {
    // Wrapped, so the same dispose added twice still runs twice.
    return this.track(() => dispose());
  }

  // Runs `fn` once after `ms`, unless the scope ends first. Returns the cancel.
  timeout(fn: () => void, ms: number): () => void {
    return this.later((run) => setTimeout(run, ms), (handle) => clearTimeout(handle), fn);
  }

  // Runs `fn` on the next animation frame, unless the scope ends first. Returns the cancel.
  frame(fn: () => void): () => void {
    return this.later((run) => requestAnimationFrame(run), (handle) => cancelAnimationFrame(handle), fn);
  }

  listen<K extends keyof WindowEventMap>(
    target: Window,
    type: K,
    fn: (e: WindowEventMap[K]) => void,
    options?: AddEventListenerOptions,
  ): void;
  listen(target: EventTarget, type: string, fn: (e: Event) => void, options?: AddEventListenerOptions): void;
  listen(target: EventTarget, type: string, fn: (e: Event) => void, options?: AddEventListenerOptions): void {
    target.addEventListener(type, fn, options);
    this.add(() => target.removeEventListener(type, fn, options));
  }

  // An intersection observer that stops watching when the scope ends.
  intersections(fn: IntersectionObserverCallback, options: IntersectionObserverInit): IntersectionObserver {
    const observer = new IntersectionObserver(fn, options);
    this.add(() => observer.disconnect());
    return observer;
  }

  // Runs the handlers for a reply only while the scope lives; later replies are dropped.
  when<T>(promise: Promise<T>, ok: (value: T) => void, fail: (error: string) => void = () => {}): void {
    promise.then(
      (value) => {
        if (this.live) ok(value);
      },
      (error: unknown) => {
        if (this.live) fail(String(error));
      },
    );
  }

  dispose(): void {
    if (!this.live) return;
    this.live = false;
    const disposers = [...this.disposers].reverse();
    this.disposers.clear();
    for (const dispose of disposers) {
      try {
        dispose();
      } catch (error) {
        console.error(error);
      }
    }
  }

  private later<H>(start: (run: () => void) => H, cancel: (handle: H) => void, fn: () => void): () => void {
    const handle = start(() => {
      this.disposers.delete(entry);
      if (this.live) fn();
    });
    const entry = (): void => cancel(handle);
    return this.track(entry);
  }

  private track(entry: () => void): () => void {
    if (!this.live) {
      entry();
      return () => {};
    }
    this.disposers.add(entry);
    return () => {
      if (this.disposers.delete(entry)) entry();
    };
  }
}
