// The JSON forms of found files, volumes and conditions: the compact, fixed-order text the
// interface and the session files rely on, and the strict reader of found-file lists.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/scan/app_handle.h"
#include "engine/found_file.h"

namespace tsn {

using OrderedJson = nlohmann::ordered_json;

// Compact text; bytes of a string that are not UTF-8 become U+FFFD instead of failing.
std::string dump_compact(const OrderedJson& value);

// "intact", "damaged", and "unchecked" for every other code (no verdict included).
std::string_view condition_text(std::uint8_t code);

OrderedJson found_file_json(const FoundFile& file);
// A Volume object, or null.
OrderedJson volume_json(const std::optional<Volume>& volume);

// The writers that append an entry to an object being built.
void write_volume(OrderedJson& object, const std::optional<Volume>& volume);
void write_condition(OrderedJson& object, std::uint8_t code);

// The same bytes as dump_compact(found_file_json(file)), appended to out without building the
// document: a scan sends and saves its found files by the hundred thousand.
void append_found_file_json(std::string& out, const FoundFile& file);
// The files as one compact array, appended to out.
void append_found_files_json(std::string& out, std::span<const FoundFile> files);

// A list of found files as one compact array: the scan_files reply and scan-found's "files".
std::string serialize_found_files(std::span<const FoundFile> files);

// The strict reader: an array whose elements are FoundFile objects or 13-element arrays.
// Unknown keys are skipped, a repeated key fails, and the first error fails the whole list.
TextResult<std::vector<FoundFile>> read_found_files(std::string_view text);

}  // namespace tsn
