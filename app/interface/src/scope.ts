// Everything a screen starts (timers, listeners, subscriptions, command replies) belongs to
// its scope and ends with it, so a screen that is gone can no longer act on the page.

export class Scope {
  private disposers: (() => void)[] = [];
  private live = true;

  get alive(): boolean {
    return this.live;
  }

  add(dispose: () => void): void {
    if (this.live) this.disposers.push(dispose);
    else dispose();
  }

  timeout(fn: () => void, ms: number): void {
    const handle = setTimeout(() => {
      if (this.live) fn();
    }, ms);
    this.add(() => clearTimeout(handle));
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
    const disposers = this.disposers.reverse();
    this.disposers = [];
    for (const dispose of disposers) {
      try {
        dispose();
      } catch (error) {
        console.error(error);
      }
    }
  }
}
