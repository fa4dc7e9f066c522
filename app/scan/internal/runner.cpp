#include "app/scan/internal/runner.h"

#include <sys/stat.h>

#include <fmt/format.h>
#include <cctype>
#include <cerrno>

#include "app/scan/checker.h"
#include "app/scan/session.h"
#include "base/log.h"
#include "base/text.h"
#include "base/thread.h"
#include "engine/scan.h"
#include "engine/unreadable_sectors.h"
#include "engine/volumes.h"
#include "platform/drives.h"
#include "platform/machine.h"

namespace tsn {
namespace {

using Outcome = TextResult<std::monostate>;

Outcome failure(std::string text) {
  return Outcome::failure(std::move(text));
}

bool exists_no_follow(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// Opens the source; a device refused for permission goes through the privileged reader.
TextResult<SharedSource> open_source(const AppHandle& app, const std::shared_ptr<Scan>& scan,
                                     const ScanTarget& target, ScanProgress& progress) {
  using R = TextResult<SharedSource>;
  if (target.type == ScanTarget::Type::Image) {
    auto opened = open_file_source(target.path);
    if (!opened) return R::failure("Could not open the disk image: " + opened.error().text());
    return SharedSource(std::move(opened).value());
  }
  if (!is_raw_disk_path(target.bsd)) return R::failure("Unknown drive");
  auto opened = app.open_device(this_machine().device_path(target.bsd));
  if (opened) return std::move(opened).value();
  if (!opened.error().is_permission()) {
    return R::failure("Could not read the drive: " + opened.error().text());
  }
  if (!app.start_helper) return R::failure(opened.error().text());

  progress.start_phase("auth", 0);
  emit_scan_progress(progress, std::nullopt);
  auto cache = app.cache_dir();
  if (!cache) return R::failure(cache.error());
  struct stat st {};
  if (app.helper_program.empty() || ::stat(app.helper_program.c_str(), &st) != 0) {
    return R::failure("The helper is missing from the app. Reinstall Tessarin.");
  }
  return app.start_helper(app.helper_program, cache.value(), target.bsd, scan->stopped);
}

// A card reader keeps its device node when its card is pulled: the disk then has no size, and
// reads fail for want of a medium rather than for a fault of the card.
bool card_pulled(const Machine& machine, const std::string& name, const IoError& error) {
  if (error.os_error() == ENOMEDIUM) return true;
  const auto sectors = read_text_file(machine.sys_root + "/class/block/" + name + "/size", 64);
  return sectors && trim(*sectors) == "0";
}

// Marks damaged the listed files whose bytes meet a patch just found not to read, and tells the
// interface as the checker tells it its verdicts. Runs on whichever thread read into the patch:
// the scan's, a check's, a preview's or a copy's. The scan is held weakly, since it holds the
// record that calls this.
void damage_files_meeting(const AppHandle& app, const std::weak_ptr<Scan>& weak, Stretch patch) {
  try {
    const std::shared_ptr<Scan> scan = weak.lock();
    if (!scan) return;
    std::vector<std::pair<std::uint64_t, Condition>> updates;
    for (const std::uint64_t id : scan->damage_meeting(patch)) {
      updates.emplace_back(id, Condition::Damaged);
    }
    if (!updates.empty()) emit_scan_checked(app, scan->id, updates);
  } catch (...) {
    // The reader that found the patch goes on with its read whatever happens here.
    log_error("marking the files an unreadable patch holds", "an unexpected exception");
  }
}

}  // namespace

std::shared_ptr<const UnreadableSectors> lay_unreadable_sectors(const AppHandle& app,
                                                                const std::shared_ptr<Scan>& scan,
                                                                SharedSource opened) {
  auto record = std::make_shared<UnreadableSectors>(std::move(opened));
  record->on_patch([app, weak = std::weak_ptr<Scan>(scan)](Stretch patch) {
    damage_files_meeting(app, weak, patch);
  });
  return record;
}

std::string engine_failure_text(const Machine& machine, const ScanTarget& target,
                                const IoError& error) {
  if (target.type == ScanTarget::Type::Image) return "The scan stopped: " + error.text();
  if (!exists_no_follow(machine.device_path(target.bsd)) ||
      card_pulled(machine, target.bsd, error)) {
    return "The card was disconnected. Reconnect it and scan again. Files found so far are still "
           "listed.";
  }
  return fmt::format(
      "The drive keeps failing to read ({}). Stop using it: each new scan can make a failing "
      "drive worse. A data recovery lab can often still help.",
      error.text());
}

TextResult<std::monostate> run_scan(const AppHandle& app, const std::shared_ptr<Scan>& scan,
                                    const ScanTarget& target, ScanProgress& progress) {
  auto opened = open_source(app, scan, target, progress);
  if (!opened) {
    // The user refused the password or stopped the scan at the prompt: a quiet end.
    if (opened.error() == "cancelled") return std::monostate{};
    return failure(opened.error());
  }
  // Everything that reads the card, during the scan and after it, reads through this one
  // record, so each patch that does not read is asked for once.
  const auto record = lay_unreadable_sectors(app, scan, std::move(opened).value());
  const SharedSource source = record;
  scan->set_source(source);
  // The checks are the scan's own readers, and end with it, even in the middle of a search for
  // a patch that does not read; previews and copies read the record itself, after a stop too.
  const SharedSource scans_own = std::make_shared<const StoppingReader>(record, scan->stopped);

  auto ids = std::make_shared<IdChannel>();
  ServiceThread checker = start_service_thread(
      [ids, app, scan, scans_own] { run_condition_checks(ids, app, scan, scans_own); });
  // Should anything below throw, the checker still sees the end of its ids and is joined.
  struct CloseOnExit {
    IdChannel& ids;
    ~CloseOnExit() { ids.close(); }
  } close_on_exit{*ids};

  const std::uint64_t size = source->size();

  ScanPlan plan;
  std::optional<SessionKey> key;
  auto volumes = find_volumes(*scans_own);
  if (volumes && !volumes.value().empty() && volumes.value().front().serial) {
    const std::uint32_t serial = *volumes.value().front().serial;
    if (auto data = app.data_dir()) {
      key = SessionKey{serial, session_path(data.value(), serial, size)};
      auto saved = load_session(key->path, size);
      if (saved && session_resumes(saved.value(), serial, size)) {
        plan.resume_offset = saved.value().deep_done;
        plan.resume = resumable_files(std::move(saved.value().files), size);
      }
    }
  }
  progress.resumed = plan.resume.has_value();

  ScanSink sink;
  sink.scan = scan;
  sink.progress = &progress;
  sink.source = source;
  sink.app = app;
  sink.session = key;
  sink.last_save = sink.last_batch = app.now();
  sink.source_size = size;
  sink.ids = ids;
  sink.resumed_from = plan.resume ? plan.resume_offset : 0;

  plan.quick = true;
  plan.deep = app.deep_pass;
  const Status engine = scan_source(source, std::move(plan), scan->stopped, scan->paused,
                                    [&sink](ScanEvent e) { on_scan_event(sink, std::move(e)); });

  emit_scan_found(app, *scan, sink.batch);
  ids->close();
  checker.join();

  const bool stopped = scan->stopped.load(std::memory_order_relaxed);
  if (key) {
    if (engine.ok() && !stopped) {
      delete_session(key->path);
    } else if (sink.deep_started) {
      save_scan_session(key->path, key->serial, size, sink.session_position(progress.done), *scan);
    }
  }
  if (!engine.ok()) return failure(engine_failure_text(this_machine(), target, engine.error()));
  return std::monostate{};
}

void scan_thread_main(AppHandle app, ScanTarget target, std::shared_ptr<Scan> scan) {
  ScanProgress progress(scan, app);
  auto outcome = Outcome::failure("The scan stopped unexpectedly.");
  try {
    outcome = run_scan(app, scan, target, progress);
  } catch (const std::bad_alloc&) {
    outcome = Outcome::failure("The scan ran out of memory.");
  } catch (...) {
    log_error("running a scan", "an unexpected exception");
  }
  if (outcome.ok()) {
    progress.start_phase(scan->stopped.load(std::memory_order_relaxed) ? "stopped" : "done", 0);
    emit_scan_progress(progress, std::nullopt);
  } else {
    progress.phase = "error";
    emit_scan_progress(progress, outcome.error());
  }
}

}  // namespace tsn
