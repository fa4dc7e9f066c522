import { describe, expect, it } from "vitest";
import type { EnhanceFinished, EnhanceProgress } from "../../../src/api";
import {
  finalText,
  JobEvents,
  JobProgress,
  resultsNote,
  resultsTitle,
  revealTarget,
  savedText,
  stageWidth,
  stripStart,
  thumbState,
  tilePlacement,
  timeLeft,
  workingStatus,
} from "../../../src/screens/enhance/enhance-job";
import { file } from "../../fixtures";

function step(job: number, index: number, state: EnhanceProgress["state"], over: Partial<EnhanceProgress> = {}): EnhanceProgress {
  return { job, file_id: 100 + index, index, total: 3, state, cols: 6, rows: 4, tiles_done: 0, tile: null, ...over };
}

function end(job: number, over: Partial<EnhanceFinished> = {}): EnhanceFinished {
  return { job, enhanced: 1, skipped: 0, failed: 0, stopped: false, ...over };
}

function recorder() {
  const seen: string[] = [];
  const events = new JobEvents({
    progress: (p) => seen.push(`progress ${p.job}/${p.index}/${p.state}`),
    finished: (f) => seen.push(`finished ${f.job}`),
  });
  return { seen, events };
}

describe("the events of one job", () => {
  it("holds what comes before the job is known and applies its own in order after", () => {
    const { seen, events } = recorder();
    events.progress(step(7, 0, "working"));
    events.progress(step(6, 0, "working"));
    events.progress(step(7, 0, "done"));
    events.finished(end(6));
    expect(seen).toEqual([]);
    events.started(7);
    expect(seen).toEqual(["progress 7/0/working", "progress 7/0/done"]);
    expect(events.id).toBe(7);
  });

  it("applies a job's end that came before its start was answered", () => {
    const { seen, events } = recorder();
    events.progress(step(3, 0, "done"));
    events.finished(end(3));
    events.started(3);
    expect(seen).toEqual(["progress 3/0/done", "finished 3"]);
  });

  it("drops another job's events of both kinds once the job is known", () => {
    const { seen, events } = recorder();
    events.started(4);
    events.progress(step(5, 0, "working"));
    events.finished(end(5));
    events.progress(step(4, 1, "working"));
    events.finished(end(4));
    expect(seen).toEqual(["progress 4/1/working", "finished 4"]);
  });

  it.each([
    ["nothing", null],
    ["a text", "enhance"],
    ["no job", { index: 0, state: "done" }],
    ["a job given as text", { job: "4", index: 0, state: "done" }],
  ])("ignores a payload of %s", (_name, payload) => {
    const { seen, events } = recorder();
    events.started(4);
    events.progress(payload);
    events.finished(payload);
    expect(seen).toEqual([]);
  });

  it("keeps the first answer", () => {
    const { seen, events } = recorder();
    events.started(4);
    events.started(5);
    events.finished(end(5));
    expect(seen).toEqual([]);
  });
});

describe("what each photo received", () => {
  const chosen = [file(100, { name: "A.JPG" }), file(101, { name: "B.JPG" }), file(102, { name: "C.JPG" })];
  const tile = (col: number, row: number) => ({ col, row, data_url: `data:image/jpeg;base64,${col}${row}` });

  it("keeps tiles, pictures and outcomes per photo, results in the order they finished", () => {
    const job = new JobProgress(chosen);
    job.apply(step(1, 0, "working", { stage_url: "data:s0", width: 4000, height: 3000, before_url: "data:b0" }));
    job.apply(step(1, 1, "working", { tile: tile(0, 0), tiles_done: 1 }));
    job.apply(step(1, 1, "working", { tile: tile(1, 0), tiles_done: 2 }));
    job.apply(step(1, 1, "done", { result_url: "data:r1", path: "/p/B (enhanced).jpg", tiles_done: 24 }));
    job.apply(step(1, 2, "skipped", { reason: "Nothing to improve" }));
    job.apply(step(1, 0, "done", { result_url: "data:r0", path: "/p/A (enhanced).jpg", ai_redrawn: true }));

    expect(job.photos.get(0)?.stage).toEqual({ url: "data:s0", width: 4000, height: 3000 });
    expect(job.photos.get(1)?.tiles.map((t) => [t.col, t.row])).toEqual([
      [0, 0],
      [1, 0],
    ]);
    expect(job.before.get(100)).toBe("data:b0");
    expect(job.finishedCount).toBe(3);
    expect(job.results).toEqual([
      { fileId: 101, name: "B.JPG", resultUrl: "data:r1", path: "/p/B (enhanced).jpg", aiRedrawn: false },
      { fileId: 100, name: "A.JPG", resultUrl: "data:r0", path: "/p/A (enhanced).jpg", aiRedrawn: true },
    ]);
    expect([0, 1, 2].map((i) => thumbState(job.photos.get(i)))).toEqual(["done", "done", "skipped"]);
  });

  it("counts a photo's end once, and a done photo without a picture is no result", () => {
    const job = new JobProgress(chosen);
    expect(job.apply(step(1, 0, "done"))?.ended).toBe(true);
    expect(job.apply(step(1, 0, "done", { result_url: "data:r0" }))?.ended).toBe(false);
    expect(job.finishedCount).toBe(1);
    expect(job.results).toEqual([]);
  });

  it("keeps a tile sent without a picture as a finished part", () => {
    const job = new JobProgress(chosen);
    const applied = job.apply(step(1, 0, "working", { tile: { col: 2, row: 1, data_url: null }, tiles_done: 9 }));
    expect(applied?.tile).toEqual({ col: 2, row: 1, url: null });
    expect(job.photos.get(0)?.tiles).toEqual([{ col: 2, row: 1, url: null }]);
  });

  it("lists failed photos and those skipped for a reason of their own, with the reason", () => {
    const job = new JobProgress(chosen);
    job.apply(step(1, 0, "skipped", { reason: "This format can't be enhanced yet" }));
    job.apply(step(1, 1, "skipped", { reason: "Nothing to improve" }));
    job.apply(step(1, 2, "failed"));
    expect(job.leftOut).toEqual([
      { fileId: 100, name: "A.JPG", reason: "This format can't be enhanced yet", skipped: true },
      { fileId: 102, name: "C.JPG", reason: "Could not be enhanced", skipped: false },
    ]);
  });

  it("marks photos not started, under way and ended", () => {
    const job = new JobProgress(chosen);
    job.apply(step(1, 1, "working"));
    job.apply(step(1, 2, "failed"));
    expect([0, 1, 2].map((i) => thumbState(job.photos.get(i)))).toEqual(["next", "current", "failed"]);
  });

  // Started photos by index, those ended, the one shown and whether its hold lasts.
  it.each<[string, number[], number[], number | null, boolean, number | null]>([
    ["an empty stage takes the first started photo", [2, 1], [], null, false, 1],
    ["an empty stage waits for a start", [], [], null, false, null],
    ["a photo under way keeps the stage", [0, 1], [1], 0, false, null],
    ["an ended photo keeps the stage while held", [0, 1], [0], 0, true, null],
    ["after the hold, the lowest photo under way", [0, 1, 2], [0, 1], 0, false, 2],
    ["with nothing under way the last photo stays", [0, 1], [0, 1], 1, false, null],
  ])("%s", (_name, started, ended, shown, holding, next) => {
    const job = new JobProgress(chosen);
    for (const i of started) job.apply(step(1, i, "working"));
    for (const i of ended) job.apply(step(1, i, "done"));
    expect(job.nextOnStage(shown, holding)).toBe(next);
  });
});

describe("the working texts", () => {
  it.each<[Partial<EnhanceProgress>, string]>([
    [{ state: "done" }, "Enhanced"],
    [{ state: "done", ai_redrawn: true }, "Restored by AI"],
    [{ state: "skipped", reason: "Nothing to improve" }, "Nothing to improve"],
    [{ state: "skipped" }, "Nothing to do"],
    [{ state: "failed", reason: "Could not open the recovered photo" }, "Could not open the recovered photo"],
    [{ state: "failed", reason: "" }, "Could not be enhanced"],
  ])("%j reads %s", (event, text) => {
    expect(finalText({ state: "done", ...event })).toBe(text);
  });

  it.each([
    [false, 5, "Sharpening · part 5 of 24"],
    [true, 24, "Restoring · part 24 of 24"],
  ])("tile status while restoring is %s", (restoring, done, text) => {
    expect(workingStatus(restoring, done, 6, 4)).toBe(text);
  });

  it.each([
    [10, 3, 3, "Finishing…"],
    [10, 1, 3, "Less than a minute left"],
    [40, 1, 3, "About 1 minute left"],
    [90, 1, 3, "About 3 minutes left"],
    [600, 2, 10, "About 40 minutes left"],
  ])("after %i s with %i of %i finished: %s", (seconds, finished, total, text) => {
    expect(timeLeft(seconds, finished, total)).toBe(text);
  });

  it.each([
    [0, 0],
    [3, 1],
    [4, 2],
    [9, 3],
    [11, 3],
  ])("the filmstrip around photo %i of 12 starts at %i", (centre, start) => {
    expect(stripStart(centre, 12)).toBe(start);
  });

  it("starts a short filmstrip at its first photo", () => {
    expect(stripStart(5, 4)).toBe(0);
  });

  it.each([
    [4000, 3000, 453],
    [6000, 2000, 510],
    [2000, 3000, 227],
    [null, null, 510],
  ])("a %s x %s photo makes the stage %i px wide", (w, h, px) => {
    expect(stageWidth(w, h)).toBe(px);
  });

  it("lays each tile's part of a full picture over the grid", () => {
    expect(tilePlacement(0, 0, 6, 4)).toEqual({ size: "600% 400%", position: "0% 0%" });
    expect(tilePlacement(5, 3, 6, 4)).toEqual({ size: "600% 400%", position: "100% 100%" });
    expect(tilePlacement(3, 1, 6, 4).position).toBe(`60% ${(1 / 3) * 100}%`);
    expect(tilePlacement(0, 0, 1, 1)).toEqual({ size: "100% 100%", position: "0% 0%" });
  });
});

describe("the results texts", () => {
  it.each([
    [{ skipped: 0, failed: 0, stopped: false }, ""],
    [{ skipped: 1, failed: 0, stopped: false }, "1 photo had nothing to improve."],
    [
      { skipped: 2, failed: 1, stopped: true },
      "2 photos had nothing to improve. 1 photo could not be enhanced. Stopped before the end; the rest were left as they are.",
    ],
    [{ skipped: 0, failed: 0, stopped: true }, "Stopped before the end; the rest were left as they are."],
  ])("%j", (finished, note) => {
    expect(resultsNote(finished)).toBe(note);
  });

  it.each([
    // Two photos in a format the job cannot read and one that needed nothing.
    [{ skipped: 3, failed: 0, stopped: false }, 2, "1 photo had nothing to improve. 2 photos could not be enhanced."],
    [{ skipped: 2, failed: 1, stopped: false }, 2, "3 photos could not be enhanced."],
    // More reasoned skips than the job counted never make a negative count.
    [{ skipped: 1, failed: 0, stopped: false }, 4, "1 photo could not be enhanced."],
  ])("%j with %i skipped for a reason of their own", (finished, reasoned, note) => {
    expect(resultsNote(finished, reasoned)).toBe(note);
  });

  it("names where the copies went", () => {
    expect(resultsTitle(1)).toBe("1 photo enhanced");
    expect(resultsTitle(0)).toBe("0 photos enhanced");
    expect(savedText("backup › photos", "Pictures › Recovered")).toBe("Saved in backup › photos. Click one to compare.");
    expect(savedText(null, "Pictures › Recovered")).toBe(
      "Saved beside the originals in Pictures › Recovered, named “(enhanced)”. Click one to compare.",
    );
  });

  it("shows the first copy, else the chosen folder, else the recovery's folder", () => {
    const copy = { fileId: 1, name: "A.JPG", resultUrl: "data:r", path: "/p/A (enhanced).jpg", aiRedrawn: false };
    expect(revealTarget([copy], "/backup", "/dest")).toBe("/p/A (enhanced).jpg");
    expect(revealTarget([], "/backup", "/dest")).toBe("/backup");
    expect(revealTarget([], null, "/dest")).toBe("/dest");
  });
});
