// Real Matroska, WebM and Windows Media files, as ffmpeg writes them, planted in noise: the deep
// pass finds each once, with its exact length, extension and kind.
#include <iterator>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "engine/tests/golden_fixtures.h"

namespace tsn {
namespace {

using carve_test::Sample;

constexpr FileKind V = FileKind::Video;
constexpr FileKind A = FileKind::Audio;

// In the order they are planted. What each shows beyond its kind:
const Sample kSamples[] = {
    // Every size known; the file ends with its Segment, cues last.
    {"movie.mkv", "mkv", V},
    // Matroska without video is carved under the same name.
    {"audio.mkv", "mkv", V},
    {"vp8.webm", "webm", V},
    {"vp9.webm", "webm", V},
    // Segment and Clusters of unknown size: the file ends after the last whole block. Lies
    // across the first chunk boundary.
    {"live.mkv", "mkv", V},
    // A video stream, a header extension and a simple index after the data.
    {"movie.wmv", "wmv", V},
    {"audio.wma", "wma", A},
};
constexpr std::string_view kAcrossChunk = "live.mkv";

TEST(GoldenContainers, RealFilesInNoise) {
  const auto dir = carve_test::made_samples("container_samples.sh", "container-samples");
  carve_test::expect_found_in_noise(std::vector<Sample>(std::begin(kSamples), std::end(kSamples)),
                                    dir, kAcrossChunk);
}

}  // namespace
}  // namespace tsn
