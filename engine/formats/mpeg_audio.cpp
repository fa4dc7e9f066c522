#include "engine/internal/formats.h"

namespace tsn {
namespace {

// Version bits of an MPEG audio header.
constexpr std::uint8_t kMpeg25 = 0;
constexpr std::uint8_t kMpeg1 = 3;

constexpr std::uint32_t kSampleRates[3][3] = {
    {44100, 48000, 32000},  // MPEG-1
    {22050, 24000, 16000},  // MPEG-2
    {11025, 12000, 8000},   // MPEG-2.5
};

// kbit/s by bitrate index 1..14 (index 0 unused).
constexpr std::uint16_t kBitrates[5][15] = {
    {0, 32, 64, 96, 128, 160, 192, 224, 256, 288, 320, 352, 384, 416, 448},  // MPEG-1 layer I
    {0, 32, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384},     // MPEG-1 layer II
    {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320},      // MPEG-1 layer III
    {0, 32, 48, 56, 64, 80, 96, 112, 128, 144, 160, 176, 192, 224, 256},     // MPEG-2/2.5 layer I
    {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160},          // MPEG-2/2.5 II, III
};

}  // namespace

AudioFrame parse_mpeg_frame(std::span<const std::uint8_t> b) {
  const AudioFrame none;
  if (b.size() < 4 || b[0] != 0xFF || b[1] < 0xE0) return none;
  const std::uint8_t rate_index = (b[2] >> 2) & 3;
  const std::uint8_t bitrate_index = b[2] >> 4;
  const std::uint8_t version = (b[1] >> 3) & 3;
  const std::uint8_t layer_bits = (b[1] >> 1) & 3;
  if (rate_index == 3 || bitrate_index == 0 || bitrate_index == 15 || version == 1 ||
      layer_bits == 0 || (b[3] & 3) == 2) {
    return none;
  }
  const std::uint8_t layer = 4 - layer_bits;
  const int row = version == kMpeg1 ? layer - 1 : (layer == 1 ? 3 : 4);
  const std::uint64_t bitrate = kBitrates[row][bitrate_index];
  const std::uint64_t rate =
      kSampleRates[version == kMpeg1 ? 0 : (version == kMpeg25 ? 2 : 1)][rate_index];
  const std::uint64_t padding = (b[2] >> 1) & 1;
  std::uint64_t length;
  if (layer == 1) {
    length = (12000 * bitrate / rate + padding) * 4;
  } else if (layer == 2 || version == kMpeg1) {
    length = 144000 * bitrate / rate + padding;
  } else {
    length = 72000 * bitrate / rate + padding;
  }
  if (length <= 7) return none;
  return {length, AudioFrame::kMpeg, version, layer, rate_index};
}

AudioFrame parse_adts_frame(std::span<const std::uint8_t> b) {
  const AudioFrame none;
  if (b.size() < 6 || b[0] != 0xFF || (b[1] & 0xF6) != 0xF0) return none;
  const std::uint8_t rate_index = (b[2] >> 2) & 0x0F;
  if (rate_index > 12) return none;
  const std::uint64_t length =
      (std::uint64_t{b[3] & 3u} << 11) | (std::uint64_t{b[4]} << 3) | (b[5] >> 5);
  const bool protection_absent = (b[1] & 0x01) != 0;
  // A header with a checksum carries two more bytes of it.
  if (length <= (protection_absent ? 7u : 9u)) return none;
  return {length, AudioFrame::kAdts, static_cast<std::uint8_t>((b[1] >> 3) & 1), 0, rate_index};
}

// Only layers II and III start a stream here; a layer I header falls through to ADTS.
bool sniff_mpeg_audio(ByteView b) {
  const AudioFrame frame = parse_mpeg_frame(b);
  return frame.valid() && (frame.layer == 2 || frame.layer == 3);
}

bool sniff_adts(ByteView b) {
  return parse_adts_frame(b).valid();
}

CarveHit carve_mpeg_audio(WindowReader&, const CarveAt&) {
  return no_hit();
}

}  // namespace tsn
