// The strict reading shared by found-file lists and session files: nlohmann's SAX parser
// building values in which a repeated key is an error, with the found-file list of a document
// converted element by element so a large session never exists twice in memory.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/found_file.h"

namespace tsn::strict_json {

using Json = nlohmann::json;

// Where in the document the found-file list sits.
enum class FilesAt {
  None,          // the document holds none
  Root,          // the whole document is the list
  SessionEntry,  // the "files" entry of an object root, or the fifth element of an array root
};

struct Document {
  Json root;
  // Set when the list was met; then root holds a binary placeholder in its place.
  std::optional<std::vector<FoundFile>> files;
};

// Blanks may surround every token; anything after the value fails.
bool parse(std::string_view text, FilesAt files_at, Document& out, std::string& error);

bool is_files_placeholder(const Json& value);

// A key given twice: the steps from the top to the object that repeats it (keys, and element
// positions as decimal text), and the key.
struct RepeatedKey {
  std::vector<std::string> at;
  std::string key;
  friend bool operator==(const RepeatedKey&, const RepeatedKey&) = default;
};

// As strict as parse, but a repeated key is listed instead of failing (the last value counts,
// and what was listed inside the values it replaced is dropped), so that a caller can refuse
// only the part of the document that repeats a key.
bool parse_listing_repeats(std::string_view text, Json& out, std::vector<RepeatedKey>& repeated,
                           std::string& error);

// Strict field readers; each leaves error set on failure.
bool read_u64(const Json& value, std::uint64_t& out, std::string& error);
bool read_u32(const Json& value, std::uint32_t& out, std::string& error);
// The folder is built on as much of `near` as it shares: the files of a list read one after
// another then share their folders as the walk that found them did.
bool read_found_file(const Json& value, FoundFile& out, std::string& error,
                     const FolderPath& near = {});

}  // namespace tsn::strict_json
