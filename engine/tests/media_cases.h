// A table of media files run through carve_media_file, for the tests of the media walks.
#pragma once

#include <optional>
#include <span>

#include "engine/internal/carve.h"
#include "engine/tests/carve_cases.h"
#include "engine/tests/carve_fixtures.h"

namespace tsn::carve_test {

struct MediaCase {
  const char* name;
  Bytes file;
  Carved want;
  // What verify mode finds, when it is not `want`: a stream that needs more of itself than
  // the deep pass does.
  std::optional<Carved> verified = std::nullopt;
  // Noise after the file, so a walk that runs on finds no end by luck.
  bool trailing = true;
};

// Each case planted after noise, read through windows that end inside its headers as well as
// one that holds it, in the deep pass and in verify mode.
inline void run_media_cases(MediaKind kind, std::span<const MediaCase> cases) {
  for (const MediaCase& c : cases) {
    const Bytes image = planted(c.file, c.trailing);
    for (bool verify : kBothModes) {
      expect_carved(kind, verify, c.name, image, verify ? c.verified.value_or(c.want) : c.want);
    }
  }
}

// A whole file, where the stretch its structure does not account for begins, and the parts of
// its own in that stretch that start on a sector, with the lengths it gives them.
struct DeclaredCase {
  const char* name;
  Bytes file;
  std::optional<std::uint64_t> open_from;
  std::vector<OwnPart> own_parts = {};
};

inline void run_declared_cases(MediaKind kind, std::span<const DeclaredCase> cases) {
  for (const DeclaredCase& c : cases) {
    VecSource source(c.file);
    WindowReader window(source);
    auto got = carve_media_file(window, 0, kind, false);
    ASSERT_TRUE(got.ok()) << c.name;
    EXPECT_EQ(got.value().length, c.file.size()) << c.name;
    EXPECT_EQ(got.value().open_from, c.open_from) << c.name;
    EXPECT_EQ(got.value().own_parts, c.own_parts) << c.name;
  }
}

}  // namespace tsn::carve_test
