import { describe, expect, it } from "vitest";
import { createBridge, windowTransport, type Transport } from "../src/bridge";

// A transport whose far end the test plays.
function fakeTransport() {
  const sent: string[] = [];
  let reply: (text: string) => void = () => {};
  let event: (text: string) => void = () => {};
  const transport: Transport = {
    send: (text) => sent.push(text),
    onReply: (h) => (reply = h),
    onEvent: (h) => (event = h),
  };
  return { transport, sent, reply: (t: string) => reply(t), event: (t: string) => event(t) };
}

describe("bridge", () => {
  it("sends each call with its own id and matches replies out of order", async () => {
    const far = fakeTransport();
    const bridge = createBridge(far.transport);
    const a = bridge.invoke("stop_scan", { scanId: 1 });
    const b = bridge.invoke("past_recoveries");
    const calls = far.sent.map((t) => JSON.parse(t));
    expect(calls).toEqual([
      { id: 1, cmd: "stop_scan", args: { scanId: 1 } },
      { id: 2, cmd: "past_recoveries", args: {} },
    ]);
    far.reply(JSON.stringify({ id: 2, ok: [] }));
    far.reply(JSON.stringify({ id: 1, ok: null }));
    await expect(b).resolves.toEqual([]);
    await expect(a).resolves.toBeNull();
  });

  it("rejects with the backend's text unchanged", async () => {
    const far = fakeTransport();
    const bridge = createBridge(far.transport);
    const call = bridge.invoke("stop_scan", { scanId: 9 });
    far.reply(JSON.stringify({ id: 1, error: "That scan is no longer open." }));
    await expect(call).rejects.toBe("That scan is no longer open.");
  });

  it("ignores replies it cannot read or did not ask for", async () => {
    const far = fakeTransport();
    const bridge = createBridge(far.transport);
    const call = bridge.invoke("account_status");
    for (const bad of ["", "not json", "[1]", '{"id":"1","ok":1}', '{"id":7,"ok":1}']) far.reply(bad);
    far.reply(JSON.stringify({ id: 1, ok: { available: false } }));
    await expect(call).resolves.toEqual({ available: false });
  });

  it("delivers events by name in order until unlistened", async () => {
    const far = fakeTransport();
    const bridge = createBridge(far.transport);
    const seen: unknown[] = [];
    const stop = await bridge.listen("scan-progress", (e) => seen.push(e.payload));
    far.event(JSON.stringify({ event: "scan-found", payload: 0 }));
    far.event(JSON.stringify({ event: "scan-progress", payload: 1 }));
    far.event(JSON.stringify({ event: "scan-progress", payload: 2 }));
    stop();
    far.event(JSON.stringify({ event: "scan-progress", payload: 3 }));
    expect(seen).toEqual([1, 2]);
  });

  it("keeps delivering when one handler throws", async () => {
    const far = fakeTransport();
    const bridge = createBridge(far.transport);
    const seen: string[] = [];
    const quiet = console.error;
    console.error = () => {};
    try {
      await bridge.listen("e", () => {
        throw new Error("boom");
      });
      await bridge.listen("e", () => seen.push("second"));
      far.event(JSON.stringify({ event: "e", payload: null }));
    } finally {
      console.error = quiet;
    }
    expect(seen).toEqual(["second"]);
  });

  it("crosses window events as texts only", async () => {
    const target = new EventTarget();
    const bridge = createBridge(windowTransport(target));
    target.addEventListener("tsn:call", (e) => {
      const call = JSON.parse((e as CustomEvent<string>).detail);
      target.dispatchEvent(new CustomEvent("tsn:reply", { detail: { id: call.id, ok: "object" } }));
      target.dispatchEvent(
        new CustomEvent("tsn:reply", { detail: JSON.stringify({ id: call.id, ok: call.cmd }) }),
      );
    });
    await expect(bridge.invoke("plugin:app|version")).resolves.toBe("plugin:app|version");
  });
});
