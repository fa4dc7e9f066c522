// Small writers of the audio streams the media carver walks, for its tests: MPEG audio and
// ADTS frames, the tags around them, and tiny FLAC streams.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "engine/internal/carve.h"
#include "engine/tests/carve_fixtures.h"
#include "engine/tests/checksums.h"

namespace tsn::carve_test {

// One frame: its header, then filler up to its length. The walks never look inside a frame.
inline Bytes audio_frame(const Bytes& header, std::size_t length) {
  Bytes f = header;
  f.resize(length, 0x5A);
  return f;
}

inline Bytes audio_frames(const Bytes& header, std::size_t length, std::size_t count) {
  Bytes out;
  for (std::size_t i = 0; i < count; ++i) append(out, audio_frame(header, length));
  return out;
}

// The header of an ADTS frame of `length` bytes: AAC LC, two channels.
inline Bytes adts_header(std::size_t length, bool protection_absent = true,
                         std::uint8_t rate_index = 4, std::uint8_t id = 0) {
  return {0xFF,
          static_cast<std::uint8_t>(0xF0 | (id << 3) | (protection_absent ? 1 : 0)),
          static_cast<std::uint8_t>(0x40 | (rate_index << 2)),
          static_cast<std::uint8_t>(0x80 | ((length >> 11) & 3)),
          static_cast<std::uint8_t>(length >> 3),
          static_cast<std::uint8_t>(((length & 7) << 5) | 0x1F),
          0xFC};
}

inline constexpr std::uint8_t kId3Footer = 0x10;

// An ID3v2 tag whose body (after the 10-byte header) is `size` bytes; with the footer flag a
// 10-byte footer follows the body.
inline Bytes id3v2(std::uint32_t size, std::uint8_t version = 3, std::uint8_t flags = 0) {
  const Bytes size_bytes = {static_cast<std::uint8_t>((size >> 21) & 0x7F),
                            static_cast<std::uint8_t>((size >> 14) & 0x7F),
                            static_cast<std::uint8_t>((size >> 7) & 0x7F),
                            static_cast<std::uint8_t>(size & 0x7F)};
  Bytes tag = hex("'ID3'");
  append(tag, Bytes{version, 0, flags});
  append(tag, size_bytes);
  tag.resize(tag.size() + size, 0x41);
  if ((flags & kId3Footer) != 0) {
    append(tag, hex("'3DI'"));
    append(tag, Bytes{version, 0, flags});
    append(tag, size_bytes);
  }
  return tag;
}

inline Bytes id3v1() {
  Bytes tag = hex("'TAG'");
  tag.resize(128, 0x20);
  return tag;
}

// An APE tag that opens with its 32-byte header; `size` counts the items and the footer
// after it, as the header's size field does.
inline Bytes ape_tag(std::uint32_t size, bool header_flag = true) {
  Bytes tag = hex("'APETAGEX' D0 07 00 00");
  for (int i = 0; i < 4; ++i) tag.push_back(static_cast<std::uint8_t>(size >> (8 * i)));
  append(tag, hex("01 00 00 00 00 00 00"));
  tag.push_back(header_flag ? 0xA0 : 0x80);
  tag.resize(32 + size, 0);
  return tag;
}

// ---- FLAC ----

inline constexpr std::uint32_t kFlacBlock = 16;

// "fLaC" and a lone STREAMINFO of 16-sample blocks, 44.1 kHz, one channel.
inline Bytes flac_header(std::uint64_t total_samples, std::uint32_t bits_per_sample = 16) {
  Bytes h = hex("'fLaC' 80 00 00 22 00 10 00 10 00 00 00 00 00 00");
  const std::uint64_t packed =
      std::uint64_t{44100} << 44 | std::uint64_t{bits_per_sample - 1} << 36 | total_samples;
  for (int i = 7; i >= 0; --i) h.push_back(static_cast<std::uint8_t>(packed >> (8 * i)));
  h.resize(h.size() + 16, 0);  // no digest of the samples
  return h;
}

// A frame of 16 samples of one 16-bit value in one constant subframe.
inline Bytes flac_frame(std::uint8_t number, std::uint16_t value, int crc16_error = 0) {
  Bytes f = {0xFF, 0xF8, 0x69, 0x08, number, kFlacBlock - 1};
  f.push_back(flac_crc8(f));
  append(f, Bytes{0x00, static_cast<std::uint8_t>(value >> 8), static_cast<std::uint8_t>(value)});
  const auto crc = static_cast<std::uint16_t>(flac_crc16(f) + crc16_error);
  append(f, be16(crc));
  return f;
}

inline Bytes flac_stream(std::uint64_t total_samples, int frames) {
  Bytes s = flac_header(total_samples);
  for (int i = 0; i < frames; ++i) {
    append(s, flac_frame(static_cast<std::uint8_t>(i), static_cast<std::uint16_t>(1000 * i)));
  }
  return s;
}

}  // namespace tsn::carve_test
