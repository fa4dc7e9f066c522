// The formats the deep pass knows, one row each: a signature test over a sector's first
// bytes and the carver that proves where the file ends. A new format is one new file that
// defines its two functions and one row in the table of sniff.cpp.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "engine/carve.h"

namespace tsn {

// What a format's signatures show at one place of a sector, as byte pairs: `pairs` holds
// triples (first byte, lowest second byte, highest second byte), and a sector can start one
// of the format's files only if, for one of its hints, the two bytes at `offset` match one
// triple. They let the deep pass turn nearly every sector of noise or zeros away with a few
// table lookups, so each must hold for every signature the format's test accepts.
struct SniffHint {
  std::uint8_t offset = 0;
  std::string_view pairs;
};

// Hints look at the first this many bytes; shorter sectors skip them.
inline constexpr std::size_t kHintPlaces = 8;

struct CarveFormat {
  SniffClass::Kind kind;
  std::array<SniffHint, 3> hints;
  // The class and sub-kind when the signature matches; kind None otherwise.
  SniffClass (*sniff)(std::span<const std::uint8_t> bytes);
  // `sub` is the sub-kind the signature test gave.
  CarveHit (*carve)(WindowReader& window, std::uint64_t start, std::uint8_t sub);
};

// For each place the hints look at, the byte pairs some format allows there, as a bit per
// second byte under each first byte; and the places that any hint uses.
struct SniffHintTable {
  using PairBits = std::array<std::array<std::uint64_t, 4>, 256>;
  std::array<PairBits, kHintPlaces - 1> allowed{};
  std::array<std::uint8_t, kHintPlaces> places{};
  std::size_t place_count = 0;
};

// Built from every format's hints (sniff.cpp).
extern const SniffHintTable kSniffHints;

// False when no format can start at a sector with these first bytes: the deep pass asks
// this of every sector, inline, before it calls sniff_header.
inline bool sniff_may_match(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < kHintPlaces) return true;
  std::uint64_t maybe = 0;
  for (std::size_t i = 0; i < kSniffHints.place_count; ++i) {
    const std::uint8_t at = kSniffHints.places[i];
    const std::uint8_t second = bytes[at + 1];
    maybe |= kSniffHints.allowed[at][bytes[at]][second >> 6] >> (second & 63);
  }
  return (maybe & 1) != 0;
}

// The deep pass's limit for one JPEG or PNG: nothing larger is carved.
inline constexpr std::uint64_t kPhotoCap = 200ull << 20;
// The deep pass's limit for one ISO base media file.
inline constexpr std::uint64_t kBmffCap = 64ull << 30;

SniffClass sniff_jpeg(std::span<const std::uint8_t> bytes);
CarveHit carve_jpeg(WindowReader& window, std::uint64_t start, std::uint8_t sub);

SniffClass sniff_png(std::span<const std::uint8_t> bytes);
CarveHit carve_png(WindowReader& window, std::uint64_t start, std::uint8_t sub);

SniffClass sniff_bmff(std::span<const std::uint8_t> bytes);
CarveHit carve_bmff(WindowReader& window, std::uint64_t start, std::uint8_t sub);

SniffClass sniff_document_class(std::span<const std::uint8_t> bytes);
CarveHit carve_document_kind(WindowReader& window, std::uint64_t start, std::uint8_t sub);

SniffClass sniff_media_class(std::span<const std::uint8_t> bytes);
CarveHit carve_media_kind(WindowReader& window, std::uint64_t start, std::uint8_t sub);

}  // namespace tsn
