#include "app/scan/checker.h"

#include <chrono>
#include <optional>
#include <thread>

#include "app/scan/image_tool.h"
#include "app/scan/json_forms.h"
#include "engine/preview.h"
#include "engine/verify.h"

namespace tsn {
namespace {

constexpr std::chrono::milliseconds kPausePoll{100};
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

    if (const auto verdict = check_condition(app, *source, *file)) {
      scan->set_condition(*id, *verdict);
      pending.emplace_back(*id, *verdict);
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
