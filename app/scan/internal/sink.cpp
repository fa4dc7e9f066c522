#include "app/scan/internal/sink.h"

#include <cmath>
#include <utility>

#include <fmt/format.h>

#include "app/scan/checker.h"
#include "app/scan/json_forms.h"
#include "app/scan/session.h"

namespace tsn {
namespace {

void check_batch(ScanSink& sink) {
  const auto now = sink.app.now();
  if (now - sink.last_batch < kEventInterval) return;
  emit_scan_found(sink.app, *sink.scan, sink.batch);
  sink.last_batch = now;
}

void on_progress(ScanSink& sink, std::uint64_t d) {
  ScanProgress& p = *sink.progress;
  if (!p.has_base) {
    p.base_done = d;
    p.has_base = true;
  }
  p.done = d;
  if (sink.app.now() - p.last_emit >= kEventInterval) emit_scan_progress(p, std::nullopt);
  if (sink.session) {
    const auto now = sink.app.now();
    // A large card's save takes seconds of the scan's own thread: the next one waits long
    // enough that saving never takes more than a fifth of the scan.
    const auto gap =
        std::max<SteadyClock::duration>(kSessionSaveInterval, kSaveCostShare * sink.last_save_took);
    if (now - sink.last_save >= gap) {
      save_scan_session(sink.session->path, sink.session->serial, sink.source_size,
                        sink.session_position(d), *sink.scan);
      sink.last_save = now;
      sink.last_save_took = sink.app.now() - now;
    }
  }
  check_batch(sink);
}

void on_found(ScanSink& sink, FoundFile file) {
  const std::uint64_t id = file.id;
  // A walk may list a file after the pass found sectors of it that do not read: it is listed
  // damaged, so that its copy goes where damaged ones go.
  if (const auto record = sink.scan->unreadable();
      record && file.condition != Condition::Damaged && file_meets(file, *record)) {
    file.condition = Condition::Damaged;
  }
  // The batch takes the file's text before the record itself moves into the scan, so a scan
  // holds each record once.
  sink.batch.add(file);
  if (sink.scan->store_found(std::move(file))) {
    // A patch found on another thread between the look above and the store: the interface
    // hears of it as of any other verdict.
    std::vector<std::pair<std::uint64_t, Condition>> update{{id, Condition::Damaged}};
    emit_scan_checked(sink.app, sink.scan->id, update);
  }
  if (sink.ids) sink.ids->send(id);
  check_batch(sink);
}

}  // namespace

ScanProgress::ScanProgress(std::shared_ptr<Scan> scan_, AppHandle app_)
    : scan(std::move(scan_)), app(std::move(app_)) {
  phase_started = last_emit = app.now();
}

void ScanProgress::start_phase(std::string name, std::uint64_t new_total) {
  phase = std::move(name);
  phase_started = app.now();
  done = 0;
  total = new_total;
  has_base = false;
  base_done = 0;
}

void on_scan_event(ScanSink& sink, ScanEvent event) {
  std::visit(
      [&](auto&& e) {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, scan_event::Volume>) {
          sink.scan->remember_first_volume(std::move(e.volume));
        } else if constexpr (std::is_same_v<E, scan_event::PhaseStarted>) {
          if (e.deep) {
            emit_scan_found(sink.app, *sink.scan, sink.batch);
            sink.progress->start_phase("deep", sink.source->size());
            emit_scan_progress(*sink.progress, std::nullopt);
            sink.deep_started = true;
          } else {
            sink.progress->start_phase("quick", sink.source->size());
            emit_scan_progress(*sink.progress, std::nullopt);
          }
        } else if constexpr (std::is_same_v<E, scan_event::Progress>) {
          on_progress(sink, e.done);
        } else if constexpr (std::is_same_v<E, scan_event::Found>) {
          on_found(sink, std::move(e.file));
        }
      },
      std::move(event));
}

void emit_scan_progress(ScanProgress& p, const std::optional<std::string>& error) {
  const auto now = p.app.now();
  const std::uint64_t bytes = !p.has_base            ? p.done
                              : p.done > p.base_done ? p.done - p.base_done
                                                     : 0;
  const double seconds =
      std::max(std::chrono::duration<double>(now - p.phase_started).count(), 0.001);
  const double rate = static_cast<double>(bytes) / seconds;
  const auto since_start = now - p.scan->started;
  const std::uint64_t elapsed_ms =
      since_start.count() < 0
          ? 0
          : static_cast<std::uint64_t>(
                std::chrono::duration_cast<std::chrono::milliseconds>(since_start).count());

  OrderedJson j = OrderedJson::object();
  j["scan_id"] = p.scan->id;
  j["phase"] = p.phase;
  j["done"] = p.done;
  j["total"] = p.total;
  j["rate"] = std::isfinite(rate) ? OrderedJson(rate) : OrderedJson(nullptr);
  j["elapsed_ms"] = elapsed_ms;
  j["error"] = error ? OrderedJson(*error) : OrderedJson(nullptr);
  write_volume(j, p.scan->volume());
  j["resumed"] = p.resumed;
  // The clock is read before the event goes: once the final one is out, whoever waited for it
  // may already be gone, the clock with it.
  p.last_emit = p.app.now();
  p.app.emit("scan-progress", dump_compact(j));
}

void FoundBatch::add(const FoundFile& file) {
  if (count_ != 0) files_ += ',';
  append_found_file_json(files_, file);
  count_ += 1;
}

std::string FoundBatch::take_payload(std::uint32_t scan_id) {
  std::string payload = fmt::format(R"({{"scan_id":{},"files":[)", scan_id);
  payload.reserve(payload.size() + files_.size() + 2);
  payload += files_;
  payload += "]}";
  // The text's room is kept for the next batch, which is likely to be as large.
  files_.clear();
  count_ = 0;
  return payload;
}

void emit_scan_found(const AppHandle& app, const Scan& scan, FoundBatch& batch) {
  if (batch.empty()) return;
  app.emit("scan-found", batch.take_payload(scan.id));
}

}  // namespace tsn
