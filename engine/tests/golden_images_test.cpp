// Real GIF, BMP and Photoshop files, as ImageMagick writes them, planted in noise: the deep pass
// finds each once, with its exact length, extension and kind.
#include <filesystem>
#include <iterator>
#include <string_view>

#include <gtest/gtest.h>

#include "engine/tests/golden_fixtures.h"

namespace tsn {
namespace {

using carve_test::Sample;

constexpr FileKind P = FileKind::Photo;

// In the order they are planted. What each shows beyond its kind:
const Sample kSamples[] = {
    // A global table of 256 colours; lies across the first chunk boundary.
    {"still.gif", "gif", P},
    // Three frames, a looping application extension, a graphic control before each.
    {"animated.gif", "gif", P},
    {"rgb24.bmp", "bmp", P},
    // A palette before the pixels, and rows padded to four bytes.
    {"palette.bmp", "bmp", P},
    // Run-length pixels: the stated size is taken without measuring them.
    {"rle8.bmp", "bmp", P},
    // The 124-byte fifth-version header.
    {"v5.bmp", "bmp", P},
    // The 12-byte header of the oldest form.
    {"core.bmp", "bmp", P},
    {"flat.psd", "psd", P},
    // A composite and two layers.
    {"layers.psd", "psd", P},
    // Run-length merged image data, 2-byte row counts.
    {"packed.psd", "psd", P},
    // The large-document form: an 8-byte layer length, 4-byte row counts.
    {"large.psb", "psb", P},
};
constexpr std::string_view kAcrossChunk = "still.gif";

TEST(GoldenImages, RealFilesInNoise) {
  const std::filesystem::path dir = carve_test::made_samples("image_samples.sh", "image-samples");
  carve_test::expect_found_in_noise({std::begin(kSamples), std::end(kSamples)}, dir, kAcrossChunk);
}

}  // namespace
}  // namespace tsn
