import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { Channel } from "../src/channel";
import { Scope } from "../src/scope";

// Animation frames that run only when the test says so.
function fakeFrames() {
  const waiting = new Map<number, FrameRequestCallback>();
  let next = 1;
  vi.stubGlobal("requestAnimationFrame", (fn: FrameRequestCallback) => {
    waiting.set(next, fn);
    return next++;
  });
  vi.stubGlobal("cancelAnimationFrame", (id: number) => waiting.delete(id));
  return {
    get pending() {
      return waiting.size;
    },
    run() {
      const due = [...waiting.values()];
      waiting.clear();
      for (const fn of due) fn(0);
    },
  };
}

describe("scope", () => {
  beforeEach(() => {
    vi.useFakeTimers();
  });
  afterEach(() => {
    vi.useRealTimers();
    vi.unstubAllGlobals();
    vi.restoreAllMocks();
  });

  it("ends what it holds once, newest first, and at once what comes after its end", () => {
    const scope = new Scope();
    const ended: string[] = [];
    scope.add(() => ended.push("first"));
    const release = scope.add(() => ended.push("released"));
    scope.add(() => ended.push("last"));
    release();
    release();
    expect(ended).toEqual(["released"]);
    scope.dispose();
    scope.dispose();
    expect(ended).toEqual(["released", "last", "first"]);
    scope.add(() => ended.push("late"));
    expect(ended).toEqual(["released", "last", "first", "late"]);
  });

  it("keeps ending the rest when one fails", () => {
    const scope = new Scope();
    const ended: string[] = [];
    const logged = vi.spyOn(console, "error").mockImplementation(() => {});
    scope.add(() => ended.push("kept"));
    scope.add(() => {
      throw new Error("broken");
    });
    scope.dispose();
    expect(ended).toEqual(["kept"]);
    expect(logged).toHaveBeenCalledOnce();
  });

  // `run` starts one timer or frame on the scope and answers its cancel; `tick` lets it run.
  const timers = [
    {
      name: "timeout",
      run: (scope: Scope, fn: () => void) => scope.timeout(fn, 500),
      tick: () => vi.advanceTimersByTime(500),
    },
    {
      name: "frame",
      run: (scope: Scope, fn: () => void) => scope.frame(fn),
      tick: () => frames.run(),
    },
  ];
  let frames: ReturnType<typeof fakeFrames>;
  beforeEach(() => {
    frames = fakeFrames();
  });

  it.each(timers)("$name runs once while the scope lives", ({ run, tick }) => {
    const scope = new Scope();
    const fn = vi.fn();
    run(scope, fn);
    expect(fn).not.toHaveBeenCalled();
    tick();
    tick();
    expect(fn).toHaveBeenCalledOnce();
  });

  it.each(timers)("$name never runs once cancelled or once the scope has ended", ({ run, tick }) => {
    const cancelled = new Scope();
    const ended = new Scope();
    const late = new Scope();
    late.dispose();
    const fn = vi.fn();
    run(cancelled, fn)();
    run(ended, fn);
    ended.dispose();
    run(late, fn);
    tick();
    expect(fn).not.toHaveBeenCalled();
    expect(vi.getTimerCount() + frames.pending).toBe(0);
  });

  // A screen lives through a whole scan, redrawing on a timer: what has run must not pile up
  // in the scope until the screen goes.
  it("forgets timers and frames that have run", () => {
    const scope = new Scope();
    const clear = vi.spyOn(globalThis, "clearTimeout");
    for (let i = 0; i < 100; i += 1) {
      scope.timeout(() => {}, 10);
      scope.frame(() => {});
      vi.advanceTimersByTime(10);
      frames.run();
    }
    const cancelFrame = vi.fn();
    vi.stubGlobal("cancelAnimationFrame", cancelFrame);
    scope.dispose();
    expect(clear).not.toHaveBeenCalled();
    expect(cancelFrame).not.toHaveBeenCalled();
  });
});

describe("channel", () => {
  it("tells every listener until it leaves, and says whether anyone listens", () => {
    const news = new Channel<number>();
    expect(news.heard).toBe(false);
    const a: number[] = [];
    const b: number[] = [];
    const leaveA = news.on((n) => a.push(n));
    news.on((n) => b.push(n));
    expect(news.heard).toBe(true);
    news.emit(1);
    leaveA();
    news.emit(2);
    expect(a).toEqual([1]);
    expect(b).toEqual([1, 2]);
  });

  it("still tells the others when one listener throws", () => {
    const news = new Channel<void>();
    const logged = vi.spyOn(console, "error").mockImplementation(() => {});
    const heard = vi.fn();
    news.on(() => {
      throw new Error("broken");
    });
    news.on(heard);
    news.emit();
    expect(heard).toHaveBeenCalledOnce();
    expect(logged).toHaveBeenCalledOnce();
    logged.mockRestore();
  });

  it("ends a listener's subscription with the scope that took it", () => {
    const news = new Channel<string>();
    const scope = new Scope();
    const heard: string[] = [];
    scope.add(news.on((s) => heard.push(s)));
    news.emit("before");
    scope.dispose();
    news.emit("after");
    expect(heard).toEqual(["before"]);
    expect(news.heard).toBe(false);
  });
});
