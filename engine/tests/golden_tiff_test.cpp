// Real TIFF pictures from ImageMagick, and camera RAW files laid out as each maker's cameras
// write them, planted in noise: the deep pass finds each once, with its exact length, the
// extension of its maker and its kind.
#include <iterator>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "engine/tests/golden_fixtures.h"

namespace tsn {
namespace {

using carve_test::Sample;

constexpr FileKind P = FileKind::Photo;

// In the order they are planted. What each shows beyond its kind:
const Sample kSamples[] = {
    // Directory last, after LZW strips; rational values end the file.
    {"little.tif", "tif", P},
    {"big.tif", "tif", P},
    // Tiles, not strips.
    {"tiled.tif", "tif", P},
    // A chain of three directories, one per page.
    {"pages.tif", "tif", P},
    // "CR" in the header; four directories in a chain, the raw data in the last.
    {"canon.cr2", "cr2", P},
    // Big-endian; the preview and the raw data in SubIFDs, the raw in three strips. Lies across
    // the first chunk boundary.
    {"nikon.nef", "nef", P},
    // The raw data in a SubIFD, the preview as the first directory's JPEG.
    {"sony.arw", "arw", P},
    // DNGVersion wins over the maker; the raw data in tiles.
    {"converted.dng", "dng", P},
    // The "IIRO" header; the preview inside the maker note of the Exif directory.
    {"olympus.orf", "orf", P},
    // The "IIU" header; the preview in a maker tag of undefined data.
    {"panasonic.rw2", "rw2", P},
    // A maker named RICOH, big-endian; the preview after the raw data.
    {"pentax.pef", "pef", P},
    {"samsung.srw", "srw", P},
    // The fixed header naming the JPEG, the metadata and the raw data.
    {"fujifilm.raf", "raf", P},
};
constexpr std::string_view kAcrossChunk = "nikon.nef";

TEST(GoldenTiff, RealFilesInNoise) {
  const auto dir = carve_test::made_samples("tiff_samples.sh", "tiff-samples");
  carve_test::expect_found_in_noise(std::vector<Sample>(std::begin(kSamples), std::end(kSamples)),
                                    dir, kAcrossChunk);
}

}  // namespace
}  // namespace tsn
