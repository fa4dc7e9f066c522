// The disk images and photos the other cases read, made once before them: CTest runs these
// cases first.
#include <gtest/gtest.h>

#include "testing/samples.h"

TEST(SampleSets, DiskImagesOfEveryKind) {
  EXPECT_TRUE(tsn::testing::make_every_fat_image().empty()) << "make deps?";
}

TEST(SampleSets, PhotosTheImageToolDecodes) {
  EXPECT_FALSE(tsn::testing::image_tool_samples().empty()) << "make deps?";
}
