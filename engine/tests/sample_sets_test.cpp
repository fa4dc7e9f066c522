// The disk images the other cases read, made once before them: CTest runs this case first.
#include <gtest/gtest.h>

#include "testing/samples.h"

TEST(SampleSets, DiskImagesOfEveryKind) {
  EXPECT_TRUE(tsn::testing::make_every_fat_image().empty()) << "make deps?";
}
