#include "engine/formats/mpeg_audio.h"

#include <algorithm>

#include "engine/internal/media.h"

namespace tsn {
namespace {

// Version bits of an MPEG audio header.
constexpr std::uint8_t kMpeg25 = 0;
constexpr std::uint8_t kMpeg1 = 3;

constexpr std::uint32_t kBareStreamFrames = 50;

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

Result<FrameRun> mpeg_frames_end(WindowReader& window, std::uint64_t start, std::uint64_t limit) {
  FrameRun run;
  run.end = start;
  for (;;) {
    const std::uint64_t pos = run.end;
    auto header = peek_bytes<7>(window, pos);
    if (!header) return header.error();
    if (!header.value()) return run;
    const auto& h = *header.value();
    AudioFrame frame;
    if (run.kind == AudioFrame::kNone) {
      frame = parse_mpeg_frame(h);
      if (!frame.valid()) frame = parse_adts_frame(h);
    } else {
      frame = run.kind == AudioFrame::kMpeg ? parse_mpeg_frame(h) : parse_adts_frame(h);
      // Bitrate and padding change from frame to frame; anything else is another stream.
      if (frame.valid() && (frame.version != run.version || frame.layer != run.layer ||
                            frame.rate_index != run.rate_index)) {
        return run;
      }
    }
    // A frame is at most a few KiB, so only a position next to the largest u64 saturates.
    if (!frame.valid() || saturating_add(pos, frame.length) > limit) return run;
    if (run.kind == AudioFrame::kNone) {
      run.kind = frame.kind;
      run.version = frame.version;
      run.layer = frame.layer;
      run.rate_index = frame.rate_index;
    }
    ++run.frames;
    run.end = pos + frame.length;
  }
}

Result<std::uint64_t> skip_trailing_tags(WindowReader& window, std::uint64_t end,
                                         std::uint64_t limit) {
  auto ape = peek_bytes<32>(window, end);
  if (!ape) return ape.error();
  // Only a tag that opens with its header is taken: a footer alone could close anything.
  if (ape.value() && bytes_at(*ape.value(), 0, "APETAGEX", 8) && ((*ape.value())[23] & 0x20)) {
    const std::uint64_t tag_end = saturating_add(end + 32, le32(*ape.value(), 12));
    if (tag_end <= limit) end = tag_end;
  }
  auto id3v1 = peek_bytes<3>(window, end);
  if (!id3v1) return id3v1.error();
  if (id3v1.value() && bytes_at(*id3v1.value(), 0, "TAG", 3) && saturating_add(end, 128) <= limit) {
    end += 128;
  }
  return end;
}

CarveHit carve_frames(WindowReader& window, std::uint64_t start, std::uint64_t pos,
                      std::uint64_t limit, std::uint32_t min_frames) {
  auto run = mpeg_frames_end(window, pos, limit);
  if (!run) return run.error();
  const FrameRun& r = run.value();
  if (r.kind == AudioFrame::kNone || r.frames < min_frames) return no_hit();
  auto end = skip_trailing_tags(window, r.end, limit);
  if (!end) return end.error();
  // What the frames are decides the name, not what the first bytes were sniffed as.
  std::string_view ext = "aac";
  if (r.kind == AudioFrame::kMpeg) ext = r.layer == 1 ? "mp1" : (r.layer == 2 ? "mp2" : "mp3");
  return carved(end.value() - start, ext);
}

// A bare stream has only its frames to show for itself, so it must run a while before noise
// that happens to hold a frame sync is ruled out.
CarveHit carve_mpeg_audio(WindowReader& window, const CarveAt& at) {
  const std::uint64_t limit = std::min(window.source().size(), saturating_add(at.start, at.cap));
  return carve_frames(window, at.start, at.start, limit, at.verify ? 1 : kBareStreamFrames);
}

}  // namespace tsn
