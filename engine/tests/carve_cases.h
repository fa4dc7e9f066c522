// Tables of files run through the media and document carvers: the planting, the windows and
// the failing drive every such table shares.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <span>

#include "engine/internal/carve.h"
#include "engine/source.h"
#include "engine/tests/carve_fixtures.h"

namespace tsn::carve_test {

// After noise, at an offset that is no multiple of a sector, as a file lies on a used card.
inline constexpr std::uint64_t kPlantedAt = 1536 + 13;

// Windows that end inside a file's headers as well as one that holds it all.
inline constexpr std::uint64_t kCaseWindows[] = {std::uint64_t{1} << 20, 5, 7, 64};

// Noise after the file too, unless the file is to end with the source, so a walk that runs on
// finds no end there by luck.
inline Bytes planted(const Bytes& file, bool trailing = true) {
  Bytes image = noise(kPlantedAt, 31);
  append(image, file);
  if (trailing) append(image, noise(700, 32));
  return image;
}

inline CarveHit carve_kind(WindowReader& window, std::uint64_t start, MediaKind kind, bool verify) {
  return carve_media_file(window, start, kind, verify);
}
// Documents are carved alike in the deep pass and in verify mode.
inline CarveHit carve_kind(WindowReader& window, std::uint64_t start, DocKind kind, bool) {
  return carve_document(window, start, kind);
}

inline constexpr bool kBothModes[] = {false, true};
inline std::span<const bool> modes_of(MediaKind) {
  return kBothModes;
}
inline std::span<const bool> modes_of(DocKind) {
  return std::span(kBothModes).first(1);
}

inline const char* mode_name(bool verify) {
  return verify ? " verify" : " deep";
}

// A planted image through every window in one mode: what is found has the wanted extension,
// and the wanted length when there is one.
template <typename Kind>
void expect_carved(Kind kind, bool verify, const char* name, const Bytes& image,
                   const Carved& want) {
  for (std::uint64_t capacity : kCaseWindows) {
    VecSource source(image);
    WindowReader window(source, capacity);
    auto got = carve_kind(window, kPlantedAt, kind, verify);
    ASSERT_TRUE(got.ok()) << name << mode_name(verify) << " window " << capacity;
    EXPECT_EQ(got.value().ext, want.ext) << name << mode_name(verify) << " window " << capacity;
    if (want.found()) {
      EXPECT_EQ(got.value().length, want.length)
          << name << mode_name(verify) << " window " << capacity;
    }
  }
}

// One byte of a planted file that the drive cannot read.
template <typename Kind>
struct ReadErrorCase {
  const char* name;
  Kind kind;
  Bytes file;
  // Counted from the file's start.
  std::uint64_t bad;
  // Whether the walk reads that byte; one that steps over it finds the whole file.
  bool fails = true;
};
using MediaReadError = ReadErrorCase<MediaKind>;
using DocReadError = ReadErrorCase<DocKind>;

// A byte the walk reads fails the carve with the drive's error, in every mode, through a
// window of `capacity`.
template <typename Kind>
void run_read_errors(std::span<const ReadErrorCase<Kind>> cases, std::uint64_t capacity) {
  for (const ReadErrorCase<Kind>& c : cases) {
    for (bool verify : modes_of(c.kind)) {
      ScriptedSource source(planted(c.file));
      source.fail_range(kPlantedAt + c.bad, kPlantedAt + c.bad + 1);
      WindowReader window(source, capacity);
      auto got = carve_kind(window, kPlantedAt, c.kind, verify);
      EXPECT_EQ(got.ok(), !c.fails) << c.name << mode_name(verify) << " window " << capacity;
      if (got.ok()) {
        EXPECT_EQ(got.value().length, c.file.size()) << c.name << mode_name(verify);
      }
    }
  }
}
inline void run_read_error_cases(std::span<const MediaReadError> cases, std::uint64_t capacity) {
  run_read_errors(cases, capacity);
}
inline void run_read_error_cases(std::span<const DocReadError> cases, std::uint64_t capacity) {
  run_read_errors(cases, capacity);
}

}  // namespace tsn::carve_test
