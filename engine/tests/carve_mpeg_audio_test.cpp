// MPEG audio and ADTS streams, the tags around them, and FLAC behind ID3 tags.
#include <gtest/gtest.h>

#include "engine/internal/carve.h"
#include "engine/internal/media.h"
#include "engine/tests/archive_fixtures.h"
#include "engine/tests/audio_fixtures.h"
#include "engine/tests/carve_fixtures.h"
#include "engine/tests/media_cases.h"

namespace tsn {
namespace {

using namespace carve_test;

// MPEG-1 layer III, 128 kbit/s, 44.1 kHz: 417 bytes, 418 with padding.
const Bytes kMp3 = hex("FF FB 90 64");
// A layer III frame at 44.1 kHz holds 144 × bitrate / sample rate bytes: 144 × 128000 / 44100 =
// 417.96, taken down to 417. The padding bit set in 92 adds one byte.
const Bytes kMp3Padded = hex("FF FB 92 64");
constexpr std::size_t kMp3Len = 417;

Bytes mp3_frames(std::size_t count) {
  // The expected lengths below take count frames to span count × 417 bytes.
  return audio_frames(kMp3, kMp3Len, count);
}

Bytes join(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) append(out, p);
  return out;
}

// The expected result of a carve that finds a file: its length counted from the start offset, and
// its extension. An empty Carved means nothing is found.
Carved hit(std::uint64_t length, std::string_view ext) {
  return {length, ext};
}

TEST(MpegAudioCarve, HeaderFields) {
  // 25 pairs of 417- and 418-byte frames make 25 × 835 = 20,875 bytes, the length the last case
  // expects.
  Bytes alternating;
  for (int i = 0; i < 25; ++i) {
    append(alternating, audio_frame(kMp3, 417));
    append(alternating, audio_frame(kMp3Padded, 418));
  }
  // Each shape is repeated as 50 frames of the given length. A shape without an extension must be
  // refused, and its length only spaces the frames.
  const struct {
    const char* name;
    const char* header;
    std::size_t length;
    std::optional<std::string_view> ext;
  } shapes[] = {
      {"MPEG-1 layer III", "FF FB 90 64", 417, "mp3"},
      {"MPEG-1 layer III with padding", "FF FB 92 64", 418, "mp3"},
      {"MPEG-1 layer III at 48 kHz", "FF FB 94 64", 384, "mp3"},
      {"MPEG-1 layer III at 32 kHz", "FF FB 98 64", 576, "mp3"},
      {"MPEG-1 layer II", "FF FD 90 64", 522, "mp2"},
      {"MPEG-1 layer I", "FF FF 90 64", 312, "mp1"},
      {"MPEG-2 layer III", "FF F3 90 64", 261, "mp3"},
      {"MPEG-2 layer II", "FF F5 90 64", 522, "mp2"},
      {"MPEG-2 layer I", "FF F7 90 64", 312, "mp1"},
      {"MPEG-2.5 layer III", "FF E3 90 64", 522, "mp3"},
      {"reserved version", "FF EB 90 64", 417, std::nullopt},
      {"reserved layer", "FF E1 90 64", 417, std::nullopt},
      {"free format", "FF FB 00 64", 417, std::nullopt},
      {"bitrate index 15", "FF FB F0 64", 417, std::nullopt},
      {"sample-rate index 3", "FF FB 9C 64", 417, std::nullopt},
      {"reserved emphasis", "FF FB 90 66", 417, std::nullopt},
      {"eleven sync bits short by one", "FF DB 90 64", 417, std::nullopt},
  };
  std::vector<MediaCase> cases;
  for (const auto& s : shapes) {
    const Bytes stream = audio_frames(hex(s.header), s.length, 50);
    // A shape with an extension expects the whole 50-frame stream; one without expects an empty
    // result.
    cases.push_back({s.name, stream, s.ext ? hit(stream.size(), *s.ext) : Carved{}});
  }
  cases.push_back({"padding on every other frame", alternating, hit(25 * 835, "mp3")});
  run_media_cases(MediaKind::MpegAudio, cases);
}

TEST(MpegAudioCarve, FrameRuns) {
  Bytes vbr;
  const std::pair<const char*, std::size_t> rates[] = {
      {"FF FB 10 64", 104}, {"FF FB 50 64", 208}, {"FF FB 90 64", 417}, {"FF FB E0 64", 1044}};
  for (int i = 0; i < 60; ++i)
    append(vbr, audio_frame(hex(rates[i % 4].first), rates[i % 4].second));
  // 51 frames cut one byte short: the partial last frame is dropped and the first 50 stand.
  const Bytes cut_last = cut(mp3_frames(51), 51 * kMp3Len - 1);
  // Cases whose last field is false are the ones named as ending with, or cut by, the end of the
  // source. 49 frames and one frame fill only the second expectation, and 50 frames fill the
  // first, so the two expectations part at 50 frames.
  const MediaCase cases[] = {
      {"49 frames", mp3_frames(49), {}, hit(49 * kMp3Len, "mp3")},
      {"50 frames", mp3_frames(50), hit(50 * kMp3Len, "mp3")},
      {"one frame", mp3_frames(1), {}, hit(kMp3Len, "mp3")},
      {"50 frames ending with the source", mp3_frames(50), hit(50 * kMp3Len, "mp3"), {}, false},
      {"last frame cut by the end of the source", cut_last, hit(50 * kMp3Len, "mp3"), {}, false},
      {"first frame cut by the end of the source", cut(mp3_frames(1), 400), {}, {}, false},
      {"sample rate switching after 60 frames",
       join({mp3_frames(60), audio_frames(hex("FF FB 94 64"), 384, 30)}), hit(60 * kMp3Len, "mp3")},
      {"layer switching after 60 frames",
       join({mp3_frames(60), audio_frames(hex("FF FD 90 64"), 522, 30)}), hit(60 * kMp3Len, "mp3")},
      {"version switching after 60 frames",
       join({mp3_frames(60), audio_frames(hex("FF F3 90 64"), 261, 30)}), hit(60 * kMp3Len, "mp3")},
      {"variable bitrate", vbr, hit(15 * (104 + 208 + 417 + 1044), "mp3")},
      // The walk goes by the first frame, not by the bytes' sniffed kind.
      {"ADTS frames", audio_frames(adts_header(16), 16, 50), hit(800, "aac")},
  };
  // A change of sample rate, layer or version after 60 frames ends the run at 60 × 417 = 25,020
  // bytes.
  run_media_cases(MediaKind::MpegAudio, cases);
}

TEST(AdtsCarve, Headers) {
  Bytes vbr;
  // Frames of 100 through 149 bytes total 50 × 100 + 1225 = 6225 bytes.
  for (std::size_t i = 0; i < 50; ++i) append(vbr, audio_frame(adts_header(100 + i), 100 + i));
  // In adts_header, the third argument is the sample-rate index and the fourth is the ID, as
  // MpegFramesEnd reads them back. Going by the case names, false as the second argument adds the
  // checksum. A frame must hold more than its header: 8 bytes is the shortest without a checksum
  // and 10 with one, so 7 and 9 are refused.
  const MediaCase cases[] = {
      {"16-byte frames", audio_frames(adts_header(16), 16, 50), hit(800, "aac")},
      {"49 frames", audio_frames(adts_header(16), 16, 49), {}, hit(784, "aac")},
      {"shortest frame without checksum", audio_frames(adts_header(8), 8, 50), hit(400, "aac")},
      {"7-byte frame", audio_frames(adts_header(7), 7, 50), {}},
      {"shortest frame with checksum", audio_frames(adts_header(10, false), 10, 50),
       hit(500, "aac")},
      {"9-byte frame with checksum", audio_frames(adts_header(9, false), 9, 50), {}},
      {"longest frame", audio_frames(adts_header(8191), 8191, 50), hit(50 * 8191, "aac")},
      {"MPEG-2 ID", audio_frames(adts_header(16, true, 4, 1), 16, 50), hit(800, "aac")},
      {"sample-rate index 12", audio_frames(adts_header(16, true, 12), 16, 50), hit(800, "aac")},
      {"sample-rate index 13", audio_frames(adts_header(16, true, 13), 16, 50), {}},
      {"layer bits set", audio_frames(hex("FF F3 00 80 02 1F FC"), 16, 50), {}},
      {"varying frame lengths", vbr, hit(50 * 100 + 49 * 50 / 2, "aac")},
      {"ID switching after 60 frames",
       join({audio_frames(adts_header(16), 16, 60),
             audio_frames(adts_header(16, true, 4, 1), 16, 9)}),
       hit(960, "aac")},
      {"sample rate switching after 60 frames",
       join({audio_frames(adts_header(16), 16, 60), audio_frames(adts_header(16, true, 3), 16, 9)}),
       hit(960, "aac")},
      {"MPEG audio frames", mp3_frames(50), hit(50 * kMp3Len, "mp3")},
  };
  // A change of ID or rate after 60 frames of 16 bytes ends the run at 960 bytes.
  run_media_cases(MediaKind::Adts, cases);
}

TEST(MpegAudioCarve, TrailingTags) {
  // n is 50 × 417 = 20,850 bytes. ID3v1 adds 128, ape_tag(1000) adds 1032, and the two together
  // add 1160.
  const Bytes frames = mp3_frames(50);
  const std::uint64_t n = frames.size();
  // A TAG marker padded to only 103 of ID3v1's 128 bytes, so it is left out of the file.
  Bytes short_tag = hex("'TAG'");
  short_tag.resize(103, 0x20);
  // An APE tag that cannot be taken whole, because it lacks its header flag or runs past the
  // source, leaves the file at n. An ID3v1 tag behind such a tag is not reached either.
  const MediaCase cases[] = {
      {"ID3v1", join({frames, id3v1()}), hit(n + 128, "mp3")},
      {"ID3v1 cut by the end of the source", join({frames, short_tag}), hit(n, "mp3"), {}, false},
      {"ID3v1 ending with the source", join({frames, id3v1()}), hit(n + 128, "mp3"), {}, false},
      {"APE tag then ID3v1", join({frames, ape_tag(1000), id3v1()}), hit(n + 1160, "mp3")},
      {"APE tag alone", join({frames, ape_tag(1000)}), hit(n + 1032, "mp3")},
      {"APE tag without its header flag", join({frames, ape_tag(1000, false), id3v1()}),
       hit(n, "mp3")},
      {"APE tag running past the source",
       join({frames, cut(ape_tag(1000), 500)}),
       hit(n, "mp3"),
       {},
       false},
      {"APE tag cut by the end of the source right after its header",
       join({frames, cut(ape_tag(0), 31)}),
       hit(n, "mp3"),
       {},
       false},
  };
  run_media_cases(MediaKind::MpegAudio, cases);
}

TEST(Id3Carve, TagsInFront) {
  // Going by the expected lengths, an ID3v2 tag spans 10 bytes more than its stated size, or 20
  // with a footer: id3v2(50, 2) gives 60 and the footered one gives 70.
  const Bytes tag = id3v2(4096);
  const std::uint64_t t = tag.size();
  const std::uint64_t f10 = 10 * kMp3Len;
  // Behind a tag, ten frames fill the first expectation and nine fill only the second. Up to four
  // tags in a row and up to 65,536 zero bytes before the frames are stepped over; a fifth tag or
  // one more zero gives nothing.
  const MediaCase cases[] = {
      {"tag then 10 frames", join({tag, mp3_frames(10)}), hit(t + f10, "mp3")},
      {"tag then 9 frames", join({tag, mp3_frames(9)}), {}, hit(t + 9 * kMp3Len, "mp3")},
      {"tag, frames and ID3v1", join({tag, mp3_frames(10), id3v1()}), hit(t + f10 + 128, "mp3")},
      {"ID3v2.2", join({id3v2(50, 2), mp3_frames(10)}), hit(60 + f10, "mp3")},
      {"ID3v2.4 with a footer", join({id3v2(50, 4, kId3Footer), mp3_frames(10)}),
       hit(70 + f10, "mp3")},
      {"empty tag", join({id3v2(0), mp3_frames(10)}), hit(10 + f10, "mp3")},
      {"two tags and 2,000 zeros", join({tag, id3v2(100), Bytes(2000, 0), mp3_frames(10)}),
       hit(t + 110 + 2000 + f10, "mp3")},
      {"four tags", join({id3v2(1), id3v2(2), id3v2(3), id3v2(4), mp3_frames(10)}),
       hit(50 + f10, "mp3")},
      {"five tags", join({id3v2(1), id3v2(2), id3v2(3), id3v2(4), id3v2(5), mp3_frames(10)}), {}},
      {"65,536 zeros", join({tag, Bytes(65536, 0), mp3_frames(10)}), hit(t + 65536 + f10, "mp3")},
      {"65,537 zeros", join({tag, Bytes(65537, 0), mp3_frames(10)}), {}},
      {"zeros to the end of the source", join({tag, Bytes(3000, 0)}), {}, {}, false},
      {"tag reaching the end of the source", id3v2(4096), {}, {}, false},
      {"tag running past the source", cut(id3v2(4096), 2000), {}, {}, false},
      {"version 5", join({id3v2(4096, 5), mp3_frames(10)}), {}},
      {"size byte with its top bit set",
       [] {
         Bytes b = join({id3v2(4096), mp3_frames(10)});
         // Byte 8 is one of the four size bytes, and a size byte with its top bit set is refused.
         b[8] |= 0x80;
         return b;
       }(),
       {}},
      {"tag then ADTS", join({tag, audio_frames(adts_header(16), 16, 10)}), hit(t + 160, "aac")},
      {"tag then layer II", join({tag, audio_frames(hex("FF FD 90 64"), 522, 10)}),
       hit(t + 5220, "mp2")},
      {"tag then noise", join({tag, noise(5000, 43)}), {}},
  };
  run_media_cases(MediaKind::Id3, cases);
}

// The tag's body is jumped over unread, so the largest size a tag header can state costs
// nothing to carve past.
TEST(Id3Carve, LargestTagSize) {
  constexpr std::uint64_t start = 4096;
  // Four size bytes of 7F carry seven bits each, 28 one-bits in all, so the body is 2^28 − 1 =
  // 268,435,455 bytes.
  constexpr std::uint64_t body = (1u << 28) - 1;
  // The source is sized for the tag, its body, ten frames and 4096 bytes after them; only the tag
  // header and the frames are placed in it.
  PatchSource source(start + 10 + body + 10 * kMp3Len + 4096);
  source.place(start, hex("'ID3' 03 00 00 7F 7F 7F 7F"));
  source.place(start + 10 + body, mp3_frames(10));
  WindowReader window(source);
  auto got = carve_media_file(window, start, MediaKind::Id3, false);
  ASSERT_TRUE(got.ok());
  // The length counts from start: the 10-byte header, the body, and 10 × 417 bytes of frames.
  EXPECT_EQ(got.value(), hit(10 + body + 10 * kMp3Len, "mp3"));
}

TEST(Id3Carve, FlacBehindTags) {
  const Bytes tag = id3v2(300);
  const Bytes stream = flac_stream(32, 2);
  const std::uint64_t whole = tag.size() + stream.size();
  Bytes bad_crc = join({tag, flac_header(32), flac_frame(0, 0, 1), flac_frame(1, 1000)});
  // FLAC behind a tag is carved as flac. Its length counts from the tag's first byte and includes
  // any zeros before the stream.
  const MediaCase cases[] = {
      {"tag then FLAC", join({tag, stream}), hit(whole, "flac")},
      {"tag, padding, then FLAC", join({tag, Bytes(700, 0), stream}), hit(whole + 700, "flac")},
      // Without a sample count the stream ends where frames stop parsing.
      {"FLAC without a sample count", join({tag, flac_stream(0, 2)}), hit(whole, "flac")},
      {"FLAC of 3 bits per sample", join({tag, flac_header(32, 3), flac_frame(0, 0)}), {}},
      {"FLAC whose first frame fails its checksum", bad_crc, {}},
  };
  run_media_cases(MediaKind::Id3, cases);
}

TEST(MpegAudioCarve, ReadErrorsPassUp) {
  // tagged is a 4106-byte ID3v2 tag, 100 zeros, 60 frames and ID3v1. bare is 60 frames, a 232-byte
  // APE tag and ID3v1.
  const Bytes tagged = join({id3v2(4096), Bytes(100, 0), mp3_frames(60), id3v1()});
  const Bytes bare = join({mp3_frames(60), ape_tag(200), id3v1()});
  const Bytes flac = join({id3v2(100), flac_stream(32, 2)});
  // The offsets follow those sizes. 60 × 417 + 232 + 1 is the second byte of ID3v1, 4106 + 90
  // falls in the zeros, and 111 is the second byte after flac's 110-byte tag, inside the FLAC
  // signature.
  const MediaReadError cases[] = {
      {"in a frame header", MediaKind::MpegAudio, bare, 30 * kMp3Len + 2},
      {"in the APE tag header", MediaKind::MpegAudio, bare, 60 * kMp3Len + 10},
      {"in the ID3v1 tag", MediaKind::MpegAudio, bare, 60 * kMp3Len + 232 + 1},
      {"in the ID3v2 tag header", MediaKind::Id3, tagged, 4},
      {"in the padding", MediaKind::Id3, tagged, 4106 + 90},
      {"in a frame after the tag", MediaKind::Id3, tagged, 4206 + 20 * kMp3Len},
      {"at the FLAC signature", MediaKind::Id3, flac, 111},
  };
  run_read_error_cases(cases, 64);
}

TEST(MpegFramesEnd, Table) {
  const Bytes three = mp3_frames(3);
  // Three 20-byte ADTS frames with sample-rate index 3 and ID 1, which come back as rate_index 3
  // and version 1.
  const Bytes adts = audio_frames(adts_header(20, true, 3, 1), 20, 3);
  // A frame counts only if it ends by the limit. A limit one byte into the third frame keeps two
  // frames; a limit inside the first keeps none, with kind kNone.
  const struct {
    const char* name;
    Bytes bytes;
    std::uint64_t limit;
    FrameRun want;
  } cases[] = {
      {"three frames", three, 3 * kMp3Len, {3 * kMp3Len, 3, AudioFrame::kMpeg, 3, 3, 0}},
      {"limit inside the third frame",
       three,
       3 * kMp3Len - 1,
       {2 * kMp3Len, 2, AudioFrame::kMpeg, 3, 3, 0}},
      {"limit inside the first frame", three, kMp3Len - 1, {0, 0, AudioFrame::kNone, 0, 0, 0}},
      {"ADTS", adts, 60, {60, 3, AudioFrame::kAdts, 1, 0, 3}},
      {"source ending within a header",
       join({mp3_frames(2), hex("FF FB 90")}),
       UINT64_MAX,
       {2 * kMp3Len, 2, AudioFrame::kMpeg, 3, 3, 0}},
      {"no frame", Bytes(500, 0), UINT64_MAX, {0, 0, AudioFrame::kNone, 0, 0, 0}},
  };
  // Each case sits 100 bytes into 0x33 filler, so the expected ends are compared as at plus their
  // offset.
  constexpr std::uint64_t at = 100;
  for (const auto& c : cases) {
    Bytes image(at, 0x33);
    append(image, c.bytes);
    VecSource source(image);
    WindowReader window(source, 64);
    // UINT64_MAX lets the walk run to the end of the image.
    const std::uint64_t limit = c.limit == UINT64_MAX ? image.size() : at + c.limit;
    auto got = mpeg_frames_end(window, at, limit);
    ASSERT_TRUE(got.ok()) << c.name;
    const FrameRun& r = got.value();
    EXPECT_EQ(r.end, at + c.want.end) << c.name;
    EXPECT_EQ(r.frames, c.want.frames) << c.name;
    EXPECT_EQ(r.kind, c.want.kind) << c.name;
    // Version, layer and rate index are compared only when a frame was found.
    if (c.want.kind != AudioFrame::kNone) {
      EXPECT_EQ(r.version, c.want.version) << c.name;
      EXPECT_EQ(r.layer, c.want.layer) << c.name;
      EXPECT_EQ(r.rate_index, c.want.rate_index) << c.name;
    }
  }
}

TEST(SkipTrailingTags, Table) {
  constexpr std::uint64_t end = 100;
  Bytes huge_ape = ape_tag(0);
  // Bytes 12 to 15 are set to FF for the largest size. Such a tag is not skipped, and neither is
  // the ID3v1 after it.
  for (int i = 12; i < 16; ++i) huge_ape[i] = 0xFF;
  // A tag must fit wholly within the limit: 1032 bytes of room take the APE tag alone, and 1031
  // take nothing. ID3v1 is taken after an APE tag but not before one, so ID3v1 followed by APE
  // skips only 128 bytes.
  const struct {
    const char* name;
    Bytes tail;
    // Bytes after end that limit leaves; all of the tail when absent.
    std::optional<std::uint64_t> room;
    std::uint64_t want;
  } cases[] = {
      {"nothing", noise(300, 44), {}, 0},
      {"nothing, the source ending there", {}, {}, 0},
      {"ID3v1", id3v1(), {}, 128},
      {"ID3v1 one byte past the limit", id3v1(), 127, 0},
      {"APE and ID3v1", join({ape_tag(1000), id3v1()}), {}, 1160},
      {"APE exactly at the limit, no room for ID3v1", join({ape_tag(1000), id3v1()}), 1032, 1032},
      {"APE one byte past the limit", join({ape_tag(1000), id3v1()}), 1031, 0},
      {"APE of the largest size", join({huge_ape, id3v1()}), {}, 0},
      {"APE footer flag only", join({ape_tag(1000, false), id3v1()}), {}, 0},
      {"ID3v1 then APE", join({id3v1(), ape_tag(10)}), {}, 128},
  };
  for (const auto& c : cases) {
    Bytes image(end, 0x33);
    append(image, c.tail);
    VecSource source(image);
    WindowReader window(source, 16);
    // The result is the offset just past the last tag skipped, or end itself when no tag is
    // skipped.
    auto got = skip_trailing_tags(window, end, end + c.room.value_or(c.tail.size()));
    ASSERT_TRUE(got.ok()) << c.name;
    EXPECT_EQ(got.value(), end + c.want) << c.name;
  }
}

}  // namespace
}  // namespace tsn
