// One kind of news, told to whoever listens at the time. A listener that throws is logged and
// the others still hear; one that leaves while the news is being told still hears it this time.
export class Channel<T> {
  private readonly listeners = new Set<(value: T) => void>();

  get heard(): boolean {
    return this.listeners.size > 0;
  }

  // Returns the unsubscribe, so a scope can take it as it is.
  on(fn: (value: T) => void): () => void {
    this.listeners.add(fn);
    return () => {
      this.listeners.delete(fn);
    };
  }

  emit(value: T): void {
    for (const fn of [...this.listeners]) {
      try {
        fn(value);
      } catch (error) {
        console.error(error);
      }
    }
  }
}
