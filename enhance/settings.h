// What an enhancement job is asked to do.
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tsn {

// The operations, in the order their texts are listed: "upscale", "autofix", "crop", "restore".
enum class Op : std::uint8_t { Upscale, Autofix, Crop, Restore };

// The sharpening strengths: "gentle", "standard", "strong".
enum class Strength : std::uint8_t { Gentle, Standard, Strong };

struct Settings {
  // Order and repetitions do not matter.
  std::vector<Op> ops;
  // The enlargement asked for; the photo's size decides what is given.
  std::uint32_t scale = 2;
  Strength strength = Strength::Standard;
  // Where the enhanced copies go; none puts each beside its recovered photo.
  std::optional<std::string> folder;

  bool has(Op op) const { return std::find(ops.begin(), ops.end(), op) != ops.end(); }
};

}  // namespace tsn
