// An event emitter that keeps every event it is given, for tests of the scan service and the
// commands on top of it to read and wait on from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/scan/app_handle.h"
#include "testing/waits.h"

namespace tsn::testing {

struct RecordedEvent {
  std::string name;
  std::string payload;
  nlohmann::json json() const { return nlohmann::json::parse(payload); }
};

class RecordingEmitter final : public EventEmitter {
 public:
  // Called on the emitting thread after each event is recorded; set before a scan starts.
  std::function<void(const RecordedEvent&)> on_event;

  void emit(std::string_view name, std::string payload) override;

  std::vector<RecordedEvent> events() const;

  // Waits (bounded) until pred holds for the events so far.
  bool wait_until(const std::function<bool(const std::vector<RecordedEvent>&)>& pred,
                  std::chrono::seconds limit = kHangLimit);

  // Waits (bounded) until a scan-progress with a final phase has arrived.
  bool wait_for_final(std::chrono::seconds limit = kHangLimit);

  // The payloads of the named event once n of them have been sent, or all there are at the
  // limit against a hang.
  std::vector<std::string> wait_for(std::string_view name, std::size_t n);

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<RecordedEvent> events_;
};

}  // namespace tsn::testing
