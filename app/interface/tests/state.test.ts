import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { newScanRecord, type RecoveryResult } from "../src/records";
import { onRedraw } from "../src/redraw";
import {
  dropScan,
  selectSource,
  setAccount,
  setDestination,
  setNewScan,
  setRecovery,
  setScreen,
  setSourceFilter,
  setSources,
  state,
} from "../src/state";
import { drive } from "./fixtures";

const result: RecoveryResult = {
  dest: "/home/me/Recovered",
  display: "Recovered",
  recovered: 1,
  intact: 1,
  damaged: 0,
  unchecked: 0,
  failed: 0,
  bytes: 10,
  elapsed_ms: 5,
};

describe("state", () => {
  let frames: FrameRequestCallback[] = [];
  let redraws = 0;
  let stop = (): void => {};
  const drawn = (): number => {
    const due = frames;
    frames = [];
    for (const fn of due) fn(0);
    return redraws;
  };

  beforeEach(() => {
    frames = [];
    redraws = 0;
    vi.stubGlobal("requestAnimationFrame", (fn: FrameRequestCallback) => frames.push(fn));
    stop = onRedraw(() => (redraws += 1));
  });
  afterEach(() => {
    // A frame left waiting would keep every later redraw request from being made.
    drawn();
    stop();
    vi.unstubAllGlobals();
  });

  const scan = newScanRecord(7, "CARD", null, false);
  it.each([
    ["setScreen", () => setScreen("scan"), () => state.screen === "scan"],
    ["setSources", () => setSources([drive("sdb")]), () => state.sources[0]?.id === "sdb"],
    ["selectSource", () => selectSource("sdb"), () => state.selectedSource === "sdb"],
    ["setSourceFilter", () => setSourceFilter("usb"), () => state.sourceFilter === "usb"],
    [
      "setAccount",
      () => setAccount({ available: true, oauth: [], signed_in: false, email: null, name: null, site: false }),
      () => state.account?.available === true,
    ],
    ["setNewScan", () => setNewScan(scan, "DCIM"), () => state.scan === scan && state.review.folder === "DCIM"],
    ["setDestination", () => setDestination(scan, "/home/me/Out"), () => state.destination === "/home/me/Out"],
    ["setRecovery", () => setRecovery(scan, result), () => state.recovery === result],
    ["dropScan", dropScan, () => state.scan === null],
  ])("%s changes the record and asks for one redraw", (_name, set, changed) => {
    set();
    expect(changed()).toBe(true);
    expect(drawn()).toBe(1);
  });

  it("starts each scan with a fresh review and nothing of the last recovery", () => {
    const first = newScanRecord(1, "CARD", null, false);
    setNewScan(first, null);
    setDestination(first, "/home/me/Out");
    setRecovery(first, result);
    state.review.kind = "photo";

    const second = newScanRecord(2, "CARD", null, false);
    setNewScan(second, null);
    expect(state.review.kind).toBe("all");
    expect(state.review.folder).toBeNull();
    expect(state.recovery).toBeNull();
    expect(state.destination).toBeNull();
  });

  it("keeps a recovery or destination of a scan that is no longer on show out of the record", () => {
    const old = newScanRecord(1, "OLD", null, false);
    const shown = newScanRecord(2, "NEW", null, false);
    setNewScan(shown, null);
    expect(setRecovery(old, result)).toBe(false);
    setDestination(old, "/home/me/Old");
    expect(state.recovery).toBeNull();
    expect(state.destination).toBeNull();
    expect(drawn()).toBe(1);
  });
});
