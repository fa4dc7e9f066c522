import { describe, expect, it } from "vitest";
import { PreviewQueue, storePreview } from "../../../src/screens/results/preview-queue";
import { newScanRecord, type PreviewReply } from "../../../src/records";
import { file } from "../../fixtures";

// A queue whose requests wait until the test ends them.
function setup(has: Set<number> = new Set()) {
  const started: number[] = [];
  const ends = new Map<number, { ok(): void; fail(): void }>();
  const queue = new PreviewQueue(
    (id) =>
      new Promise<void>((ok, fail) => {
        started.push(id);
        ends.set(id, { ok, fail: () => fail(new Error("File not found.")) });
      }),
    (id) => !has.has(id),
  );
  const end = async (id: number, how: "ok" | "fail" = "ok") => {
    ends.get(id)?.[how]();
    await new Promise((r) => setTimeout(r, 0));
  };
  return { queue, started, end };
}

describe("preview queue", () => {
  it("runs at most three requests, in the order the files came near", async () => {
    const { queue, started, end } = setup();
    queue.add([1, 2, 3, 4, 5]);
    expect(started).toEqual([1, 2, 3]);
    expect(queue.inFlight).toBe(3);
    await end(2);
    expect(started).toEqual([1, 2, 3, 4]);
    await end(1, "fail");
    expect(started).toEqual([1, 2, 3, 4, 5]);
  });

  it("asks for the last picked file first when a request ends", async () => {
    const { queue, started, end } = setup();
    queue.add([1, 2, 3, 4, 5, 6]);
    for (const id of [10, 11, 12, 5, 13, 14, 15, 16, 17, 18]) queue.first(id);
    await end(1);
    await end(2);
    await end(3);
    expect(started).toEqual([1, 2, 3, 18, 17, 16]);
    expect(queue.queuedIds.slice(0, 5)).toEqual([15, 14, 13, 5, 12]);
  });

  it("skips files that got their preview meanwhile and files already asked for", async () => {
    const has = new Set<number>();
    const { queue, started, end } = setup(has);
    queue.add([1, 2, 3, 4, 5]);
    queue.add([1, 4]);
    queue.first(2);
    has.add(4);
    await end(1);
    expect(started).toEqual([1, 2, 3, 5]);
  });

  it("forgets waiting files when cleared but lets running ones end", async () => {
    const { queue, started, end } = setup();
    queue.add([1, 2, 3, 4]);
    queue.clear();
    await end(1);
    expect(started).toEqual([1, 2, 3]);
    expect(queue.inFlight).toBe(2);
  });

  it("asks again for a failed file only when it is added again", async () => {
    const { queue, started, end } = setup();
    queue.add([1]);
    await end(1, "fail");
    queue.first(1);
    expect(started).toEqual([1, 1]);
  });
});

describe("preview replies", () => {
  const reply: PreviewReply = { data_url: "data:image/jpeg;base64,AA==", width: 4, height: 3, taken: null, camera: null, condition: "damaged" };

  it("keeps a reply for the scan shown and writes its condition into the file", () => {
    const scan = newScanRecord(1, "CARD", null, false);
    scan.files.set(7, file(7));
    expect(storePreview(scan, scan, 7, reply)).toBe(true);
    expect(scan.previews.get(7)).toBe(reply);
    expect(scan.files.get(7)?.condition).toBe("damaged");
  });

  it("drops a reply whose scan is no longer the one shown, even for the same file id", () => {
    const old = newScanRecord(1, "CARD", null, false);
    const now = newScanRecord(2, "CARD", null, false);
    old.files.set(7, file(7));
    now.files.set(7, file(7));
    expect(storePreview(now, old, 7, reply)).toBe(false);
    expect(storePreview(null, old, 7, reply)).toBe(false);
    expect([old.previews.size, now.previews.size]).toEqual([0, 0]);
    expect([old.files.get(7)?.condition, now.files.get(7)?.condition]).toEqual(["unchecked", "unchecked"]);
  });
});
