// The Matroska and ASF walks of the media carver.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

#include "engine/internal/carve.h"
#include "engine/tests/archive_fixtures.h"
#include "engine/tests/audio_fixtures.h"
#include "engine/tests/carve_fixtures.h"
#include "engine/tests/media_cases.h"

namespace tsn {
namespace {

using namespace carve_test;

// The largest file length the walks take whole: 64 << 30 is 68,719,476,736 bytes. The limit test
// builds files of exactly this length and of one byte more.
constexpr std::uint64_t kCap = 64ull << 30;

// A sector of zeros after a file: no element can start in it, so a walk of unknown sizes ends
// there whatever noise would have said.
Bytes then_zeros(const Bytes& file) {
  Bytes b = file;
  b.resize(b.size() + 512, 0);
  return b;
}

// ---- EBML ----

Bytes id_bytes(std::uint32_t id) {
  // Writes the ID big-endian and drops its leading zero bytes, so kVoid becomes one byte and
  // kSegment four. EBML IDs keep their own marker bits, so no marker is added here.
  Bytes b = be32(id);
  while (b.front() == 0) b.erase(b.begin());
  return b;
}

// A size as an EBML integer of `width` bytes (the shortest that holds it when 0).
Bytes ebml_size(std::uint64_t size, int width = 0) {
  if (width == 0) {
    // Picks the shortest width. A width w holds values below 2^(7w) - 1, because all value bits
    // set means an unknown size. So 126 fits in one byte (0xFE), but 127 needs two (0x40 0x7F).
    width = 1;
    while (width < 8 && size >= (std::uint64_t{1} << (7 * width)) - 1) ++width;
  }
  Bytes b(static_cast<std::size_t>(width));
  // Fills the value big-endian from the last byte; bits above the width are dropped.
  for (int i = width - 1; i >= 0; --i, size >>= 8) b[i] = static_cast<std::uint8_t>(size);
  // Sets the length marker, a single 1 bit whose position gives the width: 0x80 for one byte, 0x01
  // for eight.
  b[0] |= static_cast<std::uint8_t>(0x80 >> (width - 1));
  return b;
}

Bytes element(std::uint32_t id, const Bytes& body, int size_width = 0) {
  // An element is its ID, then the body's size as an EBML integer, then the body.
  Bytes e = id_bytes(id);
  append(e, ebml_size(body.size(), size_width));
  append(e, body);
  return e;
}

// An element whose size was left unknown, as a live recording writes it: all value bits set.
Bytes unsized(std::uint32_t id, const Bytes& body, int size_width = 8) {
  Bytes e = id_bytes(id);
  Bytes size(static_cast<std::size_t>(size_width), 0xFF);
  // Writes the marker bit with every value bit after it set: 0xFF for one byte, or 0x01 then seven
  // 0xFF for eight. At the default width a four-byte ID gets a 12-byte header, and the offsets in
  // the table count on that.
  size[0] = static_cast<std::uint8_t>(0xFF >> (size_width - 1));
  append(e, size);
  append(e, body);
  return e;
}

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) append(out, p);
  return out;
}

Bytes text(std::string_view s) {
  return Bytes(s.begin(), s.end());
}

// Element IDs as written, marker bits included.
constexpr std::uint32_t kEbml = 0x1A45DFA3;
constexpr std::uint32_t kSegment = 0x18538067;
constexpr std::uint32_t kSeekHead = 0x114D9B74;
constexpr std::uint32_t kInfo = 0x1549A966;
constexpr std::uint32_t kTracks = 0x1654AE6B;
constexpr std::uint32_t kCluster = 0x1F43B675;
constexpr std::uint32_t kCues = 0x1C53BB6B;
constexpr std::uint32_t kTags = 0x1254C367;
constexpr std::uint32_t kVoid = 0xEC;
constexpr std::uint32_t kCrc32 = 0xBF;
constexpr std::uint32_t kSimpleBlock = 0xA3;
constexpr std::uint32_t kTimestamp = 0xE7;

Bytes ebml_head(std::optional<std::string_view> doc_type) {
  // EBMLVersion and DocTypeVersion surround an optional DocType (0x4282), so a header with no
  // DocType can also be built.
  Bytes body = element(0x4286, {1});  // EBMLVersion
  if (doc_type) append(body, element(0x4282, text(*doc_type)));
  append(body, element(0x4287, {4}));  // DocTypeVersion
  return element(kEbml, body);
}

// TrackEntry: number 1, of type 1 (video) or 2 (audio).
Bytes tracks(std::uint8_t type = 1) {
  // Tracks holds one TrackEntry (0xAE); its 0xD7 child carries the number and its 0x83 child the
  // type.
  return element(kTracks, element(0xAE, cat({element(0xD7, {1}), element(0x83, {type})})));
}

// A TimestampScale of 1,000,000, as four big-endian bytes.
const Bytes kInfoElement = element(kInfo, element(0x2AD7B1, be32(1000000)));  // TimestampScale
const Bytes kSeekHeadElement = element(kSeekHead, element(0x4DBB, element(0x53AC, {0x10})));

Bytes block(std::uint8_t fill, std::size_t n) {
  // A four-byte block header, then n filler bytes. block(s, 300) has size 304, which needs two
  // size bytes, so it is 307 bytes long. block(s, 40) has size 44 and is 46 bytes long.
  return element(kSimpleBlock, cat({hex("81 00 00 80"), Bytes(n, fill)}));
}

Bytes cluster_body(std::uint8_t seed) {
  // A 3-byte Timestamp plus blocks of 307 and 46 bytes makes 356 bytes. So cluster() is 362 bytes
  // and live_cluster() is 368.
  return cat({element(kTimestamp, {seed}), block(seed, 300), block(seed + 1, 40)});
}

Bytes cluster(std::uint8_t seed) {
  return element(kCluster, cluster_body(seed));
}

Bytes live_cluster(std::uint8_t seed) {
  return unsized(kCluster, cluster_body(seed));
}

Bytes segment(const Bytes& children, std::int64_t size_delta = 0) {
  Bytes s = id_bytes(kSegment);
  // The Segment size is always written in eight bytes. size_delta makes the recorded size
  // overstate (positive) or understate (negative) the children actually appended.
  append(s, ebml_size(
                static_cast<std::uint64_t>(static_cast<std::int64_t>(children.size()) + size_delta),
                8));
  append(s, children);
  return s;
}

Bytes mkv(std::string_view doc_type, const Bytes& segment_element) {
  return cat({ebml_head(doc_type), segment_element});
}

TEST(EbmlWalk, Table) {
  // Two unsized Clusters inside an unsized Segment. Only the end of the source, zeros, or another
  // element can end them.
  const Bytes live_children = cat({kInfoElement, tracks(), live_cluster(1), live_cluster(2)});
  const Bytes live = mkv("webm", unsized(kSegment, live_children));
  // The same Segment, with a one-byte unknown size (0xFF) in place of eight bytes.
  const Bytes live_short = mkv("webm", unsized(kSegment, live_children, 1));
  // The last block cut by the end of the source: its Cluster ends before it.
  const Bytes cut_live = cut(live, live.size() - 10);
  // block(3, 40) has the length of the last block of live_cluster(2), whose second block uses seed
  // + 1 = 3. So this is the offset where that block starts.
  const std::size_t before_last_block = live.size() - block(3, 40).size();
  const Bytes known_children = cat({kSeekHeadElement, kInfoElement, tracks(), cluster(1),
                                    cluster(2), element(kCues, Bytes(20, 0x11))});
  const Bytes known = mkv("matroska", segment(known_children));
  const Bytes no_cluster =
      mkv("matroska", segment(cat({kSeekHeadElement, kInfoElement, tracks()})));
  const Bytes head = ebml_head("matroska");
  const Bytes audio = mkv("matroska", segment(cat({kInfoElement, tracks(2), cluster(3)})));
  // Two DocType elements in one header. The expected mkv shows that the second one is used.
  const Bytes doc_types =
      cat({element(kEbml, cat({element(0x4282, text("webm")), element(0x4282, text("matroska"))})),
           segment(known_children)});
  // A header whose body is padded with a Void to exactly n bytes.
  auto head_of_body = [](std::size_t n) {
    // DocType webm is 2 ID bytes, 1 size byte and 4 text bytes, 7 bytes in all.
    const Bytes doc = element(0x4282, text("webm"));
    // The 3 counts the Void's one-byte ID and two-byte size, so the body is exactly n bytes. For
    // 4096 the Void carries 4086 zeros.
    return element(kEbml, cat({doc, element(kVoid, Bytes(n - doc.size() - 3, 0), 2)}));
  };
  const Bytes body_4096 = cat({head_of_body(4096), segment(known_children)});
  // A nine-byte Void between the header and the Segment is skipped. The cases below show that an
  // unsized Void, or a Tags element in the same place, is refused.
  const Bytes void_first = cat({head, element(kVoid, Bytes(9, 0)), segment(known_children)});
  const Bytes lead = cat({kInfoElement, tracks(), cluster(1), cluster(2)});
  // The offset of the second Cluster: the header, the 12 bytes of Segment ID and size, and lead up
  // to its last Cluster. When the size is 5 short, the Segment's declared end falls inside that
  // Cluster, so the carve stops before it.
  const std::size_t before_second =
      ebml_head("matroska").size() + 12 + lead.size() - cluster(2).size();
  const Bytes crc_and_void = mkv("webm", segment(cat({element(kCrc32, Bytes(4, 9)), kInfoElement,
                                                      element(kVoid, {}), tracks(), cluster(4)})));
  // Cues with all value bits set. The walk ends before this element, since its expectation
  // subtracts its whole length.
  const Bytes unsized_cues = unsized(kCues, Bytes(8, 0));
  const Bytes after_cues =
      mkv("webm", unsized(kSegment, cat({kInfoElement, tracks(), cluster(1), unsized_cues})));
  const Bytes timestamp = element(kTimestamp, {1});
  const Bytes unsized_block = mkv(
      "webm",
      unsized(kSegment, cat({kInfoElement, tracks(),
                             unsized(kCluster, cat({timestamp, unsized(kSimpleBlock, {1, 2})}))})));
  // The offset of the unsized SimpleBlock. It adds the header, the 12-byte Segment header, Info,
  // Tracks, the 12-byte unsized Cluster header and the 3-byte Timestamp. The carve ends there.
  const std::size_t before_unsized_block =
      ebml_head("webm").size() + 12 + kInfoElement.size() + tracks().size() + 12 + timestamp.size();
  const Bytes wide_sizes =
      mkv("webm", segment(cat({kInfoElement, tracks(), element(kCluster, cluster_body(5), 8)})));
  // After cluster(6) come the Cluster ID and a size whose first byte is zero. The expected length
  // leaves those six bytes out.
  const Bytes zero_size =
      mkv("webm",
          unsized(kSegment, cat({kInfoElement, tracks(), cluster(6), hex("1F 43 B6 75 00 81")})));
  // Each case gives a name, the bytes and the expected carve; refused cases expect a default
  // Carved {}. The trailing false appears on the cases whose bytes, by their names, end the
  // source.
  const MediaCase cases[] = {
      {"live WebM to the end of the source", live, {live.size(), "webm"}, std::nullopt, false},
      {"live WebM before zeros", then_zeros(live), {live.size(), "webm"}},
      {"unknown Segment size in one byte", then_zeros(live_short), {live_short.size(), "webm"}},
      {"live WebM whose last block is cut",
       cut_live,
       {before_last_block, "webm"},
       std::nullopt,
       false},
      // A recording cut off and another begun after it: the first ends where the second starts.
      {"one live file after another", then_zeros(cat({live, live})), {live.size(), "webm"}},
      {"Matroska of known size", known, {known.size(), "mkv"}},
      {"audio only", audio, {audio.size(), "mkv"}},
      {"a later DocType wins", doc_types, {doc_types.size(), "mkv"}},
      {"DocType longer than matroska", mkv("matroskax", segment(known_children)), {}},
      {"DocType of another document", mkv("xdoc", segment(known_children)), {}},
      {"no DocType", cat({ebml_head(std::nullopt), segment(known_children)}), {}},
      {"header body of 4,096 bytes", body_4096, {body_4096.size(), "webm"}},
      {"header body of 4,097 bytes", cat({head_of_body(4097), segment(known_children)}), {}},
      {"header of unknown size",
       cat({unsized(kEbml, element(0x4282, text("webm"))), segment(known_children)}),
       {}},
      {"no Cluster, walked to the declared end", no_cluster, {no_cluster.size(), "mkv"}},
      {"no Cluster, one byte short of the declared end",
       mkv("matroska", segment(cat({kSeekHeadElement, kInfoElement, tracks()}), 1)),
       {}},
      {"no Tracks", mkv("matroska", segment(cat({kInfoElement, cluster(1)}))), {}},
      {"cut 100 bytes before the declared end",
       mkv("matroska", segment(known_children, 100)),
       {known.size(), "mkv"},
       Carved{},
       false},
      {"a child passing the declared end",
       mkv("matroska", segment(lead, -5)),
       {before_second, "mkv"},
       Carved{}},
      {"Void before the Segment", void_first, {void_first.size(), "mkv"}},
      {"Void of unknown size before the Segment",
       cat({head, unsized(kVoid, Bytes(9, 0)), segment(known_children)}),
       {}},
      {"Tags before the Segment",
       cat({head, element(kTags, Bytes(9, 0)), segment(known_children)}),
       {}},
      {"CRC-32 and Void among the children", crc_and_void, {crc_and_void.size(), "webm"}},
      {"Cues of unknown size end the walk",
       then_zeros(after_cues),
       {after_cues.size() - unsized_cues.size(), "webm"}},
      {"a Cluster child of unknown size",
       then_zeros(unsized_block),
       {before_unsized_block, "webm"}},
      {"Cluster size in eight bytes", wide_sizes, {wide_sizes.size(), "webm"}},
      {"a size that starts with a zero byte", zero_size, {zero_size.size() - 6, "webm"}},
  };
  run_media_cases(MediaKind::Ebml, cases);
}

// ---- ASF ----

// An identifier written as text, in the order files store it: the first three groups
// little-endian, the last two as written.
Bytes guid(std::string_view text) {
  // Example: 75B22630-668E-11CF-… gives plain bytes 75 B2 26 30 66 8E 11 CF and so on. The output
  // begins 30 26 B2 75 8E 66 CF 11, followed by the last eight bytes unchanged.
  Bytes plain;
  std::string digits;
  for (char c : text) {
    if (c != '-') digits.push_back(c);
  }
  for (std::size_t i = 0; i < digits.size(); i += 2) {
    plain.push_back(static_cast<std::uint8_t>(std::stoi(digits.substr(i, 2), nullptr, 16)));
  }
  Bytes g;
  // Reverses the four-byte group and each of the two-byte groups.
  for (std::size_t i : {3, 2, 1, 0, 5, 4, 7, 6}) g.push_back(plain[i]);
  for (std::size_t i = 8; i < 16; ++i) g.push_back(plain[i]);
  return g;
}

// Object identifiers in file byte order; object() writes one at the start of each object.
const Bytes kHeaderGuid = guid("75B22630-668E-11CF-A6D9-00AA0062CE6C");
const Bytes kFilePropertiesGuid = guid("8CABDCA1-A947-11CF-8EE4-00C00C205365");
const Bytes kStreamPropertiesGuid = guid("B7DC0791-A9B7-11CF-8EE6-00C00C205365");
const Bytes kHeaderExtensionGuid = guid("5FBF03B5-A92E-11CF-8EE3-00C00C205365");
const Bytes kVideoGuid = guid("BC19EFC0-5B4D-11CF-A8FD-00805F5C442B");
const Bytes kAudioGuid = guid("F8699E40-5B4D-11CF-A8FD-00805F5C442B");
const Bytes kDataGuid = guid("75B22636-668E-11CF-A6D9-00AA0062CE6C");
const Bytes kSimpleIndexGuid = guid("33000890-E5B1-11CF-89F4-00A0C90349CB");
const Bytes kIndexGuid = guid("D6E229D3-35DA-11D1-9034-00A0C90349BE");
const Bytes kMediaObjectIndexGuid = guid("FEB103F8-12AD-4C64-840F-2A1D2F7AD48C");
const Bytes kTimecodeIndexGuid = guid("3CB73FD0-0C4A-4803-953D-EDF7B6228F0C");
const Bytes kPaddingGuid = guid("1806D474-CADF-4509-A4BA-9AABCB96AAE8");

Bytes object(const Bytes& id, const Bytes& body) {
  // An object is a 16-byte identifier, an 8-byte little-endian size that counts its own 24-byte
  // header, then the body.
  return cat({id, le(24 + body.size(), 8), body});
}

// File Properties recording a file size of f; `short_by` trims its fixed fields.
Bytes file_properties(std::uint64_t f, std::size_t short_by = 0) {
  Bytes body(80, 0);
  // File Size goes in as 8 little-endian bytes at body offset 16, and the object is 104 bytes
  // long. short_by = 1 leaves those bytes in place, yet the table expects walked - 1, which shows
  // the File Size is then not used.
  put_le(body, 16, f, 8);
  body.resize(body.size() - short_by);
  return object(kFilePropertiesGuid, body);
}

Bytes stream_properties(const Bytes& type) {
  Bytes body = type;
  // The stream type identifier comes first, then zeros up to 62 bytes, so the object is 86 bytes
  // long.
  body.resize(54 + 8, 0);
  return object(kStreamPropertiesGuid, body);
}

Bytes header_extension(const Bytes& inner) {
  Bytes body = guid("ABD3D211-A9BA-11CF-8EE6-00C00C205365");
  // After a 16-byte identifier come a two-byte 6 and the four-byte length of the inner objects,
  // which follow them.
  append(body, le(6, 2));
  append(body, le(inner.size(), 4));
  append(body, inner);
  return object(kHeaderExtensionGuid, body);
}

// A header object of the given sub-objects; `size_delta` is added to its recorded size.
Bytes asf_header(std::initializer_list<Bytes> objects, std::int64_t size_delta = 0,
                 std::optional<std::uint32_t> count = std::nullopt) {
  Bytes body;
  for (const Bytes& o : objects) append(body, o);
  Bytes h = kHeaderGuid;
  // The recorded size is the 30 fixed bytes (identifier, size, 4-byte count, the two bytes 01 02)
  // plus the sub-objects, shifted by size_delta.
  append(h, le(static_cast<std::uint64_t>(static_cast<std::int64_t>(30 + body.size()) + size_delta),
               8));
  // The count defaults to the number of objects given. Overriding it tests counts that disagree
  // with what follows.
  append(h, le(count.value_or(static_cast<std::uint32_t>(objects.size())), 4));
  append(h, hex("01 02"));
  append(h, body);
  return h;
}

Bytes data_object(std::size_t packets) {
  // 26 zero bytes, then one 0x82 byte per packet, so data_object(2000) is 2050 bytes long.
  Bytes body(16 + 8 + 2, 0);
  body.resize(body.size() + packets, 0x82);
  return object(kDataGuid, body);
}

TEST(AsfWalk, Table) {
  // video_header is 30 + 104 + 86 + 86 = 306 bytes and audio_header is 220. A video stream
  // anywhere in the header gives wmv; audio alone gives wma.
  const Bytes video_header = asf_header(
      {file_properties(0), stream_properties(kVideoGuid), stream_properties(kAudioGuid)});
  const Bytes audio_header = asf_header({file_properties(0), stream_properties(kAudioGuid)});
  const Bytes data = data_object(2000);
  const Bytes indexes =
      cat({object(kSimpleIndexGuid, Bytes(40, 1)), object(kIndexGuid, Bytes(30, 2)),
           object(kMediaObjectIndexGuid, Bytes(8, 3)), object(kTimecodeIndexGuid, Bytes(8, 4))});
  const Bytes wmv = cat({video_header, data, indexes});
  const Bytes wma = cat({audio_header, data});
  const Bytes extended =
      cat({asf_header({file_properties(0), header_extension(stream_properties(kVideoGuid)),
                       stream_properties(kAudioGuid)}),
           data});
  auto with_size = [&](std::uint64_t f, std::size_t short_by = 0) {
    return cat({asf_header({file_properties(f, short_by), stream_properties(kAudioGuid)}), data});
  };
  // with_size(0) has a 220-byte header and 2050 bytes of data, so walked is 2270. The File Size
  // cases below move the declared size 300 bytes either way.
  const std::size_t walked = with_size(0).size();
  // A File Size above the walked length is taken unless the source ends first. Below it, the
  // walked length stands.
  const MediaCase cases[] = {
      {"video with its indexes", wmv, {wmv.size(), "wmv"}},
      {"audio only", wma, {wma.size(), "wma"}},
      {"video announced in the header extension", extended, {extended.size(), "wmv"}},
      {"ends with the source", wmv, {wmv.size(), "wmv"}, std::nullopt, false},
      {"an unrecognised object after the data",
       cat({wma, object(kPaddingGuid, Bytes(10, 0))}),
       {wma.size(), "wma"}},
      {"sub-objects ending 8 bytes before the header's end",
       cat({asf_header({file_properties(0), stream_properties(kAudioGuid)}, 8), Bytes(8, 0), data}),
       {}},
      {"a sub-object past the header's end",
       cat({asf_header({file_properties(0), stream_properties(kAudioGuid)}, -8), data}),
       {}},
      {"one sub-object fewer than counted",
       cat({asf_header({file_properties(0), stream_properties(kAudioGuid)}, 0, 3), data}),
       {}},
      {"no sub-objects", cat({asf_header({}, 0, 0), data}), {}},
      {"more than 1,000 sub-objects", cat({asf_header({file_properties(0)}, 0, 1001), data}), {}},
      {"a sub-object below 24 bytes",
       cat({asf_header({cat({kPaddingGuid, le(23, 8)})}), data}),
       {}},
      {"no data object", cat({audio_header, indexes}), {}},
      {"data running past the source",
       cat({audio_header, cut(data, 1000)}),
       {},
       std::nullopt,
       false},
      {"File Size beyond the walked length", with_size(walked + 300), {walked + 300, "wma"}},
      {"File Size below the walked length", with_size(walked - 300), {walked, "wma"}},
      {"File Size past the source", with_size(walked + 300), {walked, "wma"}, std::nullopt, false},
      {"File Properties too short to hold a File Size",
       with_size(walked + 300, 1),
       {walked - 1, "wma"}},
  };
  run_media_cases(MediaKind::Asf, cases);
}

// A File Size past the objects walked is only declared: a recording cut off declares what it
// was to reach. The stretch past the objects is open to the files written after it, and the
// file vouches only for what was walked.
TEST(AsfWalk, AFileSizePastTheWalkedObjectsIsOpen) {
  const Bytes data = data_object(2000);
  const std::size_t walked =
      cat({asf_header({file_properties(0), stream_properties(kAudioGuid)}), data}).size();
  // The declared size is tried once equal to the walk and once 4096 bytes past it.
  for (const std::uint64_t declared : {std::uint64_t{walked}, std::uint64_t{walked} + 4096}) {
    Bytes file =
        cat({asf_header({file_properties(declared), stream_properties(kAudioGuid)}), data});
    // The source runs 512 filler bytes past the declared size, so the declared length is present
    // to take.
    file.resize(declared + 512, 0x5A);
    VecSource source(file);
    WindowReader window(source);
    auto got = carve_media_file(window, 0, MediaKind::Asf, false);
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(got.value().length, declared);
    // The file vouches only for the walked bytes; anything past them is open, and open_from is set
    // only when the declared size differs.
    EXPECT_EQ(got.value().vouched_to(), walked);
    EXPECT_EQ(got.value().open_start(), walked);
    EXPECT_EQ(got.value().open_from.has_value(), declared != walked);
  }
}

// A file reaching exactly 64 GiB is carved; one byte more is not taken whole. Data that the
// walks jump over is never read, so a source of zeros with a few headers placed stands in.
TEST(EbmlAsfWalk, TheLimitIsSixtyFourGibibytes) {
  // The file starts 4096 bytes in, and the source ends 4096 bytes past a full-sized file.
  const std::uint64_t start = 4096;
  for (std::uint64_t over : {0u, 1u}) {
    // Matroska: a live Segment whose last Cluster has a known size that reaches the limit.
    const Bytes lead = mkv("webm", unsized(kSegment, cat({kInfoElement, tracks(), cluster(1)})));
    // The Cluster header is 4 ID bytes plus 8 size bytes, so lead, header and body total kCap +
    // over.
    const std::uint64_t body = kCap - lead.size() - 4 - 8 + over;
    // Only the Cluster's header is placed; its body is the zeros the source already holds.
    const Bytes big_cluster = cat({id_bytes(kCluster), ebml_size(body, 8)});
    // ASF: a data object that reaches it.
    const Bytes header = asf_header({file_properties(0), stream_properties(kVideoGuid)});
    // The data object's size counts its own header, so the header plus the data object total kCap
    // + over.
    const Bytes data_head = cat({kDataGuid, le(kCap - header.size() + over, 8)});
    struct Layout {
      MediaKind kind;
      Bytes lead;
      Carved whole;
      Carved short_of_it;
    };
    // One byte over the limit, the Matroska walk keeps what comes before the big Cluster, while
    // the ASF walk yields nothing.
    const Layout layouts[] = {
        {MediaKind::Ebml, cat({lead, big_cluster}), {kCap, "webm"}, {lead.size(), "webm"}},
        {MediaKind::Asf, cat({header, data_head}), {kCap, "wmv"}, {}},
    };
    for (const Layout& l : layouts) {
      PatchSource source(start + kCap + 4096);
      source.place(start, l.lead);
      WindowReader window(source);
      auto got = carve_media_file(window, start, l.kind, false);
      ASSERT_TRUE(got.ok());
      // The kind is printed on failure to tell the two layouts apart.
      EXPECT_EQ(got.value(), over == 0 ? l.whole : l.short_of_it) << static_cast<int>(l.kind);
    }
  }
}

// Errors where the walks read pass up; data they jump over is never read.
TEST(EbmlAsfWalk, ReadErrors) {
  const Bytes live = mkv(
      "webm", unsized(kSegment, cat({kInfoElement, tracks(), live_cluster(1), live_cluster(2)})));
  const Bytes known = mkv("matroska", segment(cat({kInfoElement, tracks(), cluster(1)})));
  // The header is 30 fixed bytes, then File Properties of 104 bytes (ending at 134), then a
  // 132-byte header extension that holds offset 200. File Size lies at 30 + 24 + 16 = 70, written
  // 30 + 40 below. The packets fill the 3000 bytes just before the 54-byte index.
  const Bytes extended =
      cat({asf_header({file_properties(0), header_extension(stream_properties(kVideoGuid))}),
           data_object(3000), object(kIndexGuid, Bytes(30, 2))});
  // last_block + 1 is the size byte of the last 46-byte block; last_block + 30 lands among its 40
  // filler bytes.
  const std::size_t last_block = live.size() - block(3, 40).size();
  // cluster_at + 2 falls in the Cluster's ID. cluster_at + 100 falls among the 300 filler bytes of
  // its first block, which start 16 bytes into the Cluster.
  const std::size_t cluster_at = known.size() - cluster(1).size();
  // Each case names a kind, the bytes and the offset that fails. It is true where the walk reads
  // that offset and the error must pass up, and false where the walk jumps over it.
  const MediaReadError cases[] = {
      {"EBML header", MediaKind::Ebml, live, 2, true},
      {"EBML header body", MediaKind::Ebml, live, 19, true},
      {"a block header inside a live Cluster", MediaKind::Ebml, live, last_block + 1, true},
      {"block data inside a live Cluster", MediaKind::Ebml, live, last_block + 30, false},
      {"the header of a Cluster of known size", MediaKind::Ebml, known, cluster_at + 2, true},
      {"the data of a Cluster of known size", MediaKind::Ebml, known, cluster_at + 100, false},
      {"header extension", MediaKind::Asf, extended, 200, true},
      {"File Size field", MediaKind::Asf, extended, 30 + 40, true},
      {"packets of the data object", MediaKind::Asf, extended, extended.size() - 1500, false},
      {"index after the data", MediaKind::Asf, extended, extended.size() - 40, true},
  };
  run_read_error_cases(cases, 16);
}

}  // namespace
}  // namespace tsn
