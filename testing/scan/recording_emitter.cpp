/*
 * Keeps each emitted event in order under one mutex and wakes waiters after each. Every wait
 * re-runs its predicate over the whole list, under that lock, until it holds or the limit passes.
 */
#include "testing/scan/recording_emitter.h"

namespace tsn::testing {

namespace {

std::vector<std::string> payloads_of(const std::vector<RecordedEvent>& events,
                                     std::string_view name) {
  std::vector<std::string> out;
  for (const RecordedEvent& e : events) {
    if (e.name == name) out.push_back(e.payload);
  }
  return out;
}

}  // namespace

void RecordingEmitter::emit(std::string_view name, std::string payload) {
  RecordedEvent event{std::string(name), std::move(payload)};
  {
    std::lock_guard lock(mutex_);
    events_.push_back(event);
  }
  // on_event gets the local copy and runs without the lock, so it may call events() without
  // deadlock. Waiters wake only after it returns.
  if (on_event) on_event(event);
  changed_.notify_all();
}

std::vector<RecordedEvent> RecordingEmitter::events() const {
  std::lock_guard lock(mutex_);
  return events_;
}

bool RecordingEmitter::wait_until(
    const std::function<bool(const std::vector<RecordedEvent>&)>& pred,
    std::chrono::seconds limit) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, limit, [&] { return pred(events_); });
}

bool RecordingEmitter::wait_for_final(std::chrono::seconds limit) {
  return wait_until(
      [](const std::vector<RecordedEvent>& events) {
        for (const RecordedEvent& e : events) {
          if (e.name != "scan-progress") continue;
          const auto phase = e.json()["phase"];
          if (phase == "done" || phase == "stopped" || phase == "error") return true;
        }
        return false;
      },
      limit);
}

std::vector<std::string> RecordingEmitter::wait_for(std::string_view name, std::size_t n) {
  std::vector<std::string> out;
  wait_until(
      [&](const std::vector<RecordedEvent>& events) {
        // out is refreshed on each check, so at the limit it holds what the last check saw. The
        // wait's own answer is not used.
        out = payloads_of(events, name);
        return out.size() >= n;
      },
      kHangLimit);
  return out;
}

}  // namespace tsn::testing
