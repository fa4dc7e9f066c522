/*
 * Reads the enhancement settings the page sends, as either a map keyed by field name or an array
 * in field order, and refuses bad input with fixed error texts. Turns progress and finish reports
 * into JSON text and emits it as events through an EventEmitter. start_enhance_job checks the
 * scan, refuses the restore op, makes the output folder when one is given, gathers the found files
 * and launches the job, with its reports wired to the app's events.
 */
#include "app/enhance_jobs.h"

#include <algorithm>
#include <array>
#include <limits>

#include <fmt/format.h>

#include "app/scan/recovery.h"
#include "app/scan/target.h"
#include "enhance/sharpen.h"

namespace tsn {
namespace {

using json = nlohmann::ordered_json;
using R = TextResult<Settings>;

// An empty optional leaves the key out of the object entirely instead of writing null.
template <class T>
void put(json& j, const char* key, const std::optional<T>& value) {
  if (value) j[key] = *value;
}

// With a null emitter every report is dropped without notice.
class EnhanceEvents final : public EnhanceReports {
 public:
  explicit EnhanceEvents(std::shared_ptr<EventEmitter> events) : events_(std::move(events)) {}
  void progress(const EnhanceProgress& progress) override {
    if (events_) events_->emit("enhance-progress", enhance_progress_json(progress));
  }
  void finished(const EnhanceFinished& finished) override {
    if (events_) events_->emit("enhance-finished", enhance_finished_json(finished));
  }

 private:
  std::shared_ptr<EventEmitter> events_;
};

std::string invalid_type(const json& v, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", describe_json_value(v), expected);
}

// A unit variant given as its text, or as a map whose one key is the text and whose value is
// null; the error lists the variants in their order.
template <class E, std::size_t N>
bool read_variant(const json& value, const std::array<std::string_view, N>& names, E& out,
                  std::string& error) {
  // The map form needs exactly one key whose value is null; the key is then read as text, so
  // {"crop": null} reads the same as "crop", and {"crop": 1} fails as not a unit variant.
  if (value.is_object()) {
    if (value.size() != 1) {
      error = "invalid value: map, expected map with a single key";
      return false;
    }
    if (!value.begin().value().is_null()) {
      error = invalid_type(value.begin().value(), "unit variant");
      return false;
    }
    return read_variant(json(value.begin().key()), names, out, error);
  }
  if (!value.is_string()) {
    error = invalid_type(value, "string or map");
    return false;
  }
  const auto& text = value.get_ref<const std::string&>();
  for (std::size_t i = 0; i < N; ++i) {
    if (text == names[i]) {
      // A name's index is taken as the enum's value, so each names array must follow its enum's
      // order.
      out = static_cast<E>(i);
      return true;
    }
  }
  // The reader's own wording: two names are joined by "or", more are listed as "one of".
  std::string listed;
  // With kStrengths and the text "max" this gives "unknown variant `max`, expected one of
  // `gentle`, `standard`, `strong`"; with two names it would read "expected `a` or `b`".
  for (std::size_t i = 0; i < N; ++i) {
    listed += fmt::format("{}`{}`", i == 0 ? "" : (N == 2 ? " or " : ", "), names[i]);
  }
  error = fmt::format("unknown variant `{}`, expected {}{}", text, N > 2 ? "one of " : "", listed);
  return false;
}

constexpr std::array<std::string_view, 4> kOps = {"upscale", "autofix", "crop", "restore"};
constexpr std::array<std::string_view, 3> kStrengths = {"gentle", "standard", "strong"};

// The list is cleared first, so the array fully replaces any earlier ops. An empty array is
// accepted and gives no ops.
bool read_ops(const json& value, std::vector<Op>& out, std::string& error) {
  if (!value.is_array()) {
    error = invalid_type(value, "a sequence");
    return false;
  }
  out.clear();
  for (const json& element : value) {
    Op op{};
    if (!read_variant(element, kOps, op, error)) return false;
    out.push_back(op);
  }
  return true;
}

// 2 is read; 4294967296 fails as too big, and -1 fails on the signed branch. 2.0 is not an integer
// and fails the type check.
bool read_scale(const json& value, std::uint32_t& out, std::string& error) {
  if (!value.is_number_integer()) {
    error = invalid_type(value, "u32");
    return false;
  }
  // Non-negative integers read from text are unsigned, those built in the program may not be.
  const bool fits =
      value.is_number_unsigned()
          ? value.get<std::uint64_t>() <= std::numeric_limits<std::uint32_t>::max()
          : value.get<std::int64_t>() >= 0 &&
                value.get<std::int64_t>() <= std::numeric_limits<std::uint32_t>::max();
  if (!fits) {
    error = fmt::format("invalid value: {}, expected u32", describe_json_value(value));
    return false;
  }
  out = static_cast<std::uint32_t>(value.is_number_unsigned() ? value.get<std::uint64_t>()
                                                              : value.get<std::int64_t>());
  return true;
}

// null clears the folder; any other non-string fails.
bool read_folder(const json& value, std::optional<std::string>& out, std::string& error) {
  if (value.is_null()) {
    out.reset();
    return true;
  }
  if (!value.is_string()) {
    error = invalid_type(value, "a string");
    return false;
  }
  out = value.get<std::string>();
  return true;
}

// The fields in their order; a missing one keeps its default, except ops, which has none.
bool read_field(std::size_t field, const json& value, Settings& out, std::string& error) {
  // field is the index into kFields, and every index from 3 up is read as the folder.
  switch (field) {
    case 0:
      return read_ops(value, out.ops, error);
    case 1:
      return read_scale(value, out.scale, error);
    case 2:
      return read_variant(value, kStrengths, out.strength, error);
    default:
      return read_folder(value, out.folder, error);
  }
}

constexpr std::array<std::string_view, 4> kFields = {"ops", "scale", "strength", "folder"};

// Keys outside kFields are skipped. A key in repeated with an empty at lies at this map's own
// level and fails as a duplicate. The first bad field, in the order sent, gives the error. ops is
// the one required field.
R from_object(const json& value, std::span<const strict_json::RepeatedKey> repeated) {
  Settings out;
  std::string error;
  // Keys are met in the order they were sent, as the reader goes through the map.
  bool has_ops = false;
  for (auto it = value.begin(); it != value.end(); ++it) {
    const auto field = std::find(kFields.begin(), kFields.end(), it.key());
    if (field == kFields.end()) continue;
    const bool twice = std::any_of(repeated.begin(), repeated.end(), [&](const auto& r) {
      return r.at.empty() && r.key == it.key();
    });
    if (twice) return R::failure(fmt::format("duplicate field `{}`", it.key()));
    const std::size_t index = static_cast<std::size_t>(field - kFields.begin());
    if (!read_field(index, it.value(), out, error)) return R::failure(error);
    has_ops = has_ops || index == 0;
  }
  if (!has_ops) return R::failure("missing field `ops`");
  return out;
}

// Positional: [["crop"], 2] sets ops and scale and leaves strength and folder at their defaults.
// Elements are read before the length is checked, so a five-element array with a bad first element
// reports that element, not its length.
R from_array(const json& value) {
  if (value.empty())
    return R::failure("invalid length 0, expected struct Settings with 4 elements");
  Settings out;
  std::string error;
  for (std::size_t i = 0; i < std::min<std::size_t>(value.size(), kFields.size()); ++i) {
    if (!read_field(i, value[i], out, error)) return R::failure(error);
  }
  if (value.size() > kFields.size()) {
    return R::failure(
        fmt::format("invalid length {}, expected fewer elements in array", value.size()));
  }
  return out;
}

}  // namespace

// Anything other than a map or an array is refused as the wrong type for struct Settings.
TextResult<Settings> parse_enhance_settings(const json& value,
                                            std::span<const strict_json::RepeatedKey> repeated) {
  if (value.is_object()) return from_object(value, repeated);
  if (value.is_array()) return from_array(value);
  return R::failure(invalid_type(value, "struct Settings"));
}

// The tile entry is null when there is no tile, and a tile without a data_url carries null for it.
// Optional fields are left out when empty, and ai_redrawn is always false. The replace handler
// makes invalid UTF-8, in a path for example, come out replaced instead of throwing.
std::string enhance_progress_json(const EnhanceProgress& p) {
  json j = json::object();
  j["job"] = p.job;
  j["file_id"] = p.file_id;
  j["index"] = p.index;
  j["total"] = p.total;
  j["state"] = p.state;
  j["cols"] = kTileCols;
  j["rows"] = kTileRows;
  j["tiles_done"] = p.tiles_done;
  if (p.tile) {
    json tile = json::object();
    tile["col"] = p.tile->col;
    tile["row"] = p.tile->row;
    tile["data_url"] = p.tile->data_url ? json(*p.tile->data_url) : json(nullptr);
    j["tile"] = std::move(tile);
  } else {
    j["tile"] = nullptr;
  }
  put(j, "stage_url", p.stage_url);
  put(j, "width", p.width);
  put(j, "height", p.height);
  put(j, "before_url", p.before_url);
  put(j, "result_url", p.result_url);
  put(j, "path", p.path);
  j["ai_redrawn"] = false;
  put(j, "reason", p.reason);
  return j.dump(-1, ' ', false, json::error_handler_t::replace);
}

std::string enhance_finished_json(const EnhanceFinished& f) {
  json j = json::object();
  j["job"] = f.job;
  j["enhanced"] = f.enhanced;
  j["skipped"] = f.skipped;
  j["failed"] = f.failed;
  j["stopped"] = f.stopped;
  return j.dump();
}

std::shared_ptr<EnhanceReports> enhance_events(std::shared_ptr<EventEmitter> events) {
  return std::make_shared<EnhanceEvents>(std::move(events));
}

// Checks run in the order scan, restore op, folder, so a restore request never makes a folder.
// File ids the scan does not find are skipped, which can leave the request with no photos. A
// folder made here stays even if the launch then fails.
TextResult<std::uint32_t> start_enhance_job(const AppHandle& app, AppState& state,
                                            const std::shared_ptr<Enhancer>& enhancer,
                                            std::uint32_t scan_id,
                                            const std::vector<std::uint64_t>& file_ids,
                                            Settings settings, const DrivesOf& drives_of) {
  using J = TextResult<std::uint32_t>;
  auto scan = find_scan(state, scan_id);
  if (!scan) return J::failure(scan.error());
  if (settings.has(Op::Restore)) return J::failure(std::string(kRestoreNotYet));
  if (settings.folder) {
    if (auto made = make_folder_off_drive(*scan.value(), *settings.folder, drives_of); !made) {
      return J::failure(made.error());
    }
  }
  EnhanceRequest request;
  request.scan_id = scan_id;
  for (auto& file : scan.value()->found_files(file_ids)) {
    if (file) request.photos.push_back(std::move(*file));
  }
  request.settings = std::move(settings);
  return launch_enhance_job(enhancer, enhance_events(app.events), std::move(request));
}

}  // namespace tsn
