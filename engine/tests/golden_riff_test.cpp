// Real sound, movie and picture files of the chunked forms, and MIDI files, as their own
// programs write them, planted in noise: the deep pass finds each once, with its exact
// length, extension and kind.
#include <filesystem>
#include <iterator>
#include <string_view>

#include <gtest/gtest.h>

#include "engine/tests/golden_fixtures.h"

namespace tsn {
namespace {

using carve_test::Sample;

constexpr FileKind P = FileKind::Photo;
constexpr FileKind V = FileKind::Video;
constexpr FileKind A = FileKind::Audio;

// In the order they are planted. What each shows beyond its kind:
const Sample kSamples[] = {
    {"stereo.wav", "wav", A},
    // An odd count of 8-bit samples: the data chunk ends in a pad byte.
    {"odd.wav", "wav", A},
    {"tone.aif", "aif", A},
    // The compressed form, with a version chunk before the common chunk.
    {"alaw.aif", "aif", A},
    // Video and sound chunks interleaved, an old-style index at the end.
    {"movie.avi", "avi", V},
    // A first part and an "AVIX" continuation part, indexed in two levels; lies across the
    // first chunk boundary.
    {"parts.avi", "avi", V},
    {"lossy.webp", "webp", P},
    {"lossless.webp", "webp", P},
    // An extended header first, then an odd-sized alpha chunk and its pad byte.
    {"alpha.webp", "webp", P},
    // One track; and a tempo track and two voices.
    {"single.mid", "mid", A},
    {"several.mid", "mid", A},
};
constexpr std::string_view kAcrossChunk = "parts.avi";

TEST(GoldenRiff, RealFilesInNoise) {
  const std::filesystem::path dir = carve_test::made_samples("riff_samples.sh", "riff-samples");
  carve_test::expect_found_in_noise({std::begin(kSamples), std::end(kSamples)}, dir, kAcrossChunk);
}

}  // namespace
}  // namespace tsn
