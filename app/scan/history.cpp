#include "app/scan/history.h"
#include "base/file_io.h"

#include <algorithm>
#include <cstdint>
#include <mutex>

#include <nlohmann/json.hpp>

#include "app/json/strict_json.h"
#include "app/scan/json_forms.h"
#include "base/io_error.h"
#include "base/log.h"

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

// The first kHistoryMaxText bytes of a UTF-8 text, never half a character.
std::string cut_text(std::string_view text) {
  if (text.size() <= kHistoryMaxText) return std::string(text);
  std::size_t end = kHistoryMaxText;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return std::string(text.substr(0, end));
}

bool read_text(const json& object, const char* key, std::string& out) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return false;
  out = cut_text(it->get_ref<const std::string&>());
  return true;
}

bool read_entry(const json& item, PastRecovery& entry) {
  return item.is_object() && read_count(item, "at", entry.at) &&
         read_text(item, "source", entry.source) && read_count(item, "files", entry.files) &&
         read_count(item, "bytes", entry.bytes) && read_count(item, "damaged", entry.damaged) &&
         read_text(item, "dest", entry.dest);
}

OrderedJson entry_json(const PastRecovery& entry) {
  OrderedJson j = OrderedJson::object();
  j["at"] = entry.at;
  j["source"] = entry.source;
  j["files"] = entry.files;
  j["bytes"] = entry.bytes;
  j["damaged"] = entry.damaged;
  j["dest"] = entry.dest;
  return j;
}

// Recoveries that end together each read, insert and rewrite the whole file; taking turns
// within the process keeps every one of their entries.
std::mutex& history_writers() {
  static std::mutex writers;
  return writers;
}

// The entries in order as one JSON array, leaving out those that would take the text past
// max_bytes.
std::string history_text(const std::vector<PastRecovery>& entries, std::size_t max_bytes) {
  std::string text = "[";
  for (const PastRecovery& entry : entries) {
    const std::string one = dump_compact(entry_json(entry));
    // Room for a comma before it and the closing bracket after it.
    if (text.size() + one.size() + 2 > max_bytes) break;
    if (text.size() > 1) text += ',';
    text += one;
  }
  text += ']';
  return text;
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
  // Entries past the 200 newest are only checked: one bad entry anywhere still voids the file,
  // but a file grown by something else costs no more to answer than the program's own.
  std::vector<PastRecovery> entries;
  entries.reserve(std::min(parsed.size(), MAX_PAST_RECOVERIES));
  PastRecovery checked;
  for (const json& item : parsed) {
    PastRecovery& entry = entries.size() < MAX_PAST_RECOVERIES ? entries.emplace_back() : checked;
    if (!read_entry(item, entry)) return {};
  }
  return entries;
}

std::vector<PastRecovery> load_past_recoveries(const AppHandle& app) {
  auto path = history_path(app);
  if (!path) return {};
  auto bytes = read_file_bytes(*path, kHistoryMaxBytes);
  if (!bytes) return {};
  return parse_past_recoveries(
      std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
}

std::string write_past_recoveries(const std::vector<PastRecovery>& entries) {
  return history_text(entries, SIZE_MAX);
}

void record_past_recovery(const AppHandle& app, PastRecovery entry) {
  auto path = history_path(app);
  if (!path) return;
  std::lock_guard turn(history_writers());
  entry.source = cut_text(entry.source);
  entry.dest = cut_text(entry.dest);
  auto entries = load_past_recoveries(app);
  entries.insert(entries.begin(), std::move(entry));
  if (entries.size() > MAX_PAST_RECOVERIES) entries.resize(MAX_PAST_RECOVERIES);
  // The oldest entries that would take the file past what reading accepts are left out, so
  // that a history the program writes is always read back. Only texts full of escaped
  // characters come near it: 200 ordinary entries take some 25 KB.
  const std::string text = history_text(entries, kHistoryMaxBytes);

  std::error_code ec;
  std::filesystem::create_directories(path->parent_path(), ec);
  if (!replace_file(*path, text)) {
    log_error("saving the recovery history " + path->string(), os_error_text(errno));
  }
}

}  // namespace tsn
