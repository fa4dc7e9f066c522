// What a scan is of (a whole disk or a disk-image file), how a call's arguments name it, and
// the name a scan of it is shown under.
#pragma once

#include <span>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "base/expected.h"

namespace tsn {

namespace strict_json {
struct RepeatedKey;
}

struct ScanTarget {
  enum class Type { Device, Image };
  Type type = Type::Image;
  std::string bsd;   // device: the whole disk's kernel name, e.g. sdb
  std::string name;  // device: the name shown
  std::string path;  // image: the disk-image file
  friend bool operator==(const ScanTarget&, const ScanTarget&) = default;
};

// Reads a target given as {"type":"device","bsd":…,"name":…} or {"type":"image","path":…}
// (keys in any order, others ignored) or as ["device", bsd, name] / ["image", path]. The
// error is the reader's complaint, for the shell to put in its argument-error text.
// repeated lists the keys the value's text gave twice (paths from the value down): "type"
// and the variant's own fields may appear once; other keys are ignored, repeats and all.
TextResult<ScanTarget> parse_scan_target(const nlohmann::json& value,
                                         std::span<const strict_json::RepeatedKey> repeated = {});

// How a JSON value is named in the reader's complaints ("string \"x\"", "integer `5`",
// "floating point `2.0`", "map"). The shell's argument errors use the same words, so both
// forms of JSON value are named here.
std::string describe_json_value(const nlohmann::json& value);
std::string describe_json_value(const nlohmann::ordered_json& value);

// The display name of a scan of target: a device's own name, or the image file's stem.
std::string scan_display_name(const ScanTarget& target);

}  // namespace tsn
