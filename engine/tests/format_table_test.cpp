// What the table of formats says of its extensions.
#include <gtest/gtest.h>

#include "engine/internal/formats.h"

namespace tsn {
namespace {

// Two extensions are one format when the same carver would give both the same kind of file,
// whatever else their container shares.
TEST(SameFormat, Table) {
  struct Case {
    const char* a;
    const char* b;
    bool same;
  };
  const Case cases[] = {
      {"jpg", "jpg", true},  {"jpg", "jpeg", true},  {"mov", "mp4", true},  {"cr2", "tif", true},
      {"heic", "cr3", true}, {"heic", "mp4", false}, {"wav", "avi", false}, {"webp", "avi", false},
      {"cr2", "jpg", false}, {"heic", "png", false}, {"mp4", "avi", false}, {"m4a", "mp4", false},
      {"crw", "x3f", false}, {"thm", "jpg", false},  {"", "", false},       {"JPG", "jpg", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(same_format(c.a, c.b), c.same) << c.a << " and " << c.b;
    EXPECT_EQ(same_format(c.b, c.a), c.same) << c.b << " and " << c.a;
  }
}

}  // namespace
}  // namespace tsn
