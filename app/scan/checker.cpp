#include "app/scan/checker.h"

#include <chrono>
#include <thread>

#include "app/scan/image_tool.h"
#include "app/scan/json_forms.h"
#include "engine/preview.h"
#include "engine/verify.h"

namespace tsn {
namespace {

constexpr std::chrono::milliseconds kPausePoll{100};
constexpr std::uint32_t kCheckPreviewPx = 64;

}  // namespace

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
  std::vector<std::pair<std::uint64_t, Condition>> pending;
  auto last_emit = app.now();
  while (auto id = ids->receive()) {
    if (scan->stopped.load(std::memory_order_relaxed)) break;
    while (scan->paused.load(std::memory_order_relaxed) &&
           !scan->stopped.load(std::memory_order_relaxed)) {
      std::this_thread::sleep_for(kPausePoll);
    }
    auto file = scan->found_file(*id);
    if (!file || file->condition != Condition::Unchecked) continue;

    std::uint8_t verdict = static_cast<std::uint8_t>(verify_found_file(*source, *file));
    if (verdict != 0 && verdict != 1) {
      verdict = kNoVerdict;
      if (auto cache = app.cache_dir()) {
        PreviewImage scratch;
        verdict = preview_with_image_tool(*source, *file, cache.value(), kCheckPreviewPx, scratch,
                                          app.image_tool);
      }
    }
    if (verdict == 0 || verdict == 1) {
      const auto condition = static_cast<Condition>(verdict);
      scan->set_condition(*id, condition);
      pending.emplace_back(*id, condition);
    }
    const auto now = app.now();
    if (!pending.empty() && now - last_emit >= std::chrono::milliseconds(150)) {
      emit_scan_checked(app, scan->id, pending);
      last_emit = now;
    }
  }
  if (!pending.empty()) emit_scan_checked(app, scan->id, pending);
}

}  // namespace tsn
