// The walks of the header-sized forms (RIFF's WAVE, AVI and WebP; AIFF) and of standard MIDI
// files.
#include <gtest/gtest.h>

#include <string_view>
#include <vector>

#include "engine/internal/carve.h"
#include "engine/tests/archive_fixtures.h"
#include "engine/tests/carve_fixtures.h"
#include "engine/tests/media_cases.h"

namespace tsn {
namespace {

using namespace carve_test;
using namespace std::string_view_literals;

constexpr std::uint64_t kMiB = 1ull << 20;
constexpr std::uint64_t kGiB = 1ull << 30;

Bytes text(std::string_view s) {
  return Bytes(s.begin(), s.end());
}

// A chunk of `size` bytes of data, with the pad byte an odd size is followed by unless
// `pad` is false. Little-endian sizes are RIFF's, big-endian ones AIFF's and MIDI's.
Bytes chunk(std::string_view id, std::uint32_t size, bool big = false, bool pad = true) {
  Bytes c = text(id);
  append(c, big ? be32(size) : le(size, 4));
  c.resize(c.size() + size, 0x3C);
  // A pad byte follows only an odd size, and only when pad is set: chunk("data", 999) is 8 + 999 +
  // 1 = 1008 bytes, or 1007 with pad false.
  if (pad && (size & 1) != 0) c.push_back(0);
  return c;
}

// A form of the given chunks, its size field counting them (an odd size when the last chunk
// is unpadded) unless `declared` says otherwise; the form's own pad byte follows an odd size
// unless `pad` is false.
struct FormShape {
  std::string_view magic = "RIFF";
  std::string_view form = "WAVE";
  std::vector<Bytes> chunks = {};
  // When set, this replaces the counted size in the size field without changing the bytes written,
  // so a form can claim more or less than it holds.
  std::optional<std::uint32_t> declared = std::nullopt;
  bool pad = true;
};

Bytes form(const FormShape& s) {
  // "FORM" selects big-endian size fields, as AIFF uses; any other magic gets RIFF's little-endian
  // ones.
  const bool big = s.magic == "FORM";
  Bytes body = text(s.form);
  for (const Bytes& c : s.chunks) append(body, c);
  // The size counts the form id and every chunk: wave(1000) is 4 + (8 + 16) + (8 + 1000) = 1036,
  // so the whole file is 1044 bytes.
  const std::uint32_t size = s.declared.value_or(static_cast<std::uint32_t>(body.size()));
  Bytes f = text(s.magic);
  append(f, big ? be32(size) : le(size, 4));
  append(f, body);
  // The pad follows the size actually written, so an odd declared size gets a pad byte too.
  if (s.pad && (size & 1) != 0) f.push_back(0);
  return f;
}

Bytes wave(std::uint32_t data, bool pad = true) {
  // The data chunk is never padded itself, so with odd data the form's pad is the only one:
  // wave(999) has size 1035 and is 1044 bytes with the pad, 1043 without.
  return form({.chunks = {chunk("fmt ", 16), chunk("data", data, false, false)}, .pad = pad});
}

// Only the 12 bytes of RIFF, the little-endian size and the AVIX id, with no data after them.
Bytes avix_header(std::uint32_t size) {
  Bytes p = text("RIFF");
  append(p, le(size, 4));
  append(p, text("AVIX"));
  return p;
}

Bytes avix(std::uint32_t size) {
  Bytes p = avix_header(size);
  // The size counts the 4-byte AVIX id, so size - 4 bytes follow, plus a pad for odd sizes:
  // avix(500) is 508 bytes and avix(501) is 510. For size 3, the sum 12 + 3 - 4 + 1 leaves just
  // the 12-byte header.
  p.resize(p.size() + size - 4 + (size & 1), 0x44);
  return p;
}

Bytes avi(std::uint32_t list = 300) {
  // With the default list, avi() is 8 + 4 + 308 + 40 = 360 bytes.
  return form({.form = "AVI ", .chunks = {chunk("LIST", list), chunk("idx1", 32)}});
}

Bytes joined(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) append(out, p);
  return out;
}

Bytes midi(std::uint16_t format, std::uint16_t tracks, std::initializer_list<Bytes> chunks) {
  Bytes m = text("MThd");
  // Header length 6 covers format, track count and a division of 96, so 14 bytes come before the
  // first track.
  append(m, be32(6));
  append(m, be16(format));
  append(m, be16(tracks));
  append(m, be16(96));
  for (const Bytes& c : chunks) append(m, c);
  return m;
}

Bytes track(std::uint32_t size) {
  // Big-endian, and padded after an odd size by chunk's default.
  return chunk("MTrk", size, true);
}

TEST(RiffWalk, Table) {
  const Bytes even = wave(1000);
  const Bytes odd = wave(999);
  const Bytes odd_cut = wave(999, false);
  // Lengths follow form's arithmetic. The my_1 chunk of 10 gives 30; a 4-byte fmt chunk fills a
  // 16-byte body for 24; an empty one gives size 12 and 20 bytes. A declared 27 is one short of
  // the 28 the fmt chunk needs, and 11 is below a form id plus a chunk header. WebP: 4 + 18 + 48 =
  // 70 gives 78, a padded 42-byte VP8L chunk gives 54, a 48-byte VP8 chunk gives 60.
  const MediaCase cases[] = {
      {"wave", even, {1044, "wav"}},
      {"wave of a declared size of 1,000,036",
       form({.chunks = {chunk("fmt ", 16), chunk("data", 1000000)}}),
       {1000044, "wav"}},
      {"odd size with its pad byte", odd, {1044, "wav"}},
      {"odd size, the source ending before the pad byte", odd_cut, {1043, "wav"}, {}, false},
      {"odd size, the source ending one more byte short", cut(odd_cut, 1042), {}, {}, false},
      {"even size, the source ending one byte short", cut(even, 1043), {}, {}, false},
      {"even size ending with the source", even, {1044, "wav"}, {}, false},
      {"first chunk named with an underscore and digits",
       form({.chunks = {chunk("my_1", 10)}}),
       {30, "wav"}},
      {"first chunk named with a byte 00", form({.chunks = {chunk("fmt\0"sv, 16)}}), {}},
      {"first chunk filling the form exactly", form({.chunks = {chunk("fmt ", 4)}}), {24, "wav"}},
      {"first chunk one byte larger than the form",
       form({.chunks = {chunk("fmt ", 16)}, .declared = 27}),
       {}},
      {"declared size 12, an empty first chunk", form({.chunks = {chunk("fmt ", 0)}}), {20, "wav"}},
      {"declared size 11", form({.chunks = {chunk("fmt ", 0)}, .declared = 11}), {}},
      {"declared size past the source",
       form({.chunks = {chunk("fmt ", 16)}, .declared = 9000}),
       {}},
      {"unknown form", form({.form = "WAVX", .chunks = {chunk("fmt ", 16)}}), {}},
      {"webp with an extended header",
       form({.form = "WEBP", .chunks = {chunk("VP8X", 10), chunk("VP8 ", 40)}}),
       {78, "webp"}},
      {"webp, lossless", form({.form = "WEBP", .chunks = {chunk("VP8L", 33)}}), {54, "webp"}},
      {"webp, lossy", form({.form = "WEBP", .chunks = {chunk("VP8 ", 40)}}), {60, "webp"}},
      {"webp whose first chunk is its alpha",
       form({.form = "WEBP", .chunks = {chunk("ALPH", 10), chunk("VP8 ", 40)}}),
       {}},
      {"avi", avi(), {360, "avi"}},
      {"avi whose first chunk is not a list",
       form({.form = "AVI ", .chunks = {chunk("JUNK", 300)}}),
       {}},
  };
  run_media_cases(MediaKind::Riff, cases);
}

TEST(RiffWalk, AviContinuationParts) {
  // 360 bytes, the main form every row below starts with.
  const std::uint64_t main = avi().size();
  const Bytes other_avi = avi();
  // Each whole part adds its size + 8 plus a pad: 508 and 808, or 510 for 501 and 88 for 80. The
  // carve stops at the parts before any of these: a cut third part, a part of size 3 too small for
  // its AVIX id, or a second RIFF whose form is AVI rather than AVIX. A wave takes no parts.
  const MediaCase cases[] = {
      {"two parts follow", joined({avi(), avix(500), avix(800)}), {main + 508 + 808, "avi"}},
      {"an odd part with its pad byte",
       joined({avi(), avix(501), avix(80)}),
       {main + 510 + 88, "avi"}},
      {"a third part cut by the source's end",
       joined({avi(), avix(500), avix(800), cut(avix(900), 600)}),
       {main + 508 + 808, "avi"},
       std::nullopt,
       false},
      {"a part of size 3", joined({avi(), avix(3)}), {main, "avi"}},
      {"a part of size 4", joined({avi(), avix(4)}), {main + 12, "avi"}},
      {"another movie after the first", joined({avi(), other_avi}), {main, "avi"}},
      {"a wave takes no continuation", joined({wave(1000), avix(500)}), {1044, "wav"}},
  };
  run_media_cases(MediaKind::Riff, cases);
}

// What the chunks hold the form does not account for: frames, samples, an index whose size
// may be all that is left of it. Files written over a deleted form, or after a cut, lie there,
// whatever the chunk headers around them.
TEST(RiffWalk, WhatTheChunksHoldIsOpen) {
  Bytes lost_index = avi();
  const Bytes noise_header = joined({text("NNNN"), le(0x4E4E4E4E, 4)});
  // In avi() the LIST chunk fills bytes 12 to 320, so this writes noise over the idx1 chunk's id
  // and size.
  std::copy(noise_header.begin(), noise_header.end(), lost_index.begin() + 320);
  // The movie list's chunks, some in a "rec " list, and where their data starts: 512, 1536
  // and 2560 start sectors, so they are the film's own frames and sound.
  const Bytes rec =
      joined({text("rec "), chunk("00dc", 100), chunk("JUNK", 384), chunk("00dc", 10)});
  // Offsets: 12-byte form header, 108-byte LIST, then the LIST header and movi id up to 132. JUNK
  // runs to 504 and the 00dc header to 512. Its 1015 bytes, padded, end at 1528; the 01wb header
  // ends at 1536 and its data at 2040. The LIST and rec headers end at 2052.
  const Bytes movi = joined({text("movi"), chunk("JUNK", 364), chunk("00dc", 1015),
                             chunk("01wb", 504), text("LIST"), le(rec.size(), 4), rec});
  const Bytes film = form(
      {.form = "AVI ",
       .chunks = {chunk("LIST", 100), text("LIST"), le(movi.size(), 4), movi, chunk("idx1", 32)}});
  Bytes cut_list = film;
  // A chunk whose size runs past its list ends the walk of that list.
  std::copy_n(le(0xFFFFFF00, 4).begin(), 4, cut_list.begin() + 1532);
  // The 100-byte 00dc data starts at 2060, off a 512-byte boundary, and is not among the expected
  // ranges; the 10-byte one at 2560 is.
  const carve_test::DeclaredCase cases[] = {
      {"movie chunks on sectors", film, 20, {{512, 1015}, {1536, 504}, {2560, 10}}},
      {"a movie chunk too long for its list", cut_list, 20, {{512, 1015}}},
      {"wave", wave(1000), 20},
      {"avi", avi(), 20},
      {"avi whose index is gone", lost_index, 20},
      {"avi with a continuation part", joined({avi(), avix(100)}), 20},
  };
  carve_test::run_declared_cases(MediaKind::Riff, cases);
}

// A damaged run of parts costs time in proportion to what is there, not to what it claims.
TEST(RiffWalk, ContinuationPartsStopAfterFourThousandNinetySix) {
  Bytes file = avi();
  // 4097 parts of 12 bytes each; the expected length counts 4096 of them and leaves the last one
  // out.
  for (int i = 0; i < 4097; ++i) append(file, avix(4));
  VecSource source(file);
  WindowReader window(source);
  auto got = carve_media_file(window, 0, MediaKind::Riff, false);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got.value().ext, "avi");
  EXPECT_EQ(got.value().length, avi().size() + 4096 * 12);
}

// The caps of the three forms, at their edge and one pad byte past it: only headers are
// placed, so the sizes of their data are the source's zeros.
TEST(RiffWalk, EachFormHasItsCap) {
  struct Case {
    const char* name;
    std::string_view form;
    std::string_view first;
    std::uint32_t declared;
    std::vector<std::uint32_t> parts;
    Carved want;
  };
  // 0xFFFFFFF8 plus the 8-byte header is 2^32 bytes.
  const std::uint32_t four_gib = 0xFFFFFFF8;  // declared size of a part 4 GiB long
  const std::vector<std::uint32_t> fifteen(15, four_gib);
  std::vector<std::uint32_t> fifteen_and_odd = fifteen;
  // The main form and fifteen parts make sixteen times 4 GiB, which is 64 GiB. An odd last size
  // adds one byte and a pad, 2 bytes past the cap.
  fifteen_and_odd.back() += 1;
  const Case cases[] = {
      {"wave of 4 GiB", "WAVE", "fmt ", four_gib, {}, {4 * kGiB, "wav"}},
      {"wave of 4 GiB and 2 bytes", "WAVE", "fmt ", four_gib + 1, {}, {}},
      {"webp of 400 MiB", "WEBP", "VP8 ", 400 * kMiB - 8, {}, {400 * kMiB, "webp"}},
      {"webp of 400 MiB and 2 bytes", "WEBP", "VP8 ", 400 * kMiB - 7, {}, {}},
      {"avi of 64 GiB in sixteen parts", "AVI ", "LIST", four_gib, fifteen, {64 * kGiB, "avi"}},
      {"avi of 64 GiB and 2 bytes", "AVI ", "LIST", four_gib, fifteen_and_odd, {}},
  };
  const std::uint64_t start = 4096;
  for (const Case& c : cases) {
    PatchSource source(start + 64 * kGiB + 4096);
    Bytes header = form({.form = c.form, .chunks = {chunk(c.first, 16)}, .declared = c.declared});
    // Keeps only the form header, form id and first chunk header, 20 bytes; the declared size
    // alone decides where the walk looks next.
    header.resize(20);
    source.place(start, header);
    // The first part starts after the main form's declared size, its 8-byte header and its pad
    // byte.
    std::uint64_t at = start + c.declared + 8 + (c.declared & 1);
    for (std::uint32_t size : c.parts) {
      source.place(at, avix_header(size));
      // The sum is kept in 64 bits because these offsets pass 4 GiB.
      at += std::uint64_t{size} + 8 + (size & 1);
    }
    WindowReader window(source);
    auto got = carve_media_file(window, start, MediaKind::Riff, false);
    ASSERT_TRUE(got.ok()) << c.name;
    EXPECT_EQ(got.value().ext, c.want.ext) << c.name;
    if (c.want.found()) {
      EXPECT_EQ(got.value().length, c.want.length) << c.name;
    }
  }
}

TEST(AiffWalk, Table) {
  // A big-endian FORM with a padded 18-byte COMM chunk and an unpadded SSND chunk: aiff(kind,
  // 1000) has size 4 + 26 + 1008 = 1038 and is 1046 bytes.
  const auto aiff = [](std::string_view kind, std::uint32_t data, bool pad = true) {
    return form({.magic = "FORM",
                 .form = kind,
                 .chunks = {chunk("COMM", 18, true), chunk("SSND", data, true, false)},
                 .pad = pad});
  };
  const Bytes odd_cut = aiff("AIFF", 1001, false);
  // 1001 gives the odd size 1039, so 1048 bytes with the pad and 1047 without. A declared 29 is
  // one short of the 30 the COMM chunk needs; 11 is refused as in RIFF.
  const MediaCase cases[] = {
      {"aiff", aiff("AIFF", 1000), {1046, "aif"}},
      {"aifc", aiff("AIFC", 1000), {1046, "aif"}},
      {"odd size with its pad byte", aiff("AIFF", 1001), {1048, "aif"}},
      {"odd size, the source ending before the pad byte", odd_cut, {1047, "aif"}, {}, false},
      {"odd size, the source ending one more byte short", cut(odd_cut, 1046), {}, {}, false},
      {"first chunk named with a byte 00",
       form({.magic = "FORM", .form = "AIFF", .chunks = {chunk("COM\0"sv, 18, true)}}),
       {}},
      {"first chunk larger than the form",
       form({.magic = "FORM", .form = "AIFF", .chunks = {chunk("COMM", 18, true)}, .declared = 29}),
       {}},
      {"declared size 11",
       form({.magic = "FORM", .form = "AIFF", .chunks = {chunk("COMM", 0, true)}, .declared = 11}),
       {}},
  };
  run_media_cases(MediaKind::Aiff, cases);
}

// Nothing bounds an AIFF but its 32-bit size field; the largest odd one may lack its pad byte.
TEST(AiffWalk, TheLargestSizeFieldIsAccepted) {
  // Size 0xFFFFFFFF plus 8 is 4 GiB + 7, which is odd, so 4 GiB + 8 with the pad. With one byte
  // less room the carve ends at 4 GiB + 7, without the pad.
  for (std::uint64_t room : {4 * kGiB + 8, 4 * kGiB + 7}) {
    PatchSource source(4096 + room);
    Bytes header = form({.magic = "FORM",
                         .form = "AIFF",
                         .chunks = {chunk("COMM", 18, true)},
                         .declared = 0xFFFFFFFF});
    header.resize(20);
    source.place(4096, header);
    WindowReader window(source);
    auto got = carve_media_file(window, 4096, MediaKind::Aiff, false);
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(got.value().length, room);
    EXPECT_EQ(got.value().ext, "aif");
    // Nothing after its header proves what it declares.
    EXPECT_LT(got.value().vouched_to(), room);
  }
}

TEST(MidiWalk, Table) {
  // One track gives 14 + 48 = 62. An XFIH chunk between tracks is counted in the length, and a
  // third track past the header's count of 2 is left out. A 5-byte track is followed directly by
  // the next header, with no pad. A count of 0 ends at the 14-byte header. Unlike RIFF's my_1,
  // names with a blank or an underscore are refused.
  const MediaCase cases[] = {
      {"one track", midi(0, 1, {track(40)}), {62, "mid"}},
      {"two tracks with another chunk between",
       midi(1, 2, {track(40), chunk("XFIH", 12, true), track(30)}),
       {14 + 48 + 20 + 38, "mid"}},
      {"a track more than the header counts",
       midi(1, 2, {track(40), track(30), track(20)}),
       {14 + 48 + 38, "mid"}},
      {"an odd track is not padded",
       midi(1, 2, {chunk("MTrk", 5, true, false), track(4)}),
       {14 + 13 + 12, "mid"}},
      {"no tracks counted", midi(0, 0, {track(40)}), {14, "mid"}},
      {"a chunk named with a blank", midi(1, 2, {track(40), chunk("XF H", 4, true), track(8)}), {}},
      {"a chunk named with an underscore", midi(1, 2, {track(40), chunk("X_IH", 4, true)}), {}},
      {"the last track cut by the source's end", cut(midi(0, 1, {track(40)}), 61), {}, {}, false},
      {"fewer tracks than counted", midi(1, 3, {track(40), track(30)}), {}, {}, false},
  };
  run_media_cases(MediaKind::Midi, cases);
}

TEST(MidiWalk, TheLastTrackMustBeAmongTheFirst65535Chunks) {
  // With 65534 other chunks the track is the 65535th chunk and is carved; one more makes it the
  // 65536th, and nothing is found.
  for (std::uint32_t others : {65534u, 65535u}) {
    Bytes file = midi(0, 1, {});
    for (std::uint32_t i = 0; i < others; ++i) append(file, chunk("XFIH", 0, true));
    append(file, track(4));
    VecSource source(file);
    WindowReader window(source);
    auto got = carve_media_file(window, 0, MediaKind::Midi, false);
    ASSERT_TRUE(got.ok());
    if (others == 65534) {
      EXPECT_EQ(got.value(), (Carved{file.size(), "mid"}));
    } else {
      EXPECT_FALSE(got.value().found());
    }
  }
}

TEST(MidiWalk, TheLimitIsFourHundredMebibytes) {
  const std::uint64_t start = 4096;
  for (std::uint64_t over : {0u, 1u}) {
    PatchSource source(start + 400 * kMiB + 4096);
    source.place(start, midi(0, 1, {}));
    Bytes header = chunk("MTrk", 0, true);
    // 22 is the 14-byte header plus the track's 8-byte header, so the file ends exactly at 400
    // MiB, or one byte past it when over is 1.
    put_be32(header, 4, static_cast<std::uint32_t>(400 * kMiB - 22 + over));
    source.place(start + 14, header);
    WindowReader window(source);
    auto got = carve_media_file(window, start, MediaKind::Midi, false);
    ASSERT_TRUE(got.ok());
    if (over == 0) {
      EXPECT_EQ(got.value(), (Carved{400 * kMiB, "mid"}));
    } else {
      EXPECT_FALSE(got.value().found());
    }
  }
}

TEST(RiffAiffMidi, ReadErrorsPassUp) {
  // Past the first window, so the walk reads it on its own.
  const Bytes movie = joined({avi(3000), avix(500)});
  // Byte 17 lies in the fmt chunk's size field, 3 in the FORM magic, 11 in the MIDI track count,
  // and 14 + 4008 + 5 in the second track's size field. avi(3000).size() + 9 lands in the part's
  // AVIX id.
  const MediaReadError cases[] = {
      {"wave header", MediaKind::Riff, wave(1000), 17},
      {"continuation part header", MediaKind::Riff, movie, avi(3000).size() + 9},
      {"aiff header", MediaKind::Aiff,
       form({.magic = "FORM", .form = "AIFF", .chunks = {chunk("COMM", 18, true)}}), 3},
      {"midi header", MediaKind::Midi, midi(0, 1, {track(40)}), 11},
      {"midi track header", MediaKind::Midi, midi(1, 2, {track(4000), track(40)}), 14 + 4008 + 5},
  };
  // Windows of 512 bytes, so the later failures lie beyond the first window.
  run_read_error_cases(cases, 512);
}

}  // namespace
}  // namespace tsn
