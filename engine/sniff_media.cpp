#include <cstring>

#include "engine/carve.h"

namespace tsn {
namespace {

using ByteView = std::span<const std::uint8_t>;

// Directory offsets at or beyond the TIFF cap cannot belong to a file the walk would carve.
constexpr std::uint32_t kTiffCap = 419430400;

bool at(ByteView b, std::size_t offset, const void* magic, std::size_t n) {
  return b.size() >= offset + n && std::memcmp(b.data() + offset, magic, n) == 0;
}

MediaKind sniff_gif(ByteView b) {
  if (!at(b, 0, "GIF87a", 6) && !at(b, 0, "GIF89a", 6)) return MediaKind::None;
  return le16(b, 6) != 0 && le16(b, 8) != 0 ? MediaKind::Gif : MediaKind::None;
}

MediaKind sniff_bmp(ByteView b) {
  if (b[1] != 'M' || b.size() < 30) return MediaKind::None;
  const std::uint32_t header = le32(b, 14);
  if (header != 12 && header != 40 && header != 52 && header != 56 && header != 64 &&
      header != 108 && header != 124) {
    return MediaKind::None;
  }
  if (le32(b, 6) != 0) return MediaKind::None;
  const std::uint32_t data_offset = le32(b, 10);
  if (data_offset >= le32(b, 2) || data_offset < header + 14) return MediaKind::None;
  const std::size_t at_planes = header == 12 ? 22 : 26;
  const std::uint16_t planes = le16(b, at_planes);
  const std::uint16_t bits = le16(b, at_planes + 2);
  const bool bits_ok =
      bits == 1 || bits == 2 || bits == 4 || bits == 8 || bits == 16 || bits == 24 || bits == 32;
  return planes == 1 && bits_ok ? MediaKind::Bmp : MediaKind::None;
}

bool tiff_directory_ok(std::uint32_t offset) {
  return offset >= 8 && offset < kTiffCap;
}

// Little-endian TIFF and the camera variants of it; and the ID3 tag, which shares the 'I'.
MediaKind sniff_tiff_le_or_id3(ByteView b) {
  if (at(b, 0, "II*\0", 4) || at(b, 0, "IIRO", 4) || at(b, 0, "IIRS", 4) || at(b, 0, "IIU\0", 4)) {
    return tiff_directory_ok(le32(b, 4)) ? MediaKind::Tiff : MediaKind::None;
  }
  if (at(b, 0, "ID3", 3) && b[3] >= 2 && b[3] <= 4 && b[4] != 0xFF && b[6] < 0x80 && b[7] < 0x80 &&
      b[8] < 0x80 && b[9] < 0x80) {
    return MediaKind::Id3;
  }
  return MediaKind::None;
}

// Big-endian TIFF, and MIDI, which shares the 'M'.
MediaKind sniff_tiff_be_or_midi(ByteView b) {
  if (at(b, 0, "MM\0*", 4)) {
    return tiff_directory_ok(be32(b, 4)) ? MediaKind::Tiff : MediaKind::None;
  }
  if (at(b, 0, "MThd", 4) && be32(b, 4) == 6 && be16(b, 8) <= 2 && le16(b, 10) != 0) {
    return MediaKind::Midi;
  }
  return MediaKind::None;
}

// RAF, AIFF and FLV all begin with an 'F'.
MediaKind sniff_f(ByteView b) {
  if (at(b, 0, "FUJIFILMCCD-RAW ", 16)) return MediaKind::Raf;
  if (at(b, 0, "FORM", 4) && (at(b, 8, "AIFF", 4) || at(b, 8, "AIFC", 4)) && be32(b, 4) > 11) {
    return MediaKind::Aiff;
  }
  if (at(b, 0, "FLV\x01", 4) && (b[4] & ~0x05) == 0 && be32(b, 5) == 9 && be32(b, 9) == 0) {
    return MediaKind::Flv;
  }
  return MediaKind::None;
}

MediaKind sniff_riff(ByteView b) {
  if (!at(b, 0, "RIFF", 4)) return MediaKind::None;
  if (!at(b, 8, "WAVE", 4) && !at(b, 8, "AVI ", 4) && !at(b, 8, "WEBP", 4)) return MediaKind::None;
  return le32(b, 4) > 11 ? MediaKind::Riff : MediaKind::None;
}

MediaKind sniff_flac(ByteView b) {
  return at(b, 0, "fLaC", 4) && (b[4] & 0x7F) == 0 && b[5] == 0 && b[6] == 0 && b[7] == 0x22
             ? MediaKind::Flac
             : MediaKind::None;
}

MediaKind sniff_ogg(ByteView b) {
  // The first page of a stream: beginning-of-stream set, nothing above the known flags.
  return at(b, 0, "OggS", 4) && b[4] == 0 && (b[5] & ~0x05) == 0x02 ? MediaKind::Ogg
                                                                    : MediaKind::None;
}

MediaKind sniff_ebml(ByteView b) {
  return at(b, 0, "\x1A\x45\xDF\xA3", 4) ? MediaKind::Ebml : MediaKind::None;
}

MediaKind sniff_psd(ByteView b) {
  if (!at(b, 0, "8BPS", 4) || b.size() < 26) return MediaKind::None;
  const std::uint16_t version = be16(b, 4);
  if (version != 1 && version != 2) return MediaKind::None;
  for (std::size_t i = 6; i < 12; ++i) {
    if (b[i] != 0) return MediaKind::None;
  }
  const std::uint16_t channels = be16(b, 12);
  const std::uint16_t depth = be16(b, 22);
  const bool ok = channels >= 1 && channels <= 56 &&
                  (depth == 1 || depth == 8 || depth == 16 || depth == 32) && be16(b, 24) <= 9 &&
                  be32(b, 14) != 0 && be32(b, 18) != 0;
  return ok ? MediaKind::Psd : MediaKind::None;
}

MediaKind sniff_asf(ByteView b) {
  static constexpr std::uint8_t kHeaderObject[16] = {0x30, 0x26, 0xB2, 0x75, 0x8E, 0x66,
                                                     0xCF, 0x11, 0xA6, 0xD9, 0x00, 0xAA,
                                                     0x00, 0x62, 0xCE, 0x6C};
  return at(b, 0, kHeaderObject, 16) ? MediaKind::Asf : MediaKind::None;
}

MediaKind sniff_mpeg_ps(ByteView b) {
  if (!at(b, 0, "\0\0\x01\xBA", 4)) return MediaKind::None;
  return (b[4] & 0xC4) == 0x44 || (b[4] & 0xF1) == 0x21 ? MediaKind::MpegPs : MediaKind::None;
}

// A transport packet that starts a payload unit on one of the table PIDs.
bool ts_packet_at(ByteView b, std::size_t i) {
  return b[i] == 0x47 && b[i + 1] >= 0x40 && b[i + 1] <= 0x7F &&
         (((b[i + 1] & 0x1F) << 8) | b[i + 2]) < 32 && (b[i + 3] & 0x30) != 0;
}

// GIF and a transport packet both may begin with 'G'.
MediaKind sniff_g(ByteView b) {
  if (MediaKind gif = sniff_gif(b); gif != MediaKind::None) return gif;
  return ts_packet_at(b, 0) ? MediaKind::MpegTs : MediaKind::None;
}

MediaKind sniff_by_first_byte(ByteView b) {
  switch (b[0]) {
    case 'G':
      return sniff_g(b);
    case 'B':
      return sniff_bmp(b);
    case 'I':
      return sniff_tiff_le_or_id3(b);
    case 'M':
      return sniff_tiff_be_or_midi(b);
    case 'F':
      return sniff_f(b);
    case 'R':
      return sniff_riff(b);
    case 'f':
      return sniff_flac(b);
    case 'O':
      return sniff_ogg(b);
    case 0x1A:
      return sniff_ebml(b);
    case '8':
      return sniff_psd(b);
    case 0x30:
      return sniff_asf(b);
    case 0x00:
      return sniff_mpeg_ps(b);
    default:
      return MediaKind::None;
  }
}

}  // namespace

// Every signature but two is told apart by its first byte, so a sector costs one switch; the
// transport packet behind a 4-byte timestamp and the frame syncs come after all of them.
MediaKind sniff_media(std::span<const std::uint8_t> b) {
  if (b.size() < 16) return MediaKind::None;
  if (MediaKind kind = sniff_by_first_byte(b); kind != MediaKind::None) return kind;
  if (ts_packet_at(b, 4)) return MediaKind::MpegTs;
  if (b[0] != 0xFF) return MediaKind::None;
  const AudioFrame mpeg = parse_mpeg_frame(b);
  if (mpeg.valid() && (mpeg.layer == 2 || mpeg.layer == 3)) return MediaKind::MpegAudio;
  return parse_adts_frame(b).valid() ? MediaKind::Adts : MediaKind::None;
}

}  // namespace tsn
