// The working view: starts the job, follows its events, and shows one photo at a time being
// sharpened while the filmstrip and the counts follow all of them.
import { api, bridge, type EnhanceFinished, type EnhanceProgress, type EnhanceSettings } from "../../api";
import { el, progressBar, setText } from "../../dom";
import {
  countText,
  finalText,
  JobEvents,
  JobProgress,
  percentDone,
  thumbState,
  timeLeft,
  workingHeading,
  workingStatus,
  type PhotoRecord,
} from "./enhance-job";
import { previewImage } from "../../files";
import type { FoundFile } from "../../records";
import { toast } from "../../toast";
import type { Folder } from "./outcome";
import { resultsView } from "./results";
import type { Dialog } from "./sheet";
import { Stage } from "./stage";
import { Filmstrip } from "./strip";

// A finished photo stays on the stage long enough to be seen finished.
const HOLD_MS = 700;
const MOVE_ON_MS = 720;
const RESULTS_AFTER_MS = 450;
const STAGE_PX = 1000;

export function startJob(dialog: Dialog, photos: FoundFile[], settings: EnhanceSettings, folder: Folder | null): void {
  const { request } = dialog;
  const job = new JobProgress(photos);
  const restoring = settings.ops.includes("restore");
  const began = performance.now();
  let stopping = false;
  let over = false;
  let shown: number | null = null;
  // Whether the stage holds the picture of the photo it shows.
  let loaded = false;
  let holdUntil = 0;

  const stage = new Stage();
  const captionName = el("b");
  // Empty until a photo is on the stage, so an empty caption shows no lone dot.
  const separator = document.createTextNode("");
  const status = el("span");
  const bar = progressBar("Enhancement progress");
  const counted = el("span", { class: "num" }, [countText(0, photos.length)]);
  const time = el("span", { class: "num" }, ["Starting…"]);
  const stopButton = el("button", { class: "btn", type: "button", onclick: stop }, ["Stop"]);

  // Made with the view, whose scope its pictures belong to.
  let strip!: Filmstrip;
  const scope = dialog.show("working", stop, (mine) => {
    strip = new Filmstrip(photos, dialog.thumbs, mine);
    return [
      el("h2", { class: "modal-title" }, [workingHeading(photos.length)]),
      stage.element,
      el("div", { class: "enh-caption" }, [captionName, separator, status]),
      strip.element,
      bar.element,
      el("div", { class: "meta" }, [counted, time]),
      el("div", { class: "enh-actions" }, [el("p", { class: "enh-note" }, ["Stopping keeps the photos already finished."]), stopButton]),
    ];
  });

  strip.centre(0);

  const events = new JobEvents({ progress: applyProgress, finished: finish });
  let stopListening: () => void = () => {};

  function stop(): void {
    const id = events.id;
    if (id === null || stopping || over) return;
    stopping = true;
    stopButton.disabled = true;
    setText(stopButton, "Stopping…");
    api.enhanceStop(id).catch(() => {});
  }

  function loadStage(record: PhotoRecord, url: string, width: number | null, height: number | null): void {
    stage.load(url, width, height, record.cols, record.rows);
    loaded = true;
    for (const tile of record.tiles) stage.paint(tile.col, tile.row, tile.url);
    const final = record.final;
    if (final === null) return;
    if (final.state === "done") stage.finish(final.ai_redrawn === true);
    setText(status, finalText(final));
  }

  function take(index: number): void {
    const record = job.photos.get(index);
    if (record === undefined) return;
    shown = index;
    loaded = false;
    setText(captionName, job.file(record.fileId)?.name ?? "");
    separator.data = " · ";
    setText(status, "Starting…");
    strip.centre(index);
    if (record.stage !== null) {
      loadStage(record, record.stage.url, record.stage.width, record.stage.height);
      return;
    }
    scope.when(
      api.preview(request.scanId, record.fileId, STAGE_PX),
      (reply) => {
        const url = previewImage(reply);
        if (shown !== index || loaded || url === null) return;
        loadStage(record, url, reply.width ?? null, reply.height ?? null);
      },
      () => {},
    );
  }

  function moveOn(): void {
    const next = job.nextOnStage(shown, performance.now() < holdUntil);
    if (next !== null) take(next);
  }

  function showCounts(): void {
    bar.set(percentDone(job.finishedCount, job.total));
    setText(counted, countText(job.finishedCount, job.total));
    setText(time, timeLeft((performance.now() - began) / 1000, job.finishedCount, job.total));
  }

  function applyProgress(p: EnhanceProgress): void {
    const applied = job.apply(p);
    if (applied === null) return;
    const { record, tile, ended } = applied;
    const onStage = shown === record.index;
    strip.mark(record.index, thumbState(record));
    if (tile !== null && onStage && loaded) {
      stage.paint(tile.col, tile.row, tile.url);
      setText(status, workingStatus(restoring, p.tiles_done, record.cols, record.rows));
    } else if (!ended && tile === null && onStage && !loaded && record.stage !== null && typeof p.stage_url === "string") {
      loadStage(record, record.stage.url, record.stage.width, record.stage.height);
    }
    if (ended) {
      if (onStage) {
        if (loaded && p.state === "done") stage.finish(p.ai_redrawn === true);
        setText(status, finalText(p));
        holdUntil = performance.now() + HOLD_MS;
        scope.timeout(moveOn, MOVE_ON_MS);
      }
      showCounts();
    }
    moveOn();
    strip.centre(shown ?? record.index);
  }

  function finish(f: EnhanceFinished): void {
    if (over) return;
    over = true;
    stopListening();
    scope.timeout(
      () => resultsView(dialog, { finished: f, results: [...job.results], leftOut: [...job.leftOut], before: new Map(job.before), folder }),
      RESULTS_AFTER_MS,
    );
  }

  async function run(): Promise<void> {
    const offs = await Promise.all([
      bridge.listen<unknown>("enhance-progress", (e) => events.progress(e.payload)),
      bridge.listen<unknown>("enhance-finished", (e) => events.finished(e.payload)),
    ]);
    stopListening = scope.add(() => {
      for (const off of offs) off();
    });
    scope.when(
      api.enhance(
        request.scanId,
        photos.map((p) => p.id),
        settings,
      ),
      (id) => events.started(id),
      (error) => {
        toast(error);
        dialog.close();
      },
    );
  }
  void run();
}
