// A table of media files run through carve_media_file, for the tests of the media walks.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <span>

#include "engine/internal/carve.h"
#include "engine/tests/carve_fixtures.h"

namespace tsn::carve_test {

struct MediaCase {
  const char* name;
  Bytes file;
  Carved want;
  // Noise after the file, so a walk that runs on finds no end by luck.
  bool trailing = true;
};

// Each case planted after noise at an offset that is no multiple of a sector, read through
// windows that end inside its headers as well as one that holds it, in the deep pass and in
// verify mode alike: for walks that need no amount of stream, the two never differ.
inline void run_media_cases(MediaKind kind, std::span<const MediaCase> cases) {
  for (const MediaCase& c : cases) {
    for (bool verify : {false, true}) {
      for (std::uint64_t capacity : {std::uint64_t{1} << 20, 5ul, 7ul, 64ul}) {
        Bytes image = noise(1537, 31);
        append(image, c.file);
        if (c.trailing) append(image, noise(900, 32));
        VecSource source(image);
        WindowReader window(source, capacity);
        auto got = carve_media_file(window, 1537, kind, verify);
        ASSERT_TRUE(got.ok()) << c.name;
        EXPECT_EQ(got.value().ext, c.want.ext)
            << c.name << " window " << capacity << (verify ? " verify" : "");
        if (c.want.found()) {
          EXPECT_EQ(got.value().length, c.want.length)
              << c.name << " window " << capacity << (verify ? " verify" : "");
        }
      }
    }
  }
}

}  // namespace tsn::carve_test
