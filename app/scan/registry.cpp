/*
 * Turns the JSON form of a scan target into a ScanTarget with error texts in one fixed style,
 * names scans for display, and keeps each scan's found files in a block list with an id index
 * beside it. Found files enter only through store_found, and lookups, condition changes and
 * verdicts all find a record through the index. Every method that takes both locks takes
 * files_mutex_ before index_mutex_. start_scan puts the scan in the app state's map before its
 * thread starts, while pausing and stopping only set atomic flags on a scan looked up by id.
 */
#include "app/scan/registry.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <filesystem>

#include "app/scan/internal/runner.h"
#include "app/scan/json_forms.h"
#include "base/thread.h"

namespace tsn {
namespace {

using nlohmann::json;

// Every parse failure leaves through here as a failed ScanTarget result carrying the given text.
TextResult<ScanTarget> complaint(std::string text) {
  return TextResult<ScanTarget>::failure(std::move(text));
}

// Example: the number 3 where a string is wanted gives "invalid type: integer `3`, expected a
// string".
std::string invalid_type(const json& v, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", describe_json_value(v), expected);
}

// fields lists the member names in the order fill assigns them, which is also the order the array
// form gives their values after the tag.
struct VariantShape {
  ScanTarget::Type type;
  const char* what;  // how the reader names the variant
  std::vector<const char*> fields;
};

// A device has two fields, so its array form is ["device", bsd, name].
const VariantShape kDevice{
    ScanTarget::Type::Device, "struct variant ScanTarget::Device", {"bsd", "name"}};
const VariantShape kImage{ScanTarget::Type::Image, "struct variant ScanTarget::Image", {"path"}};

// The tag must be a string and match exactly, case included; otherwise error is set and nullptr
// returned.
const VariantShape* shape_for(const json& tag, std::string& error) {
  if (!tag.is_string()) {
    error = invalid_type(tag, "variant identifier");
    return nullptr;
  }
  const auto& text = tag.get_ref<const std::string&>();
  if (text == "device") return &kDevice;
  if (text == "image") return &kImage;
  error = fmt::format("unknown variant `{}`, expected `device` or `image`", text);
  return nullptr;
}

// Needs at least one value per field of shape, in field order; the first value that is not a
// string fails the whole target. The texts indices below rely on a device having two fields and an
// image one.
TextResult<ScanTarget> fill(const VariantShape& shape, const std::vector<const json*>& values) {
  ScanTarget t;
  t.type = shape.type;
  std::vector<std::string> texts;
  for (std::size_t i = 0; i < shape.fields.size(); ++i) {
    if (!values[i]->is_string()) return complaint(invalid_type(*values[i], "a string"));
    texts.push_back(values[i]->get<std::string>());
  }
  if (shape.type == ScanTarget::Type::Device) {
    t.bsd = std::move(texts[0]);
    t.name = std::move(texts[1]);
  } else {
    t.path = std::move(texts[0]);
  }
  return t;
}

}  // namespace

namespace {

// Serves both json and ordered_json. A string is quoted as JSON with bad UTF-8 replaced instead of
// throwing, and any other kind, such as binary, is just "value".
template <class J>
std::string describe(const J& v) {
  switch (v.type()) {
    case J::value_t::null:
      return "null";
    case J::value_t::boolean:
      return fmt::format("boolean `{}`", v.template get<bool>());
    case J::value_t::number_integer:
      return fmt::format("integer `{}`", v.template get<std::int64_t>());
    case J::value_t::number_unsigned:
      return fmt::format("integer `{}`", v.template get<std::uint64_t>());
    case J::value_t::number_float: {
      // A float is always written with its point, so 2.0 is never taken for the integer 2.
      const double d = v.template get<double>();
      std::string text = fmt::format("{}", d);
      // Example: 2.0 formats as "2" and becomes "2.0", while 1e+20 already has an 'e' and is left
      // alone; infinity and NaN get no point.
      if (std::isfinite(d) && text.find_first_of(".e") == std::string::npos) text += ".0";
      return fmt::format("floating point `{}`", text);
    }
    case J::value_t::string:
      return "string " + v.dump(-1, ' ', false, J::error_handler_t::replace);
    case J::value_t::array:
      return "sequence";
    case J::value_t::object:
      return "map";
    default:
      return "value";
  }
}

}  // namespace

std::string describe_json_value(const json& v) {
  return describe(v);
}

std::string describe_json_value(const nlohmann::ordered_json& v) {
  return describe(v);
}

// Takes either an object {"type":…, fields…} or an array [tag, values…]. repeated holds keys given
// more than once, and only those with an empty at, the top level, count here. The object form
// checks type duplicated, type missing, bad tag, duplicated fields, then missing fields; keys
// beyond the variant's fields are ignored.
TextResult<ScanTarget> parse_scan_target(const json& value,
                                         std::span<const strict_json::RepeatedKey> repeated) {
  std::string error;
  if (value.is_object()) {
    auto given_twice = [&](std::string_view key) {
      return std::any_of(repeated.begin(), repeated.end(),
                         [&](const auto& r) { return r.at.empty() && r.key == key; });
    };
    if (given_twice("type")) return complaint("duplicate field `type`");
    auto tag = value.find("type");
    if (tag == value.end()) return complaint("missing field `type`");
    const VariantShape* shape = shape_for(*tag, error);
    if (shape == nullptr) return complaint(error);
    for (const char* field : shape->fields) {
      if (given_twice(field)) return complaint(fmt::format("duplicate field `{}`", field));
    }
    std::vector<const json*> values;
    for (const char* field : shape->fields) {
      auto it = value.find(field);
      if (it == value.end()) return complaint(fmt::format("missing field `{}`", field));
      values.push_back(&*it);
    }
    return fill(*shape, values);
  }
  if (value.is_array()) {
    if (value.empty()) {
      return complaint("invalid length 0, expected tag of internally tagged enum ScanTarget");
    }
    const VariantShape* shape = shape_for(value[0], error);
    if (shape == nullptr) return complaint(error);
    // Example: ["device","disk2"] gives 1 of 2 values and fails with "invalid length 1, expected
    // struct variant ScanTarget::Device with 2 elements".
    const std::size_t given = value.size() - 1;
    if (given != shape->fields.size()) {
      return complaint(fmt::format("invalid length {}, expected {} with {} elements", given,
                                   shape->what, shape->fields.size()));
    }
    std::vector<const json*> values;
    for (std::size_t i = 1; i < value.size(); ++i) values.push_back(&value[i]);
    return fill(*shape, values);
  }
  return complaint(invalid_type(value, "internally tagged enum ScanTarget"));
}

// An image is named by its file's stem: "/images/card.dmg/" loses its trailing '/', giving
// filename "card.dmg" and the name "card". A bare "/" stays one byte long and has no filename, so
// it becomes "Disk image".
std::string scan_display_name(const ScanTarget& target) {
  if (target.type == ScanTarget::Type::Device) return target.name;
  std::string text = target.path;
  // A trailing separator does not hide the last component.
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  const std::filesystem::path path(text);
  const std::string file = path.filename().string();
  if (file.empty() || file == "." || file == ".." || file == "/") return "Disk image";
  return path.stem().string();
}

void FoundFileList::push_back(FoundFile file) {
  // A fresh block starts whenever size_ is a multiple of kBlock and is reserved whole, so adding
  // never reallocates an older block.
  if (size_ % kBlock == 0) blocks_.emplace_back().reserve(kBlock);
  blocks_.back().push_back(std::move(file));
  size_ += 1;
}

// Flattens the blocks into one vector in storage order, reserved once from size_.
std::vector<FoundFile> FoundFileList::copy() const {
  std::vector<FoundFile> out;
  out.reserve(size_);
  for (const auto& block : blocks_) out.insert(out.end(), block.begin(), block.end());
  return out;
}

// near_ holds pos + 1 so that 0 marks an empty slot. Example: pos 10 with id 100 grows the array
// to at least 101 slots, doubling if larger; pos 10 with id 5000 exceeds 2 × 10 + 4096 and goes to
// far_.
void FoundFileIndex::set(std::uint64_t id, std::size_t pos) {
  // The array grows only for ids near the number of records, so a far id costs no memory.
  constexpr std::uint64_t kSlack = 4096;
  if (id >= near_.size() && id <= 2 * static_cast<std::uint64_t>(pos) + kSlack) {
    near_.resize(std::max<std::size_t>(static_cast<std::size_t>(id) + 1, 2 * near_.size()), 0);
  }
  if (id < near_.size()) {
    near_[id] = pos + 1;
  } else {
    far_[id] = pos;
  }
}

std::optional<std::size_t> FoundFileIndex::find(std::uint64_t id) const {
  // An id stored far and later again near, once the array reached it, is found near first.
  if (id < near_.size() && near_[id] != 0) return near_[id] - 1;
  auto it = far_.find(id);
  if (it == far_.end()) return std::nullopt;
  return it->second;
}

std::optional<FoundFile> Scan::found_file(std::uint64_t file_id) const {
  // found_files returns one entry per id asked, so front() always exists here.
  return found_files(std::span<const std::uint64_t>(&file_id, 1)).front();
}

std::vector<FoundFile> Scan::files_snapshot() const {
  std::shared_lock files(files_mutex_);
  return files_.copy();
}

std::string Scan::files_json() const {
  std::string out;
  append_files_json(out);
  return out;
}

void Scan::append_files_json(std::string& out) const {
  // The sink waits for the lock between blocks, so a scan goes on storing what it finds.
  constexpr std::size_t kBlock = 4096;
  // The count is taken once, so files stored after it are left out of this array.
  std::size_t count = 0;
  {
    std::shared_lock files(files_mutex_);
    count = files_.size();
  }
  out += '[';
  for (std::size_t from = 0; from < count; from += kBlock) {
    std::shared_lock files(files_mutex_);
    for (std::size_t i = from; i < std::min(count, from + kBlock); ++i) {
      // A comma goes before every element but the first, giving valid JSON even across blocks.
      if (i != 0) out += ',';
      append_found_file_json(out, files_[i]);
    }
  }
  out += ']';
}

SharedSource Scan::source() const {
  std::shared_lock lock(source_mutex_);
  return source_;
}

std::optional<Volume> Scan::volume() const {
  std::shared_lock lock(volume_mutex_);
  return volume_;
}

void Scan::set_source(SharedSource source) {
  std::unique_lock lock(source_mutex_);
  source_ = std::move(source);
}

// Only the first volume offered is kept; later calls change nothing.
void Scan::remember_first_volume(Volume volume) {
  std::unique_lock lock(volume_mutex_);
  if (!volume_) volume_ = std::move(volume);
}

void Scan::store_found(FoundFile file) {
  std::unique_lock files(files_mutex_);
  {
    std::unique_lock index(index_mutex_);
    // The new record's position is the current size, recorded while the files lock is held so no
    // other store can take that slot.
    index_.set(file.id, files_.size());
  }
  files_.push_back(std::move(file));
}

void Scan::set_condition(std::uint64_t file_id, Condition condition) {
  std::unique_lock files(files_mutex_);
  std::shared_lock index(index_mutex_);
  const auto pos = index_.find(file_id);
  // An id the index does not know, or that points past the stored files, is ignored without error.
  if (!pos || *pos >= files_.size()) return;
  files_[*pos].condition = condition;
}

std::vector<std::optional<FoundFile>> Scan::found_files(
    std::span<const std::uint64_t> file_ids) const {
  std::vector<std::optional<FoundFile>> out(file_ids.size());
  std::shared_lock files(files_mutex_);
  std::shared_lock index(index_mutex_);
  for (std::size_t i = 0; i < file_ids.size(); ++i) {
    const auto pos = index_.find(file_ids[i]);
    if (pos && *pos < files_.size()) out[i] = files_[*pos];
  }
  return out;
}

// Returns one flag per verdict telling whether it was stored. Damaged is sticky: a later verdict
// other than Damaged never replaces it, while unknown ids are skipped.
std::vector<bool> Scan::store_verdicts(
    std::span<const std::pair<std::uint64_t, Condition>> verdicts) {
  std::vector<bool> stored(verdicts.size(), false);
  std::unique_lock files(files_mutex_);
  std::shared_lock index(index_mutex_);
  for (std::size_t i = 0; i < verdicts.size(); ++i) {
    const auto [file_id, verdict] = verdicts[i];
    const auto pos = index_.find(file_id);
    if (!pos || *pos >= files_.size()) continue;
    Condition& condition = files_[*pos].condition;
    if (condition == Condition::Damaged && verdict != Condition::Damaged) continue;
    condition = verdict;
    stored[i] = true;
  }
  return stored;
}

TextResult<std::shared_ptr<Scan>> find_scan(AppState& state, std::uint32_t scan_id) {
  std::lock_guard lock(state.scans_mutex);
  auto it = state.scans.find(scan_id);
  if (it == state.scans.end()) return TextResult<std::shared_ptr<Scan>>::failure(kScanNotOpen);
  // The shared pointer keeps the scan alive for the caller even if the map later drops it.
  return it->second;
}

std::uint32_t start_scan(AppState& state, const AppHandle& app, ScanTarget target) {
  // fetch_add returns the previous value, so the id is one past it.
  const std::uint32_t id = state.next_scan_id.fetch_add(1) + 1;
  std::optional<std::string> bsd;
  if (target.type == ScanTarget::Type::Device) bsd = target.bsd;
  auto scan = std::make_shared<Scan>(id, scan_display_name(target), std::move(bsd), app.now());
  {
    // The scan is in the map before its thread starts, so commands can find it at once; the thread
    // holds its own reference.
    std::lock_guard lock(state.scans_mutex);
    state.scans.emplace(id, scan);
  }
  start_detached_service_thread(
      [app, target = std::move(target), scan = std::move(scan)]() mutable {
        scan_thread_main(std::move(app), std::move(target), std::move(scan));
      });
  return id;
}

TextResult<std::monostate> set_paused(AppState& state, std::uint32_t scan_id, bool paused) {
  auto scan = find_scan(state, scan_id);
  if (!scan) return TextResult<std::monostate>::failure(scan.error());
  // Relaxed ordering suffices because the flag carries no other data with it.
  scan.value()->paused.store(paused, std::memory_order_relaxed);
  return std::monostate{};
}

TextResult<std::monostate> stop_scan(AppState& state, std::uint32_t scan_id) {
  auto scan = find_scan(state, scan_id);
  if (!scan) return TextResult<std::monostate>::failure(scan.error());
  scan.value()->stopped.store(true, std::memory_order_relaxed);
  // Stopping also clears paused, so the flags never show a scan as both stopped and paused.
  scan.value()->paused.store(false, std::memory_order_relaxed);
  return std::monostate{};
}

}  // namespace tsn
