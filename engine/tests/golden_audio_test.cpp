// Real audio files, as their own encoders write them, planted in noise: the deep pass finds
// each once, with its exact length, extension and kind.
#include <filesystem>
#include <iterator>
#include <string_view>

#include <gtest/gtest.h>

#include "engine/tests/golden_fixtures.h"

namespace tsn {
namespace {

using carve_test::Sample;

constexpr FileKind A = FileKind::Audio;

// In the order they are planted. What each shows beyond its kind:
const Sample kSamples[] = {
    // An ID3v2 tag in front, an ID3v1 tag after the last frame: both belong to the file.
    {"tagged.mp3", "mp3", A},
    // Variable bitrate, no tags; the first frame carries the encoder's summary, not audio.
    {"plain.mp3", "mp3", A},
    // MPEG-2 layer III at 22.05 kHz, mono: frames of half the MPEG-1 length.
    {"low.mp3", "mp3", A},
    {"audio.mp2", "mp2", A},
    // Raw AAC in ADTS frames.
    {"audio.aac", "aac", A},
    {"audio.flac", "flac", A},
    // An ID3v2 tag, padding included, then the FLAC stream; lies across the first chunk
    // boundary.
    {"tagged.flac", "flac", A},
    {"audio.ogg", "ogg", A},
    {"audio.opus", "opus", A},
    // FLAC in Ogg pages: a codec the page walk does not name.
    {"flac.ogg", "ogg", A},
};
constexpr std::string_view kAcrossChunk = "tagged.flac";

TEST(GoldenAudio, RealFilesInNoise) {
  const std::filesystem::path dir = carve_test::made_samples("audio_samples.sh", "audio-samples");
  carve_test::expect_found_in_noise({std::begin(kSamples), std::end(kSamples)}, dir, kAcrossChunk);
}

}  // namespace
}  // namespace tsn
