#include "app/scan/history.h"
#include "base/file_io.h"

#include <mutex>

#include <nlohmann/json.hpp>

#include "app/scan/json_forms.h"
#include "app/scan/strict_json.h"

namespace tsn {
namespace {

using nlohmann::json;

bool read_count(const json& object, const char* key, std::uint64_t& out) {
  auto it = object.find(key);
  if (it == object.end()) return false;
  if (it->is_number_unsigned()) {
    out = it->get<std::uint64_t>();
    return true;
  }
  if (it->is_number_integer() && it->get<std::int64_t>() >= 0) {
    out = static_cast<std::uint64_t>(it->get<std::int64_t>());
    return true;
  }
  return false;
}

bool read_text(const json& object, const char* key, std::string& out) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

// Recoveries that end together each read, insert and rewrite the whole file; taking turns
// within the process keeps every one of their entries.
std::mutex& history_writers() {
  static std::mutex writers;
  return writers;
}

}  // namespace

std::optional<std::filesystem::path> history_path(const AppHandle& app) {
  auto data = app.data_dir();
  if (!data) return std::nullopt;
  return data.value() / kHistoryFile;
}

std::vector<PastRecovery> parse_past_recoveries(std::string_view text) {
  // The shared strict reader refuses a repeated key, which makes the whole history unusable,
  // and reads in time linear in the file; nlohmann's callback parser does not, as it rescans
  // the whole list at the end of every entry.
  strict_json::Document doc;
  std::string error;
  if (!strict_json::parse(text, strict_json::FilesAt::None, doc, error)) return {};
  const json& parsed = doc.root;
  if (!parsed.is_array()) return {};
  std::vector<PastRecovery> entries;
  entries.reserve(parsed.size());
  for (const json& item : parsed) {
    PastRecovery entry;
    if (!item.is_object() || !read_count(item, "at", entry.at) ||
        !read_text(item, "source", entry.source) || !read_count(item, "files", entry.files) ||
        !read_count(item, "bytes", entry.bytes) || !read_count(item, "damaged", entry.damaged) ||
        !read_text(item, "dest", entry.dest)) {
      return {};
    }
    entries.push_back(std::move(entry));
  }
  return entries;
}

std::vector<PastRecovery> load_past_recoveries(const AppHandle& app) {
  auto path = history_path(app);
  if (!path) return {};
  auto text = read_whole_file(*path);
  if (!text) return {};
  return parse_past_recoveries(*text);
}

std::string write_past_recoveries(const std::vector<PastRecovery>& entries) {
  OrderedJson out = OrderedJson::array();
  for (const PastRecovery& entry : entries) {
    OrderedJson j = OrderedJson::object();
    j["at"] = entry.at;
    j["source"] = entry.source;
    j["files"] = entry.files;
    j["bytes"] = entry.bytes;
    j["damaged"] = entry.damaged;
    j["dest"] = entry.dest;
    out.push_back(std::move(j));
  }
  return dump_compact(out);
}

void record_past_recovery(const AppHandle& app, PastRecovery entry) {
  auto path = history_path(app);
  if (!path) return;
  std::lock_guard turn(history_writers());
  auto entries = load_past_recoveries(app);
  entries.insert(entries.begin(), std::move(entry));
  if (entries.size() > MAX_PAST_RECOVERIES) entries.resize(MAX_PAST_RECOVERIES);
  const std::string text = write_past_recoveries(entries);

  std::error_code ec;
  std::filesystem::create_directories(path->parent_path(), ec);
  (void)replace_file(*path, text);
}

}  // namespace tsn
