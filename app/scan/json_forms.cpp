/*
 * Builds the JSON text that found files, volumes and conditions are sent and saved as, and reads
 * found-file lists back. Files take two writing paths that must agree byte for byte:
 * found_file_json builds a document for dump_compact, while append_found_file_json writes the same
 * keys in the same order straight into a string. append_string falls back to dump_compact for any
 * text needing escapes, so both paths escape and repair strings the same way.
 */
#include "app/scan/json_forms.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <utility>

#include "app/json/strict_json.h"
#include "base/text.h"

namespace tsn {

std::string dump_compact(const OrderedJson& value) {
  return value.dump(-1, ' ', false, OrderedJson::error_handler_t::replace);
}

std::string_view condition_text(std::uint8_t code) {
  // Codes 0 and 1 keep their own name and every higher code is folded into 2; for example code 7
  // becomes 2 and so reads as "unchecked".
  return condition_name(static_cast<Condition>(code <= 1 ? code : 2));
}

// ordered_json keeps keys in insertion order, so the order of assignments below is the wire order
// and must match append_found_file_json.
OrderedJson found_file_json(const FoundFile& file) {
  OrderedJson extents = OrderedJson::array();
  for (const Extent& e : file.extents) {
    OrderedJson extent = OrderedJson::object();
    extent["offset"] = e.offset;
    extent["len"] = e.len;
    extents.push_back(std::move(extent));
  }
  OrderedJson folder = OrderedJson::array();
  file.folder.for_each([&](const std::string& name) { folder.push_back(name); });

  OrderedJson j = OrderedJson::object();
  j["id"] = file.id;
  j["name"] = file.name;
  j["folder"] = std::move(folder);
  j["has_original_folder"] = file.has_original_folder;
  j["size"] = file.size;
  j["kind"] = file_kind_name(file.kind);
  j["ext"] = file.ext;
  j["deleted"] = file.deleted;
  j["found_by"] = found_by_name(file.found_by);
  j["modified"] = file.modified ? OrderedJson(*file.modified) : OrderedJson(nullptr);
  j["extents"] = std::move(extents);
  // Goes through the same condition_text as the streaming writer, so codes above 2 also read
  // "unchecked" here.
  write_condition(j, static_cast<std::uint8_t>(file.condition));
  j["likely_overwritten"] = file.likely_overwritten;
  return j;
}

OrderedJson volume_json(const std::optional<Volume>& volume) {
  // A missing volume is written as a JSON null, not as an empty object.
  if (!volume) return nullptr;
  OrderedJson j = OrderedJson::object();
  j["offset"] = volume->offset;
  j["size"] = volume->size;
  j["fs"] = fs_kind_name(volume->fs);
  j["label"] = volume->label ? OrderedJson(*volume->label) : OrderedJson(nullptr);
  j["serial"] = volume->serial ? OrderedJson(*volume->serial) : OrderedJson(nullptr);
  return j;
}

void write_volume(OrderedJson& object, const std::optional<Volume>& volume) {
  object["volume"] = volume_json(volume);
}

void write_condition(OrderedJson& object, std::uint8_t code) {
  object["condition"] = condition_text(code);
}

namespace {

// ASCII from the blank up (DEL too) but the quote and the backslash, and whole UTF-8
// sequences, stand as they are in compact JSON; anything else is escaped or repaired.
bool written_as_is(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const char c = text[i];
    if (static_cast<unsigned char>(c) < 0x80) {
      if (static_cast<unsigned char>(c) < 0x20 || c == '"' || c == '\\') return false;
      ++i;
      continue;
    }
    const Utf8Char u = decode_utf8(text, i);
    if (!u.valid) return false;
    i += u.len;
  }
  return true;
}

// The rare text that needs escapes or repairs is left to the library, so every byte of those
// stays exactly as dump_compact writes it.
void append_string(std::string& out, std::string_view text) {
  if (!written_as_is(text)) {
    out += dump_compact(OrderedJson(std::string(text)));
    return;
  }
  out += '"';
  out += text;
  out += '"';
}

void append_number(std::string& out, std::uint64_t value) {
  // Twenty characters hold every uint64_t, since 18446744073709551615 has twenty digits, so
  // to_chars always has room and its result pointer needs no error check.
  std::array<char, 20> digits;
  const auto end = std::to_chars(digits.data(), digits.data() + digits.size(), value).ptr;
  out.append(digits.data(), end);
}

void append_bool(std::string& out, bool value) {
  out += value ? "true" : "false";
}

}  // namespace

// Each key and literal below mirrors one assignment in found_file_json, in the same order; adding
// or moving a field in one without the other breaks the promise that both give the same bytes.
void append_found_file_json(std::string& out, const FoundFile& file) {
  out += R"({"id":)";
  append_number(out, file.id);
  out += R"(,"name":)";
  append_string(out, file.name);
  out += R"(,"folder":[)";
  bool first = true;
  // Uses first to put commas only between names, so a file with no folders writes [] exactly as an
  // empty array dumps.
  file.folder.for_each([&](const std::string& name) {
    if (!first) out += ',';
    first = false;
    append_string(out, name);
  });
  out += R"(],"has_original_folder":)";
  append_bool(out, file.has_original_folder);
  out += R"(,"size":)";
  append_number(out, file.size);
  out += R"(,"kind":)";
  append_string(out, file_kind_name(file.kind));
  out += R"(,"ext":)";
  append_string(out, file.ext);
  out += R"(,"deleted":)";
  append_bool(out, file.deleted);
  out += R"(,"found_by":)";
  append_string(out, found_by_name(file.found_by));
  out += R"(,"modified":)";
  // An absent date is written as the literal null, matching OrderedJson(nullptr) in the document
  // form.
  if (file.modified) {
    append_string(out, *file.modified);
  } else {
    out += "null";
  }
  out += R"(,"extents":[)";
  for (std::size_t i = 0; i < file.extents.size(); ++i) {
    // The first extent opens without a leading comma; no extents gives an empty array.
    out += i != 0 ? R"(,{"offset":)" : R"({"offset":)";
    append_number(out, file.extents[i].offset);
    out += R"(,"len":)";
    append_number(out, file.extents[i].len);
    out += '}';
  }
  out += R"(],"condition":)";
  append_string(out, condition_text(static_cast<std::uint8_t>(file.condition)));
  out += R"(,"likely_overwritten":)";
  append_bool(out, file.likely_overwritten);
  out += '}';
}

void append_found_files_json(std::string& out, std::span<const FoundFile> files) {
  out += '[';
  for (std::size_t i = 0; i < files.size(); ++i) {
    if (i != 0) out += ',';
    append_found_file_json(out, files[i]);
  }
  out += ']';
}

std::string serialize_found_files(std::span<const FoundFile> files) {
  std::string out;
  append_found_files_json(out, files);
  return out;
}

TextResult<std::vector<FoundFile>> read_found_files(std::string_view text) {
  strict_json::Document doc;
  std::string error;
  // The parse is told the file list sits at the root; its error text becomes the failure as it
  // stands.
  if (!strict_json::parse(text, strict_json::FilesAt::Root, doc, error)) {
    return TextResult<std::vector<FoundFile>>::failure(std::move(error));
  }
  // A text that parses but leaves no file list is refused with this fixed message.
  if (!doc.files) {
    return TextResult<std::vector<FoundFile>>::failure("invalid type, expected a sequence");
  }
  return std::move(*doc.files);
}

}  // namespace tsn
