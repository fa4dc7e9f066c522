// Real Flash video files and MPEG transport and program streams, as ffmpeg writes them, planted
// in noise: the deep pass finds each once, with its exact length, extension and kind.
#include <iterator>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "engine/tests/golden_fixtures.h"

namespace tsn {
namespace {

using carve_test::Sample;

constexpr FileKind V = FileKind::Video;

// In the order they are planted. What each shows beyond its kind:
const Sample kSamples[] = {
    // A script tag first, then video and sound tags.
    {"movie.flv", "flv", V},
    {"movie.ts", "ts", V},
    // 192-byte packets behind their timestamps, named as camcorders name them. Lies across the
    // first chunk boundary.
    {"movie.m2ts", "mts", V},
    // MPEG-1 packs; the last pack ends in a padding packet, with no end code.
    {"movie.mpg", "mpg", V},
    // MPEG-2 packs with the sound in private stream 1: a DVD's stream is carved as any other.
    {"movie.vob", "mpg", V},
};
constexpr std::string_view kAcrossChunk = "movie.m2ts";

TEST(GoldenStreams, RealFilesInNoise) {
  const auto dir = carve_test::made_samples("stream_samples.sh", "stream-samples");
  carve_test::expect_found_in_noise(std::vector<Sample>(std::begin(kSamples), std::end(kSamples)),
                                    dir, kAcrossChunk);
}

}  // namespace
}  // namespace tsn
