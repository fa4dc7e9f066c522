// The stream walks behind the audio carvers that verification of found files runs too: MPEG
// audio and ADTS frames with their tags, FLAC frames with the digest of their samples, and
// Ogg pages.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "engine/found_file.h"
#include "engine/internal/carve.h"

namespace tsn {

// A found file judged by carving it again, through a window whose source is the file alone,
// when its first bytes show one of these kinds (else no verdict): finding no end proves it
// broken, finding one proves no more than that it holds together that far. A file longer than
// its format's cap is one the carver never takes whole, so finding no end in it proves nothing.
std::optional<Condition> check_by_media_carving(WindowReader& window, MediaKind first,
                                                MediaKind second);
// check_by_media_carving as the structure walk of a row whose files may show these kinds.
template <MediaKind First, MediaKind Second = MediaKind::None>
std::optional<Condition> recarved_media(WindowReader& window) {
  return check_by_media_carving(window, First, Second);
}

// --- MPEG audio and ADTS.

// How far a run of frames of one stream reaches.
struct FrameRun {
  std::uint64_t end = 0;
  std::uint32_t frames = 0;
  // AudioFrame::kMpeg, kAdts, or kNone when not even a first frame was accepted.
  std::uint8_t kind = AudioFrame::kNone;
  std::uint8_t version = 0;
  std::uint8_t layer = 0;
  std::uint8_t rate_index = 0;
};

// Frames from start, none ending beyond limit.
Result<FrameRun> mpeg_frames_end(WindowReader& window, std::uint64_t start, std::uint64_t limit);
// The end moved over an APE tag and an ID3v1 tag that follow a stream, when they fit.
Result<std::uint64_t> skip_trailing_tags(WindowReader& window, std::uint64_t end,
                                         std::uint64_t limit);
// The frames from pos and the tags after them as one file that begins at start (tags in
// front included), when at least min_frames of them hold together.
CarveHit carve_frames(WindowReader& window, std::uint64_t start, std::uint64_t pos,
                      std::uint64_t limit, std::uint32_t min_frames);

// The bytes an ID3v2 tag takes, from its 10-byte header: the header, its syncsafe size and the
// footer its flags announce.
inline std::uint64_t id3v2_tag_length(std::span<const std::uint8_t> header) {
  std::uint64_t size = 0;
  for (std::size_t i = 6; i < 10; ++i) size = size << 7 | (header[i] & 0x7F);
  return 10 + size + ((header[5] & 0x10) != 0 ? 10 : 0);
}

// --- MD5, for the digest a FLAC stream records of its samples.

struct Md5 {
  std::array<std::uint8_t, 64> block{};
  std::size_t held = 0;
  std::array<std::uint32_t, 4> words{0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476};
  std::uint64_t total = 0;
};

void md5_update(Md5& state, std::span<const std::uint8_t> bytes);
// The digest of everything absorbed; the state is used up.
std::array<std::uint8_t, 16> md5_finish(Md5& state);

// --- FLAC.

struct FlacStreamInfo {
  std::uint64_t first_frame = 0;
  std::array<std::uint8_t, 16> md5{};
  // 0 when the encoder did not know it.
  std::uint64_t total_samples = 0;
  std::uint32_t sample_rate = 0;
  std::uint32_t bits_per_sample = 0;
};

struct FlacFrameHeader {
  std::uint64_t number = 0;
  std::uint64_t header_length = 0;
  std::uint32_t block_size = 0;
  std::uint32_t sample_rate = 0;
  std::uint32_t bits_per_sample = 0;
  // 0..7: that many channels less one, coded independently; 8 left/side, 9 right/side,
  // 10 mid/side.
  std::uint8_t channel_assignment = 0;
  bool variable_blocking = false;
};

struct FlacWalkEnd {
  std::uint64_t end = 0;
  std::uint64_t samples = 0;
  std::uint64_t frames = 0;
  bool fault = false;
};

using FlacMetadata = Result<std::optional<FlacStreamInfo>>;
// The metadata blocks after "fLaC" at start: the stream's facts and where its frames begin.
FlacMetadata flac_metadata_end(WindowReader& window, std::uint64_t start);
// Frames from first_frame until the stream ends; with md5 the samples are rebuilt and fed to
// it, so the digest covers exactly the accepted frames.
Result<FlacWalkEnd> flac_walk(WindowReader& window, std::uint64_t first_frame,
                              const FlacStreamInfo& info, Md5* md5);
std::optional<FlacFrameHeader> parse_flac_frame_header(std::span<const std::uint8_t> bytes,
                                                       std::uint32_t stream_sample_rate,
                                                       std::uint32_t stream_bits_per_sample);
// Mid/side samples to left/right, in place, over [from, to).
void flac_undo_stereo(std::vector<std::int64_t>& mid, std::vector<std::int64_t>& side,
                      std::size_t from, std::size_t to);

// --- Ogg.

struct OggRun {
  std::string_view ext = "ogg";
  std::uint64_t end = 0;
  std::uint64_t pages = 0;
  bool complete = false;
  bool checksum_failed = false;
};

Result<OggRun> ogg_walk(WindowReader& window, std::uint64_t start);
// The Ogg page checksum: CRC-32 of polynomial 04C11DB7, most significant bit first, from 0.
std::uint32_t ogg_crc(std::uint32_t crc, std::span<const std::uint8_t> bytes);

}  // namespace tsn
