// The tag walk of FLV files and the packet walks of MPEG transport and program streams.
#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>

#include "engine/internal/carve.h"
#include "engine/tests/audio_fixtures.h"
#include "engine/tests/carve_fixtures.h"
#include "engine/tests/media_cases.h"

namespace tsn {
namespace {

using namespace carve_test;

// Concatenates the parts in the order given, so a stream's expected length is the sum of the sizes
// of its pieces.
Bytes join(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) append(out, p);
  return out;
}

// Returns count back-to-back copies of unit; a count of zero gives an empty buffer.
Bytes repeat(const Bytes& unit, std::size_t count) {
  Bytes out;
  for (std::size_t i = 0; i < count; ++i) append(out, unit);
  return out;
}

// Keeps the first n bytes, giving a source that stops in the middle of a tag or packet.
Bytes cut(Bytes b, std::size_t n) {
  b.resize(n);
  return b;
}

// ---- FLV ----

constexpr std::uint8_t kAudio = 8;
// Tag type values sit in the low bits of the first tag byte; the table also sets the 0x20 and 0x40
// bits on top of them to test filtered and reserved types.
constexpr std::uint8_t kVideo = 9;
constexpr std::uint8_t kScript = 18;

// The header of a file with audio and video, and the zero size before the first tag.
const Bytes kFlvHeader = hex("'FLV' 01 05 00 00 00 09 00 00 00 00");

// The defaults describe a 20-byte audio tag on stream 0 with a correct back-pointer, which takes
// 11 + 20 + 4 = 35 bytes in the file.
struct Tag {
  std::uint8_t type = kAudio;
  std::uint32_t data = 20;
  // Added to the true size in the back-pointer after the tag.
  int back_error = 0;
  // Becomes the last of the three stream-ID bytes, so any nonzero value makes the whole ID
  // nonzero.
  std::uint8_t stream = 0;
};

Bytes tag(const Tag& t) {
  // The big-endian size is written first and its top byte is then overwritten by the type, leaving
  // the type byte followed by a 24-bit data size.
  Bytes b = be32(t.data);
  b[0] = t.type;
  append(b, hex("00 00 10 00"));  // timestamp 4096 ms
  append(b, Bytes{0, 0, t.stream});
  // The data, filled with 0xAF, follows the 11-byte header made of type, size, timestamp and
  // stream ID.
  b.resize(b.size() + t.data, 0xAF);
  // The back-pointer counts header plus data: for the default tag that is 20 + 11 = 31, or 32 with
  // back_error = 1.
  append(b, be32(static_cast<std::uint32_t>(t.data + 11 + t.back_error)));
  return b;
}

// Lays the tags after the 13-byte header, so the first tag begins at offset 13.
Bytes flv(std::initializer_list<Tag> tags) {
  Bytes f = kFlvHeader;
  for (const Tag& t : tags) append(f, tag(t));
  return f;
}

TEST(FlvWalk, Table) {
  // The tags take 315, 1015 and 35 bytes, which makes 1378 bytes with the header.
  const Bytes three = flv({{.type = kScript, .data = 300}, {.type = kVideo, .data = 1000}, {}});
  // This is the end of the second tag; the cases that spoil the third tag expect the walk to stop
  // here.
  const std::uint64_t two_tags = 13 + 315 + 1015;
  // Where only one tag checks out, the first expected result is empty and the carve sits in the
  // next slot; the TS and PS tables use the same shape for 63 packets and for a lone pack.
  const MediaCase cases[] = {
      {"header and one audio tag", flv({{}}), {}, Carved{13 + 35, "flv"}},
      {"script, video and audio tags", three, {three.size(), "flv"}},
      {"ends with the source", three, {three.size(), "flv"}, std::nullopt, false},
      {"filtered tag", flv({{}, {.type = 0x20 | kVideo}}), {13 + 70, "flv"}},
      {"empty tags", flv({{.data = 0}, {.data = 0}}), {13 + 30, "flv"}},
      {"back-pointer one too large",
       flv({{.type = kScript, .data = 300}, {.type = kVideo, .data = 1000}, {.back_error = 1}}),
       {two_tags, "flv"}},
      {"back-pointer one too small",
       flv({{.type = kScript, .data = 300}, {.type = kVideo, .data = 1000}, {.back_error = -1}}),
       {two_tags, "flv"}},
      {"second back-pointer off, only one tag proven",
       flv({{}, {.back_error = 1}, {}}),
       {},
       Carved{13 + 35, "flv"}},
      {"tag of another stream",
       flv({{.type = kScript, .data = 300}, {.type = kVideo, .data = 1000}, {.stream = 1}}),
       {two_tags, "flv"}},
      {"tag type 10",
       flv({{.type = kScript, .data = 300}, {.type = kVideo, .data = 1000}, {.type = 10}}),
       {two_tags, "flv"}},
      {"reserved bit of the tag type",
       flv({{.type = kScript, .data = 300},
            {.type = kVideo, .data = 1000},
            {.type = 0x40 | kAudio}}),
       {two_tags, "flv"}},
      {"last tag cut by the end of the source",
       cut(three, three.size() - 1),
       {two_tags, "flv"},
       std::nullopt,
       false},
      {"last tag header cut by the end of the source",
       cut(three, two_tags + 5),
       {two_tags, "flv"},
       std::nullopt,
       false},
      {"header alone", kFlvHeader, {}},
  };
  run_media_cases(MediaKind::Flv, cases);
}

// ---- MPEG transport streams ----

// A packet that starts a payload unit on the service-description PID, with payload only.
Bytes ts_packet() {
  Bytes p = hex("47 40 11 10");
  // Padding with 0xFF keeps the sync value 0x47 out of the payload unless a case puts it there.
  p.resize(188, 0xFF);
  return p;
}

// Behind the 4-byte arrival timestamp that 192-byte packets carry.
Bytes stamped_packet() {
  // Four stamp bytes come first, so each packet is 192 bytes with its sync byte at offset 4.
  return join({hex("00 01 02 03"), ts_packet()});
}

Bytes plain(std::size_t count) {
  return repeat(ts_packet(), count);
}

Bytes stamped(std::size_t count) {
  return repeat(stamped_packet(), count);
}

TEST(MpegTsWalk, Table) {
  Bytes broken = plain(70);
  // Spoils the sync byte of the 67th packet, so only the first 66 packets (12408 bytes) form the
  // stream.
  broken[66 * 188] = 0x48;
  Bytes second_unsynced = plain(100);
  // Zeroes the second packet's sync byte, which leaves just one packet in line.
  second_unsynced[188] = 0;
  // Payload that holds the sync value where a stamped packet would have its own.
  Bytes sync_at_four = ts_packet();
  // With 188-byte packets, the next offset that a 192-byte reading would test is 196, which holds
  // 0xFF, so the table expects these packets to be read as plain 188-byte ones.
  sync_at_four[4] = 0x47;
  // A run of 64 packets fills the first slot, while a run of 63 reaches only the next; 192-byte
  // packets are named mts and 188-byte ones ts.
  const MediaCase cases[] = {
      {"100 packets of 188 bytes", plain(100), {18800, "ts"}},
      {"64 packets", plain(64), {64 * 188, "ts"}},
      {"63 packets", plain(63), {}, Carved{63 * 188, "ts"}},
      {"100 packets of 192 bytes", stamped(100), {19200, "mts"}},
      {"63 packets of 192 bytes", stamped(63), {}, Carved{63 * 192, "mts"}},
      {"one packet ending with the source", plain(1), {}, Carved{188, "ts"}, false},
      {"one stamped packet ending with the source", stamped(1), {}, Carved{192, "mts"}, false},
      {"second packet without its sync byte", second_unsynced, {}, Carved{188, "ts"}},
      {"stream broken after 66 packets", broken, {66 * 188, "ts"}},
      {"payload holding the sync value at offset 4", repeat(sync_at_four, 80), {80 * 188, "ts"}},
      {"packet cut by the end of the source",
       cut(plain(101), 100 * 188 + 100),
       {18800, "ts"},
       std::nullopt,
       false},
      {"no sync byte", Bytes(400, 0), {}},
  };
  run_media_cases(MediaKind::MpegTs, cases);
}

// ---- MPEG program streams ----

// An MPEG-2 pack header with `stuffing` bytes after it.
Bytes pack2(std::uint8_t stuffing = 0) {
  Bytes p = hex("00 00 01 BA 44 00 04 00 04 01 01 89 C3 F8");
  // The low three bits of the last header byte hold the stuffing count, so the pack takes 14 +
  // stuffing bytes, for example 17 for pack2(3).
  p[13] = static_cast<std::uint8_t>(0xF8 | stuffing);
  p.resize(p.size() + stuffing, 0xFF);
  return p;
}

// This header is 12 bytes long, two bytes shorter than an MPEG-2 pack without stuffing.
Bytes pack1() {
  return hex("00 00 01 BA 21 00 01 00 01 80 1B 91");
}

// A packet, or a system header, of `data` bytes after its 6-byte header.
Bytes packet(std::uint8_t id, std::uint16_t data) {
  // The start code prefix 00 00 01 and the stream ID come first, then a 16-bit big-endian length
  // that covers only the data, so the whole packet is 6 + data bytes.
  Bytes p = {0, 0, 1, id};
  append(p, be16(data));
  p.resize(p.size() + data, 0x80);
  return p;
}

// Four bytes long; when it is present, the expected carve ends just after it and any packs that
// follow are left out.
const Bytes kEndCode = hex("00 00 01 B9");

TEST(MpegPsWalk, Table) {
  // Each pack is 14 bytes and each packet 2006, so two is 4040 bytes.
  const Bytes two = join({pack2(), packet(0xE0, 2000), pack2(), packet(0xE0, 2000)});
  const Bytes ended = join({two, kEndCode});
  // Packs, system headers (0xBB), padding (0xBE) and private stream 2 (0xBF) on their own give no
  // result; a packet with another ID, such as 0xE0, 0xC0 or 0xBD, is needed. A header of neither
  // version, a start code below 0xB9 or a broken prefix ends the carve at the last whole pack.
  const MediaCase cases[] = {
      {"two MPEG-2 packs and video packets", two, {two.size(), "mpg"}},
      {"ended by the end code", ended, {two.size() + 4, "mpg"}},
      {"end code with more packs after it",
       join({ended, pack2(), packet(0xE0, 100)}),
       {two.size() + 4, "mpg"}},
      {"packs with stuffing and a system header",
       join({pack2(3), packet(0xBB, 12), packet(0xE0, 500), pack2(7), packet(0xC0, 300)}),
       {17 + 18 + 506 + 21 + 306, "mpg"}},
      {"MPEG-1 packs and an audio packet",
       join({pack1(), packet(0xBB, 9), packet(0xC0, 400), pack1(), kEndCode}),
       {12 + 15 + 406 + 12 + 4, "mpg"}},
      {"private stream 1 for the sound",
       join({pack2(), packet(0xBD, 100), pack2()}),
       {14 + 106 + 14, "mpg"}},
      {"packs and system headers only", join({pack2(), packet(0xBB, 12), pack2(), kEndCode}), {}},
      {"padding and private stream 2 only",
       join({pack2(), packet(0xBE, 100), pack2(), packet(0xBF, 100), kEndCode}),
       {}},
      {"one pack and a video packet",
       join({pack2(), packet(0xE0, 100), kEndCode}),
       {},
       Carved{14 + 106 + 4, "mpg"}},
      {"pack header of neither version",
       join({two, hex("00 00 01 BA 00"), Bytes(20, 0)}),
       {two.size(), "mpg"}},
      {"start code below the end code", join({two, packet(0xB3, 40)}), {two.size(), "mpg"}},
      {"missing start code",
       join({two, hex("00 00 02 E0 00 10"), Bytes(16, 0)}),
       {two.size(), "mpg"}},
      {"packet cut by the end of the source",
       cut(join({two, pack2(), packet(0xE0, 2000)}), two.size() + 14 + 1000),
       {two.size() + 14, "mpg"},
       std::nullopt,
       false},
  };
  run_media_cases(MediaKind::MpegPs, cases);
}

// ---- Read errors ----

TEST(FlvTsPsWalks, ReadErrorsPassUp) {
  // Each offset lands in the named structure: 13 + 3011 + 1 is the second byte of the first tag's
  // back-pointer, 13 + 3015 + 3 is the fourth byte of the second tag's header, and 50 * 192 + 4 is
  // the sync byte of the 51st stamped packet.
  const MediaReadError cases[] = {
      {"flv tag header", MediaKind::Flv, flv({{.data = 3000}, {}, {}}), 13 + 3015 + 3},
      {"flv back-pointer", MediaKind::Flv, flv({{.data = 3000}, {}, {}}), 13 + 3011 + 1},
      {"ts first sync byte", MediaKind::MpegTs, plain(100), 0},
      {"ts sync byte of a later packet", MediaKind::MpegTs, plain(100), 40 * 188},
      {"ts stamped packets", MediaKind::MpegTs, stamped(100), 50 * 192 + 4},
      {"ps pack header", MediaKind::MpegPs, join({pack2(), packet(0xE0, 3000), pack2()}),
       14 + 3006 + 10},
      {"ps packet header", MediaKind::MpegPs,
       join({pack2(), packet(0xE0, 3000), pack2(), packet(0xE0, 3000)}), 14 + 3006 + 14 + 5},
  };
  run_read_error_cases(cases, 512);
}

}  // namespace
}  // namespace tsn
