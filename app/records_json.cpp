/*
 * Reads and writes the recovery history as a JSON array of objects, and turns any text into a file
 * name. Loading goes from file to text, then a strict parse, then per-entry field checks, and any
 * failure along the way gives an empty list rather than an error. Writing puts out the same six
 * keys per entry in compact form. File-name cleaning first splits the text into UTF-8 characters
 * so that trimming and cutting to length always work on whole characters.
 */
#include "app/records_json.h"

#include <fstream>
#include <iterator>
#include <set>

namespace tsn {

namespace {

// nlohmann's parser keeps the last of a repeated key, but a repeated key makes the history
// unusable, so objects are checked as they are parsed.
bool parse_strict(std::string_view text, Json& out) {
  bool repeated = false;
  // One set of keys per nesting level, indexed by the depth at which nlohmann reports an object's
  // keys.
  std::vector<std::set<std::string>> seen;
  auto callback = [&](int depth, Json::parse_event_t event, Json& parsed) {
    (void)parsed;
    if (event == Json::parse_event_t::object_start) {
      // The keys of an object that starts at depth d are reported at depth d+1, so that slot is
      // emptied here: a sibling object reusing the level, as in [{"a":1},{"a":2}], would otherwise
      // count "a" twice. Shrinking also drops the sets of deeper objects already closed.
      seen.resize(static_cast<std::size_t>(depth) + 2);
      seen[static_cast<std::size_t>(depth) + 1].clear();
    } else if (event == Json::parse_event_t::key) {
      auto& keys = seen[static_cast<std::size_t>(depth)];
      if (!keys.insert(parsed.get<std::string>()).second) repeated = true;
    }
    return true;
  };
  // Without exceptions a syntax error gives a discarded value instead of throwing; the callback
  // keeps every value and only notes repeats.
  out = Json::parse(text.begin(), text.end(), callback, /*allow_exceptions=*/false);
  return !out.is_discarded() && !repeated;
}

bool read_count(const Json& object, const char* key, std::uint64_t& out) {
  auto it = object.find(key);
  if (it == object.end()) return false;
  if (it->is_number_unsigned()) {
    out = it->get<std::uint64_t>();
    return true;
  }
  // A signed integer counts when it is not negative; negatives and floats such as 1.0 fail.
  if (it->is_number_integer() && it->get<std::int64_t>() >= 0) {
    out = static_cast<std::uint64_t>(it->get<std::int64_t>());
    return true;
  }
  return false;
}

bool read_text(const Json& object, const char* key, std::string& out) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

}  // namespace

std::vector<PastRecovery> parse_past_recoveries(std::string_view text) {
  Json parsed;
  // Anything but an array free of repeated keys gives an empty history.
  if (!parse_strict(text, parsed) || !parsed.is_array()) return {};
  std::vector<PastRecovery> entries;
  entries.reserve(parsed.size());
  for (const Json& item : parsed) {
    PastRecovery entry;
    // One entry lacking a key or holding a wrong type empties the whole history; extra keys are
    // ignored.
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

std::vector<PastRecovery> load_past_recoveries(
    const std::optional<std::filesystem::path>& data_dir) {
  if (!data_dir) return {};
  std::ifstream in(*data_dir / kHistoryFile, std::ios::binary);
  if (!in) return {};
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // A read that failed partway sets badbit, and the partial text is dropped instead of parsed.
  if (in.bad()) return {};
  return parse_past_recoveries(text);
}

std::string write_past_recoveries(const std::vector<PastRecovery>& entries) {
  Json out = Json::array();
  for (const PastRecovery& entry : entries) {
    out.push_back(Json{{"at", entry.at},
                       {"source", entry.source},
                       {"files", entry.files},
                       {"bytes", entry.bytes},
                       {"damaged", entry.damaged},
                       {"dest", entry.dest}});
  }
  // Compact output; invalid UTF-8 in source or dest is replaced rather than making dump throw.
  return out.dump(-1, ' ', false, Json::error_handler_t::replace);
}

namespace {

// Length of the UTF-8 sequence that starts with this byte (1 for a stray byte).
std::size_t sequence_length(unsigned char lead) {
  // Lead bytes 0xf0 to 0xf7 start four bytes, 0xe0 to 0xef three, and 0xc0 to 0xdf two;
  // continuation bytes and 0xf8 upward count as one-byte strays. The following bytes are not
  // checked.
  if (lead >= 0xf0 && lead < 0xf8) return 4;
  if (lead >= 0xe0) return lead < 0xf0 ? 3 : 1;
  if (lead >= 0xc0) return 2;
  return 1;
}

bool is_unicode_space(std::string_view ch) {
  static constexpr std::string_view spaces[] = {"\t",           "\n",           "\v",
                                                "\f",           "\r",           " ",
                                                "\xc2\x85",     "\xc2\xa0",     "\xe1\x9a\x80",
                                                "\xe2\x80\x80", "\xe2\x80\x81", "\xe2\x80\x82",
                                                "\xe2\x80\x83", "\xe2\x80\x84", "\xe2\x80\x85",
                                                "\xe2\x80\x86", "\xe2\x80\x87", "\xe2\x80\x88",
                                                "\xe2\x80\x89", "\xe2\x80\x8a", "\xe2\x80\xa8",
                                                "\xe2\x80\xa9", "\xe2\x80\xaf", "\xe2\x81\x9f",
                                                "\xe3\x80\x80"};
  // Compares whole characters, so a byte that is only part of one of these never matches.
  for (auto space : spaces) {
    if (ch == space) return true;
  }
  return false;
}

}  // namespace

std::string sanitize_file_name(std::string_view name) {
  // Split into characters first so that trimming and cutting never split one.
  std::vector<std::string> chars;
  for (std::size_t i = 0; i < name.size();) {
    // Clamped so that a sequence cut off at the end, such as a lone 0xe2, becomes a shorter last
    // character instead of reading past the view.
    std::size_t len =
        std::min(sequence_length(static_cast<unsigned char>(name[i])), name.size() - i);
    std::string ch(name.substr(i, len));
    i += len;
    const auto c0 = static_cast<unsigned char>(ch[0]);
    // C0 controls and DEL are single bytes; C1 controls are 0xc2 followed by 0x80 to 0x9f.
    bool control = (ch.size() == 1 && (c0 < 0x20 || c0 == 0x7f)) ||
                   (ch.size() == 2 && c0 == 0xc2 && static_cast<unsigned char>(ch[1]) >= 0x80 &&
                    static_cast<unsigned char>(ch[1]) <= 0x9f);
    if (control || ch == "/" || ch == ":" || ch == "\\") ch.assign(1, '_');
    chars.push_back(std::move(ch));
  }
  std::size_t begin = 0, end = chars.size();
  while (begin < end && is_unicode_space(chars[begin])) ++begin;
  while (end > begin && is_unicode_space(chars[end - 1])) --end;
  while (end > begin && chars[end - 1] == ".") --end;
  std::string out;
  for (std::size_t i = begin; i < end; ++i) {
    // Stops at the first character that would pass 240 bytes, so the cut falls between characters
    // and the name may end a few bytes short of the cap.
    if (out.size() + chars[i].size() > 240) break;
    out += chars[i];
  }
  // Empty input, or input made only of spaces and dots, still gives a usable name.
  if (out.empty()) out.assign(1, '_');
  return out;
}

}  // namespace tsn
