/*
 * Reads a ScanTarget from JSON in object or array form, and names JSON values in the reader's
 * complaints. Both forms choose a VariantShape by the type tag (the "type" key, or the first
 * element), gather that variant's fields in shape order and pass them to fill. describe serves
 * both json and ordered_json.
 */
#include "app/scan/target.h"

#include <fmt/format.h>

#include <cmath>
#include <filesystem>

#include <nlohmann/json.hpp>

#include "app/json/strict_json.h"

namespace tsn {
namespace {

using nlohmann::json;

TextResult<ScanTarget> complaint(std::string text) {
  return TextResult<ScanTarget>::failure(std::move(text));
}

// Example: a value of 5 where a string is expected gives "invalid type: integer `5`, expected a
// string".
std::string invalid_type(const json& v, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", describe_json_value(v), expected);
}

// The order of fields is the order in which the array form gives its values and fill reads them:
// bsd then name for a device.
struct VariantShape {
  ScanTarget::Type type;
  const char* what;  // how the reader names the variant
  std::vector<const char*> fields;
};

const VariantShape kDevice{
    ScanTarget::Type::Device, "struct variant ScanTarget::Device", {"bsd", "name"}};
const VariantShape kImage{ScanTarget::Type::Image, "struct variant ScanTarget::Image", {"path"}};

// The comparison is exact, so a tag of "Device" gives "unknown variant `Device`, expected `device`
// or `image`".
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

// values[i] pairs with shape.fields[i], so there must be at least as many values as fields. The
// first value that is not a string ends the read.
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
      // A float with neither a point nor an exponent in its text gets ".0". A text with an
      // exponent, such as 1e+20, and inf or nan are left as written.
      if (std::isfinite(d) && text.find_first_of(".e") == std::string::npos) text += ".0";
      return fmt::format("floating point `{}`", text);
    }
    case J::value_t::string:
      // The string is shown quoted and escaped. Bytes that are not valid UTF-8 are replaced, not
      // thrown on.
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

TextResult<ScanTarget> parse_scan_target(const json& value,
                                         std::span<const strict_json::RepeatedKey> repeated) {
  std::string error;
  if (value.is_object()) {
    // Only keys repeated at the top level, where the path is empty, count as repeats; repeats
    // inside nested values are ignored.
    auto given_twice = [&](std::string_view key) {
      return std::any_of(repeated.begin(), repeated.end(),
                         [&](const auto& r) { return r.at.empty() && r.key == key; });
    };
    if (given_twice("type")) return complaint("duplicate field `type`");
    auto tag = value.find("type");
    if (tag == value.end()) return complaint("missing field `type`");
    const VariantShape* shape = shape_for(*tag, error);
    if (shape == nullptr) return complaint(error);
    // Repeats are looked for before missing fields, so a value that repeats bsd and lacks name
    // gets the duplicate complaint.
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
    // Counts the elements after the tag: ["device","sdb"] gives 1 against 2, so "invalid length 1,
    // expected struct variant ScanTarget::Device with 2 elements".
    const std::size_t given = value.size() - 1;
    if (given != shape->fields.size()) {
      return complaint(fmt::format("invalid length {}, expected {} with {} elements", given,
                                   shape->what, shape->fields.size()));
    }
    std::vector<const json*> values;
    for (std::size_t i = 1; i < value.size(); ++i) values.push_back(&value[i]);
    return fill(*shape, values);
  }
  // Any other value, such as a string or a number, gets this complaint.
  return complaint(invalid_type(value, "internally tagged enum ScanTarget"));
}

std::string scan_display_name(const ScanTarget& target) {
  if (target.type == ScanTarget::Type::Device) return target.name;
  std::string text = target.path;
  // A trailing separator does not hide the last component.
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  const std::filesystem::path path(text);
  const std::string file = path.filename().string();
  // Example: "/", "" and "x/.." give "Disk image", and "/cards/a.img" gives "a". The stem drops
  // only the last extension, so "b.tar.gz" gives "b.tar".
  if (file.empty() || file == "." || file == ".." || file == "/") return "Disk image";
  return path.stem().string();
}

}  // namespace tsn
