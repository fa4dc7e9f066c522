#include "app/scan/checker.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <span>
#include <thread>
#include <unordered_set>

#include "app/scan/internal/check_pool.h"
#include "app/scan/internal/image_tool.h"
#include "app/scan/json_forms.h"
#include "base/log.h"
#include "engine/preview.h"
#include "engine/scan.h"
#include "engine/verify.h"

namespace tsn {
namespace {

constexpr std::chrono::milliseconds kEmitInterval{150};
constexpr std::uint32_t kCheckPreviewPx = 64;

// The engine's verdict, or the image tool's on the photos only the tool decodes; none when
// neither can tell.
std::optional<Condition> check_condition(const AppHandle& app, const Source& source,
                                         const FoundFile& file) {
  const Condition checked = verify_found_file(source, file);
  if (checked != Condition::Unchecked) return checked;
  auto cache = app.cache_dir();
  if (!cache) return std::nullopt;
  PreviewImage scratch;
  return preview_with_image_tool(source, file, cache.value(), kCheckPreviewPx, scratch,
                                 app.image_tool);
}

// The source as one check reads it, noting whether the scan's stop cut one of its reads short
// (in the middle of a search for sectors that do not read): what the check then concluded of
// the file is no verdict. Made for one check on one thread.
class CheckReads final : public Source {
 public:
  explicit CheckReads(const Source& inner) : inner_(inner) {}
  std::uint64_t size() const override { return inner_.size(); }
  Result<std::size_t> read_at(std::uint64_t offset, std::span<std::uint8_t> buf) const override {
    return noted(inner_.read_at(offset, buf));
  }
  Result<std::vector<Stretch>> read_around(std::uint64_t offset,
                                           std::span<std::uint8_t> buf) const override {
    return noted(inner_.read_around(offset, buf));
  }
  Result<std::size_t> read_once(std::uint64_t offset, std::span<std::uint8_t> buf) const override {
    return noted(inner_.read_once(offset, buf));
  }
  bool cut_short() const { return cut_short_; }

 private:
  template <typename T>
  Result<T> noted(Result<T> read) const {
    if (!read && read.error().kind() == IoErrorKind::Interrupted) cut_short_ = true;
    return read;
  }

  const Source& inner_;
  mutable bool cut_short_ = false;
};

// A verdict stored by a worker.
struct Checked {
  std::uint64_t id;
  Condition condition;
};

// What the checker thread and its workers share: the ids being checked, and the verdicts
// stored but not yet collected for sending.
class CheckLedger {
 public:
  // Drops from the batch the ids already being checked (a batch may hold an id twice): those
  // checks decide them.
  void take(std::vector<IdChannel::Numbered>& batch) {
    std::lock_guard lock(mutex_);
    std::erase_if(batch,
                  [&](const IdChannel::Numbered& n) { return !in_flight_.insert(n.id).second; });
  }
  void add(const Checked& stored) {
    std::lock_guard lock(mutex_);
    done_.push_back(stored);
  }
  // The verdicts must be stored before this, so that whoever takes an id again finds it decided.
  void finish(std::span<const IdChannel::Numbered> batch) {
    std::lock_guard lock(mutex_);
    for (const IdChannel::Numbered& n : batch) in_flight_.erase(n.id);
  }
  void collect(std::vector<Checked>& into) {
    std::lock_guard lock(mutex_);
    into.insert(into.end(), done_.begin(), done_.end());
    done_.clear();
  }

 private:
  std::mutex mutex_;
  std::unordered_set<std::uint64_t> in_flight_;
  std::vector<Checked> done_;
};

// The verdicts collected on the checker thread and the time of the last scan-checked.
class Batcher {
 public:
  Batcher(const AppHandle& app, const Scan& scan) : app_(app), scan_(scan), last_emit_(app.now()) {}

  void send_if_due(CheckLedger& ledger) {
    ledger.collect(pending_);
    if (pending_.empty()) return;
    const auto now = app_.now();
    if (now - last_emit_ < kEmitInterval) return;
    send();
    last_emit_ = now;
  }
  void send_rest(CheckLedger& ledger) {
    ledger.collect(pending_);
    if (!pending_.empty()) send();
  }

 private:
  // Within a batch the verdicts follow their ids, which the scan gives out in the order it
  // finds the files, whichever worker was first and whichever sending of an id sent twice
  // was checked, so the same checks always read the same. A file found damaged since its
  // verdict was stored (a patch of the card that does not read, met by another reader) goes
  // as damaged: that was sent on its own already, and a verdict sent after it would undo it.
  void send() {
    std::sort(pending_.begin(), pending_.end(),
              [](const Checked& a, const Checked& b) { return a.id < b.id; });
    std::vector<std::uint64_t> ids;
    ids.reserve(pending_.size());
    for (const Checked& c : pending_) ids.push_back(c.id);
    const auto now = scan_.found_files(ids);
    std::vector<std::pair<std::uint64_t, Condition>> updates;
    updates.reserve(pending_.size());
    for (std::size_t i = 0; i < pending_.size(); ++i) {
      const bool damaged_since = now[i] && now[i]->condition == Condition::Damaged;
      updates.emplace_back(pending_[i].id,
                           damaged_since ? Condition::Damaged : pending_[i].condition);
    }
    pending_.clear();
    emit_scan_checked(app_, scan_.id, updates);
  }

  const AppHandle& app_;
  const Scan& scan_;
  SteadyClock::time_point last_emit_;
  std::vector<Checked> pending_;
};

// The verdicts of one worker's batch, stored in the scan and handed to the ledger together.
class Verdicts {
 public:
  Verdicts(Scan& scan, CheckLedger& ledger) : scan_(scan), ledger_(ledger) {}

  void add(std::uint64_t id, Condition verdict) { verdicts_.emplace_back(id, verdict); }
  // A preview or a recovery may have found a file damaged while it was checked here: that
  // finding stands, and the verdict goes nowhere.
  void store() {
    if (verdicts_.empty()) return;
    const std::vector<bool> stored = scan_.store_verdicts(verdicts_);
    for (std::size_t i = 0; i < verdicts_.size(); ++i) {
      if (stored[i]) ledger_.add({verdicts_[i].first, verdicts_[i].second});
    }
    verdicts_.clear();
  }

 private:
  Scan& scan_;
  CheckLedger& ledger_;
  std::vector<std::pair<std::uint64_t, Condition>> verdicts_;
};

// Checks a batch of ids taken together: files decided since their ids were sent are left as
// they are, and none starts while the scan is paused. The batch was to take a moment; once it
// has taken far longer, what is left of it goes back for any worker, and verdicts are stored
// a few at a time as they come. False once the scan is stopped.
bool check_batch(IdChannel::Taker& taker, std::vector<IdChannel::Numbered>& batch,
                 const AppHandle& app, Scan& scan, const Source& source, CheckLedger& ledger) {
  constexpr auto kStoreEvery = std::chrono::microseconds(200);
  constexpr auto kGiveBackAfter = std::chrono::milliseconds(2);
  if (!wait_out_pause(scan.stopped, scan.paused, app.on_check_pause_poll)) return false;
  ledger.take(batch);
  std::vector<std::uint64_t> ids;
  ids.reserve(batch.size());
  for (const IdChannel::Numbered& n : batch) ids.push_back(n.id);
  const auto files = scan.found_files(ids);

  Verdicts verdicts(scan, ledger);
  const auto started = SteadyClock::now();
  auto stored_at = started;
  bool going = true;
  for (std::size_t i = 0; i < batch.size() && going; ++i) {
    const auto now = SteadyClock::now();
    if (i > 0 && now - started >= kGiveBackAfter) {
      // Not in flight any more before anyone else can take them.
      ledger.finish({batch.begin() + static_cast<std::ptrdiff_t>(i), batch.end()});
      taker.give_back(batch, i);
      break;
    }
    if (now - stored_at >= kStoreEvery) {
      verdicts.store();
      stored_at = now;
    }
    going = wait_out_pause(scan.stopped, scan.paused, app.on_check_pause_poll);
    if (!going || !files[i] || files[i]->condition != Condition::Unchecked) continue;
    try {
      const CheckReads reads(source);
      const auto verdict = check_condition(app, reads, *files[i]);
      if (verdict && !reads.cut_short()) verdicts.add(batch[i].id, *verdict);
    } catch (...) {
      log_error("checking a found file", "an unexpected exception");
    }
  }
  verdicts.store();
  ledger.finish(batch);
  return going;
}

// One worker: checks what it takes until the ids end, and leaves at the first batch it takes
// after a stop.
void check_from_channel(IdChannel& ids, const AppHandle& app, Scan& scan, const Source& source,
                        CheckLedger& ledger) {
  IdChannel::Taker taker(ids);
  std::vector<IdChannel::Numbered> batch;
  while (taker.next(batch)) {
    if (!check_batch(taker, batch, app, scan, source, ledger)) return;
  }
}

}  // namespace

unsigned check_worker_count(const AppHandle& app) {
  if (app.check_workers != 0) return app.check_workers;
  const unsigned cores = std::thread::hardware_concurrency();
  return cores > 2 ? cores - 1 : 1;
}

std::vector<std::optional<Condition>> check_files(const AppHandle& app, const Source& source,
                                                  const std::vector<FoundFile>& files,
                                                  unsigned workers) {
  std::vector<std::optional<Condition>> verdicts(files.size());
  std::atomic<std::size_t> next{0};
  CheckPool pool(workers, [&] {
    for (std::size_t i = next++; i < files.size(); i = next++) {
      verdicts[i] = check_condition(app, source, files[i]);
    }
  });
  pool.wait();
  return verdicts;
}

void emit_scan_checked(const AppHandle& app, std::uint32_t scan_id,
                       std::vector<std::pair<std::uint64_t, Condition>>& updates) {
  OrderedJson list = OrderedJson::array();
  for (const auto& [id, condition] : updates) {
    list.push_back(OrderedJson::array({id, condition_name(condition)}));
  }
  updates.clear();
  OrderedJson j = OrderedJson::object();
  j["scan_id"] = scan_id;
  j["updates"] = std::move(list);
  app.emit("scan-checked", dump_compact(j));
}

void run_condition_checks(std::shared_ptr<IdChannel> ids, AppHandle app, std::shared_ptr<Scan> scan,
                          SharedSource source) {
  CheckLedger ledger;
  Batcher batcher(app, *scan);
  {
    // Declared after all its workers use, so it is gone (its workers joined) before they are.
    CheckPool pool(check_worker_count(app),
                   [&] { check_from_channel(*ids, app, *scan, *source, ledger); });
    // Verdicts finished meanwhile go out even while no ids come, and ids left waiting behind
    // workers all held by slow checks get one more.
    while (!pool.wait_for(kEmitInterval)) {
      batcher.send_if_due(ledger);
      ids->nudge();
      if (app.on_checker_pass) app.on_checker_pass();
    }
  }
  batcher.send_rest(ledger);
}

}  // namespace tsn
