/*
 * Parses JSON text strictly through a SAX handler that builds the value tree itself, rejecting
 * binary values and nesting past a fixed depth, and rejecting repeated keys unless the caller asks
 * for them to be recorded instead. When asked, one array of found-file records is kept out of the
 * tree: either the whole document, the root object's "files" value, or the root array's element at
 * index 4. Each of its elements is decoded into a FoundFile as it completes and appended to
 * Document::files, and the array itself stays in the tree as an empty binary value. The record
 * readers accept a record either as an object by key or as an array by position. Every error path
 * keeps only the first message set.
 */
#include "app/json/strict_json.h"

#include <algorithm>
#include <array>
#include <exception>
#include <utility>

namespace tsn::strict_json {
namespace {

// Far deeper than any record; only hostile input nests further.
constexpr std::size_t kMaxDepth = 128;

// A stack of Frames mirrors the open containers; each finished value passes through deliver into
// the innermost frame, or into doc_.root when no container is open.
class Sax final : public nlohmann::json_sax<Json> {
 public:
  Sax(FilesAt files_at, Document& doc, std::string& error,
      std::vector<RepeatedKey>* repeated = nullptr)
      : files_at_(files_at), doc_(doc), error_(error), repeated_(repeated) {}

  bool null() override { return deliver(Json(nullptr)); }
  bool boolean(bool v) override { return deliver(Json(v)); }
  bool number_integer(number_integer_t v) override { return deliver(Json(v)); }
  bool number_unsigned(number_unsigned_t v) override { return deliver(Json(v)); }
  bool number_float(number_float_t v, const string_t&) override { return deliver(Json(v)); }
  bool string(string_t& v) override { return deliver(Json(std::move(v))); }
  bool binary(binary_t&) override { return fail("unexpected binary value"); }

  bool start_object(std::size_t) override { return push(Json::object(), true, false); }
  // Only object frames receive keys, so back() is the object being filled; the key waits in the
  // frame until deliver stores the value under it.
  bool key(string_t& k) override {
    Frame& f = stack_.back();
    // Without a repeated list a second occurrence ends the parse; with one it is recorded, and the
    // later value overwrites the first when deliver assigns it.
    if (f.value.contains(k)) {
      if (repeated_ == nullptr) return fail("duplicate field `" + k + "`");
      note_repeat(k);
    }
    f.key = std::move(k);
    return true;
  }
  bool end_object() override { return pop(); }

  bool start_array(std::size_t) override {
    // The list is created before any element arrives, so an empty files array still leaves a
    // present, empty list.
    const bool streaming = wants_files_here();
    if (streaming) doc_.files.emplace();
    return push(Json::array(), false, streaming);
  }
  bool end_array() override { return pop(); }

  // Only the first message is kept; returning false ends the parse.
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) override {
    if (error_.empty()) error_ = e.what();
    return false;
  }

 private:
  // count is the number of values already delivered, which for an array is the index its next
  // element will get.
  struct Frame {
    Json value;
    std::string key;
    bool object = false;
    bool streaming = false;
    std::size_t count = 0;
  };

  bool fail(std::string text) {
    if (error_.empty()) error_ = std::move(text);
    return false;
  }

  // The steps down to the innermost open object, which is about to repeat key.
  void note_repeat(const std::string& key) {
    RepeatedKey repeat;
    // The innermost frame, the object itself, is skipped; each outer object adds the key its open
    // value sits under, each outer array the index of its open element.
    for (std::size_t i = 0; i + 1 < stack_.size(); ++i) {
      const Frame& f = stack_[i];
      repeat.at.push_back(f.object ? f.key : std::to_string(f.count));
    }
    // The value given first is replaced, and with it whatever it repeated.
    repeat.at.push_back(key);
    // Example: repeating key "b" at path ["a"] drops any recorded repeat whose path begins ["a",
    // "b"], since those lay inside the first value, which is now being replaced.
    std::erase_if(*repeated_, [&](const RepeatedKey& r) {
      return r.at.size() >= repeat.at.size() &&
             std::equal(repeat.at.begin(), repeat.at.end(), r.at.begin());
    });
    repeat.at.pop_back();
    repeat.key = key;
    repeated_->push_back(std::move(repeat));
  }

  // Called before the new frame is pushed, so stack_ holds only the containers around the array;
  // at index 4 of a root array means four elements already delivered.
  bool wants_files_here() const {
    if (files_at_ == FilesAt::None) return false;
    if (files_at_ == FilesAt::Root) return stack_.empty();
    if (stack_.size() != 1) return false;
    const Frame& root = stack_.front();
    return root.object ? root.key == "files" : root.count == 4;
  }

  bool push(Json value, bool object, bool streaming) {
    // Checked before pushing, so at most kMaxDepth containers are ever open at once.
    if (stack_.size() >= kMaxDepth) return fail("nested too deeply");
    stack_.push_back(Frame{std::move(value), {}, object, streaming, 0});
    return true;
  }

  bool pop() {
    Frame f = std::move(stack_.back());
    stack_.pop_back();
    // The elements of a streamed array went to doc_.files, so its parent receives an empty binary
    // value in their place.
    if (f.streaming) return deliver(Json::binary({}));
    return deliver(std::move(f.value));
  }

  bool deliver(Json value) {
    if (stack_.empty()) {
      doc_.root = std::move(value);
      return true;
    }
    Frame& f = stack_.back();
    ++f.count;
    if (f.streaming) {
      FoundFile file;
      // last_folder_ is the previous record's folder, passed so folder_near can reuse its leading
      // steps.
      if (!read_found_file(value, file, error_, last_folder_)) return false;
      last_folder_ = file.folder;
      doc_.files->push_back(std::move(file));
    } else if (f.object) {
      // Plain assignment, so a repeated key's later value replaces the earlier one.
      f.value[std::move(f.key)] = std::move(value);
    } else {
      f.value.push_back(std::move(value));
    }
    return true;
  }

  FilesAt files_at_;
  FolderPath last_folder_;
  Document& doc_;
  std::string& error_;
  std::vector<RepeatedKey>* repeated_;
  std::vector<Frame> stack_;
};

bool fail(std::string& error, std::string text) {
  if (error.empty()) error = std::move(text);
  return false;
}

bool read_string(const Json& v, std::string& out, std::string& error) {
  if (!v.is_string()) return fail(error, "invalid type, expected a string");
  out = v.get_ref<const std::string&>();
  return true;
}

bool read_bool(const Json& v, bool& out, std::string& error) {
  if (!v.is_boolean()) return fail(error, "invalid type, expected a boolean");
  out = v.get<bool>();
  return true;
}

// An enumeration value: its text, or an object whose one key is its text with a null value.
template <std::size_t N>
bool read_enum(const Json& v, const std::array<std::string_view, N>& names, std::size_t& out,
               std::string& error) {
  const std::string* text = nullptr;
  if (v.is_string()) {
    text = &v.get_ref<const std::string&>();
  } else if (v.is_object() && v.size() == 1 && v.begin().value().is_null()) {
    text = &v.begin().key();
  } else {
    return fail(error, "invalid type, expected an enumeration value");
  }
  for (std::size_t i = 0; i < N; ++i) {
    if (*text == names[i]) {
      out = i;
      return true;
    }
  }
  return fail(error, "unknown variant `" + *text + "`");
}

// The fields of a record given as an object (by key) or as an array (by position).
template <std::size_t N>
bool record_fields(const Json& v, const std::array<std::string_view, N>& keys,
                   std::array<const Json*, N>& slots, std::string& error) {
  slots.fill(nullptr);
  // The positional form must have exactly N entries. In the object form, absent keys stay null for
  // require to report, and keys outside the list are ignored.
  if (v.is_array()) {
    if (v.size() != N) return fail(error, "invalid length " + std::to_string(v.size()));
    for (std::size_t i = 0; i < N; ++i) slots[i] = &v[i];
    return true;
  }
  if (!v.is_object()) return fail(error, "invalid type, expected a record");
  for (std::size_t i = 0; i < N; ++i) {
    auto it = v.find(std::string(keys[i]));
    if (it != v.end()) slots[i] = &*it;
  }
  return true;
}

bool require(const Json* slot, std::string_view key, std::string& error) {
  if (slot == nullptr) return fail(error, "missing field `" + std::string(key) + "`");
  return true;
}

constexpr std::array<std::string_view, 2> kExtentKeys{"offset", "len"};

bool read_extent(const Json& v, Extent& out, std::string& error) {
  std::array<const Json*, 2> s{};
  if (!record_fields(v, kExtentKeys, s, error)) return false;
  for (std::size_t i = 0; i < 2; ++i) {
    if (!require(s[i], kExtentKeys[i], error)) return false;
  }
  return read_u64(*s[0], out.offset, error) && read_u64(*s[1], out.len, error);
}

constexpr std::array<std::string_view, 13> kFileKeys{"id",
                                                     "name",
                                                     "folder",
                                                     "has_original_folder",
                                                     "size",
                                                     "kind",
                                                     "ext",
                                                     "deleted",
                                                     "found_by",
                                                     "modified",
                                                     "extents",
                                                     "condition",
                                                     "likely_overwritten"};
// Index of "modified", the only field read_found_file lets be absent or null.
constexpr std::size_t kModified = 9;

constexpr std::array<std::string_view, 6> kKindNames{"photo",    "video",   "audio",
                                                     "document", "archive", "other"};
constexpr std::array<std::string_view, 2> kFoundByNames{"quick_scan", "deep_scan"};
constexpr std::array<std::string_view, 3> kConditionNames{"intact", "damaged", "unchecked"};

bool run_sax(std::string_view text, Sax& sax, Document& out, std::string& error) {
  bool ok = false;
  try {
    // strict set to true rejects anything after the value, and with comments not ignored a comment
    // is a parse error.
    ok = Json::sax_parse(text.begin(), text.end(), &sax, nlohmann::json::input_format_t::json, true,
                         false);
  } catch (const std::exception& e) {
    fail(error, e.what());
    ok = false;
  }
  // A partly filled file list is dropped, so a failed parse never leaves records behind;
  // "malformed JSON" shows only when nothing more specific was set.
  if (!ok) {
    out.files.reset();
    return fail(error, "malformed JSON");
  }
  return true;
}

}  // namespace

bool parse(std::string_view text, FilesAt files_at, Document& out, std::string& error) {
  Sax sax(files_at, out, error);
  return run_sax(text, sax, out, error);
}

bool parse_listing_repeats(std::string_view text, Json& out, std::vector<RepeatedKey>& repeated,
                           std::string& error) {
  Document doc;
  repeated.clear();
  // With FilesAt::None no array is streamed, so the whole listing comes back as one tree.
  Sax sax(FilesAt::None, doc, error, &repeated);
  if (!run_sax(text, sax, doc, error)) return false;
  out = std::move(doc.root);
  return true;
}

bool is_files_placeholder(const Json& value) {
  return value.is_binary();
}

bool read_u64(const Json& v, std::uint64_t& out, std::string& error) {
  // Negative integers and floats are held as other number kinds, so only non-negative integers
  // pass.
  if (!v.is_number_unsigned()) return fail(error, "invalid type, expected u64");
  out = v.get<std::uint64_t>();
  return true;
}

bool read_u32(const Json& v, std::uint32_t& out, std::string& error) {
  std::uint64_t wide = 0;
  if (!v.is_number_unsigned()) return fail(error, "invalid type, expected u32");
  wide = v.get<std::uint64_t>();
  // Values wider than 32 bits are rejected rather than truncated.
  if (wide > 0xFFFF'FFFFull) return fail(error, "invalid value, expected u32");
  out = static_cast<std::uint32_t>(wide);
  return true;
}

namespace {

// shared counts leading steps of near equal to names in order; e.g. near a/b/c with names [a, b,
// d] gives shared 2, so the result is near.prefix(2) with child d.
FolderPath folder_near(const std::vector<std::string>& names, const FolderPath& near) {
  std::size_t shared = 0;
  bool parted = false;
  near.for_each([&](const std::string& name) {
    // Once the paths part, parted stays true, so later equal names are not counted.
    parted = parted || shared >= names.size() || names[shared] != name;
    if (!parted) ++shared;
  });
  FolderPath out = near.prefix(shared);
  for (std::size_t i = shared; i < names.size(); ++i) out = out.child(names[i]);
  return out;
}

}  // namespace

bool read_found_file(const Json& v, FoundFile& out, std::string& error, const FolderPath& near) {
  std::array<const Json*, 13> s{};
  if (!record_fields(v, kFileKeys, s, error)) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (i != kModified && !require(s[i], kFileKeys[i], error)) return false;
  }
  std::size_t kind = 0, found_by = 0, condition = 0;
  if (!read_u64(*s[0], out.id, error) || !read_string(*s[1], out.name, error)) return false;
  // folder must be an array of strings; one non-string element fails the whole record.
  if (!s[2]->is_array()) return fail(error, "invalid type, expected a sequence of strings");
  std::vector<std::string> folder;
  folder.reserve(s[2]->size());
  for (const Json& part : *s[2]) {
    if (!read_string(part, folder.emplace_back(), error)) return false;
  }
  out.folder = folder_near(folder, near);
  if (!read_bool(*s[3], out.has_original_folder, error) || !read_u64(*s[4], out.size, error) ||
      !read_enum(*s[5], kKindNames, kind, error) || !read_string(*s[6], out.ext, error) ||
      !read_bool(*s[7], out.deleted, error) || !read_enum(*s[8], kFoundByNames, found_by, error)) {
    return false;
  }
  // Reset first, so a record without modified does not keep a value left in out from earlier use.
  out.modified.reset();
  if (s[kModified] != nullptr && !s[kModified]->is_null()) {
    if (!read_string(*s[kModified], out.modified.emplace(), error)) return false;
  }
  if (!s[10]->is_array()) return fail(error, "invalid type, expected a sequence of extents");
  out.extents.clear();
  for (const Json& e : *s[10]) {
    if (!read_extent(e, out.extents.emplace_back(), error)) return false;
  }
  if (!read_enum(*s[11], kConditionNames, condition, error) ||
      !read_bool(*s[12], out.likely_overwritten, error)) {
    return false;
  }
  // The enum fields are set only once every read has succeeded; the fields read before a failing
  // one may already have been written.
  out.kind = static_cast<FileKind>(kind);
  out.found_by = static_cast<FoundBy>(found_by);
  out.condition = static_cast<Condition>(condition);
  return true;
}

}  // namespace tsn::strict_json
