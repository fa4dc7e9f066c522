#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/tests/archive_fixtures.h"
#include "engine/tests/carve_fixtures.h"
#include "engine/tests/fs_fixture.h"
#include "engine/tests/seven_zip_writer.h"
#include "engine/tests/worn_copies.h"
#include "engine/tests/zip_fixtures.h"
#include "engine/verify.h"
#include "imaging/tests/fixtures.h"

namespace tsn {
namespace {

using fixtures::make_jpeg;
using fixtures::quadrants;

// A file of any size without the memory: a head, then a repeating filler, counting reads.
class LazySource : public Source {
 public:
  LazySource(Bytes head, std::uint64_t size, std::uint8_t filler = 0x5A)
      : head_(std::move(head)), size_(size), filler_(filler) {}
  std::uint64_t size() const override { return size_; }
  Result<std::size_t> read_at(std::uint64_t off, std::span<std::uint8_t> buf) const override {
    if (off >= size_ || buf.empty()) return std::size_t{0};
    const std::size_t n = std::min<std::uint64_t>(buf.size(), size_ - off);
    const std::size_t from_head =
        off < head_.size() ? std::min<std::uint64_t>(n, head_.size() - off) : 0;
    std::memcpy(buf.data(), head_.data() + std::min<std::uint64_t>(off, head_.size()), from_head);
    std::memset(buf.data() + from_head, filler_, n - from_head);
    bytes_read += n;
    return n;
  }
  mutable std::uint64_t bytes_read = 0;

 private:
  Bytes head_;
  std::uint64_t size_;
  std::uint8_t filler_;
};

FoundFile file_over(std::uint64_t size, std::string ext) {
  FoundFile f;
  f.size = size;
  f.ext = std::move(ext);
  f.extents = {{0, size}};
  return f;
}

Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Written into a presized buffer: g++ 12 warns falsely about inserts into small vectors.
Bytes box(const char* type, const Bytes& body = {}) {
  const std::uint32_t len = 8 + body.size();
  Bytes out(len);
  for (int i = 0; i < 4; ++i) {
    out[i] = static_cast<std::uint8_t>(len >> (24 - 8 * i));
    out[4 + i] = static_cast<std::uint8_t>(type[i]);
  }
  std::copy(body.begin(), body.end(), out.begin() + 8);
  return out;
}

Bytes ftyp(const char* brand) {
  Bytes body(12, 0);
  std::copy(brand, brand + 4, body.begin());
  std::copy(brand, brand + 4, body.begin() + 8);
  return box("ftyp", body);
}

// The JPEG with the middle third of its entropy-coded data cut out: its markers are still
// whole, so only the decoder can tell.
Bytes with_hole_in_scan(const Bytes& jpeg) {
  const std::size_t data = fixtures::jpeg_scan_start(jpeg);
  const std::size_t third = (jpeg.size() - 2 - data) / 3;
  return fixtures::cut(jpeg, data + third, third);
}

Bytes bytes_of(std::initializer_list<int> v) {
  Bytes out;
  for (int b : v) out.push_back(static_cast<std::uint8_t>(b));
  return out;
}

Bytes first(Bytes b, std::size_t n) {
  b.resize(n);
  return b;
}

Bytes padded(Bytes b, std::size_t n, std::uint8_t fill = 0x33) {
  b.resize(std::max(b.size(), n), fill);
  return b;
}

// Where the first segment with this marker starts, or the size when there is none.
std::size_t marker_at(const Bytes& jpeg, std::uint8_t marker, std::size_t from = 2) {
  for (std::size_t i = from; i + 1 < jpeg.size(); ++i) {
    if (jpeg[i] == 0xFF && jpeg[i + 1] == marker) return i;
  }
  return jpeg.size();
}

// Every segment with this marker taken out whole, so the markers around it still chain.
Bytes without_segments(Bytes jpeg, std::uint8_t marker) {
  for (std::size_t at = marker_at(jpeg, marker); at < jpeg.size(); at = marker_at(jpeg, marker)) {
    jpeg = fixtures::cut(jpeg, at, 2 + ((jpeg[at + 2] << 8) | jpeg[at + 3]));
  }
  return jpeg;
}

// The SOS header alone taken out: the entropy-coded data follows the tables directly.
Bytes without_scan_header(const Bytes& jpeg) {
  const std::size_t at = marker_at(jpeg, 0xDA);
  return fixtures::cut(jpeg, at, 2 + ((jpeg[at + 2] << 8) | jpeg[at + 3]));
}

// The entropy-coded data of the nth scan (from 0): from its header's end to the next marker
// that is neither a stuffed byte nor a restart.
std::pair<std::size_t, std::size_t> scan_data(const Bytes& jpeg, int nth) {
  std::size_t sos = marker_at(jpeg, 0xDA);
  for (int i = 0; i < nth; ++i) sos = marker_at(jpeg, 0xDA, sos + 2);
  const std::size_t begin = sos + 2 + ((jpeg[sos + 2] << 8) | jpeg[sos + 3]);
  std::size_t end = begin;
  while (end + 1 < jpeg.size() &&
         !(jpeg[end] == 0xFF && jpeg[end + 1] != 0 && (jpeg[end + 1] & 0xF8) != 0xD0)) {
    ++end;
  }
  return {begin, end};
}

// Bytes of entropy-coded data changed from `from` on, leaving markers and stuffing alone, as a
// bad sector's worth of flipped bits would.
Bytes flipped(Bytes jpeg, std::size_t from, std::size_t count = 64) {
  for (std::size_t i = from, done = 0; done < count && i + 1 < jpeg.size(); ++i) {
    const std::uint8_t v = jpeg[i] ^ 0x5A;
    if (jpeg[i] == 0xFF || jpeg[i - 1] == 0xFF || v == 0xFF) continue;
    jpeg[i] = v;
    ++done;
  }
  return jpeg;
}

Bytes flipped_mid_scan(const Bytes& jpeg, int nth_scan = 0) {
  const auto [begin, end] = scan_data(jpeg, nth_scan);
  return flipped(jpeg, begin + (end - begin) / 2);
}

// The scan's last rows of MCUs hit: its final stretch before the end of image.
Bytes flipped_in_last_rows(const Bytes& jpeg) {
  const auto [begin, end] = scan_data(jpeg, 0);
  return flipped(jpeg, end - std::min<std::size_t>(end - begin, 48));
}

// The scan cut off half way and the end-of-image marker put back, so the markers still chain.
Bytes scan_cut_short(const Bytes& jpeg) {
  const auto [begin, end] = scan_data(jpeg, 0);
  Bytes out(jpeg.begin(), jpeg.begin() + static_cast<std::ptrdiff_t>(begin + (end - begin) / 2));
  if (out.back() == 0xFF) out.pop_back();
  out.push_back(0xFF);
  out.push_back(0xD9);
  return out;
}

// A Huffman table that claims two more codes of length 1 than it holds symbols for.
Bytes with_bad_huffman_table(Bytes jpeg) {
  jpeg[marker_at(jpeg, 0xC4) + 5] += 2;
  return jpeg;
}

struct Case {
  const char* name;
  Bytes bytes;
  const char* ext;
  Condition expect;
};

// Damaged JPEGs of every kind a card gives, in the layouts cameras write; each is decoded as
// verification decodes it, at an eighth of each side.
std::vector<Case> jpeg_cases() {
  using fixtures::JpegShape;
  using fixtures::make_shaped_jpeg;
  using fixtures::noisy_photo;
  const Image photo = noisy_photo(256, 160);
  const Bytes subsampled = make_shaped_jpeg(photo, JpegShape{});
  const Bytes full_chroma = make_shaped_jpeg(photo, JpegShape{.full_chroma = true});
  const Bytes grey = make_shaped_jpeg(noisy_photo(256, 160, PixelLayout::Grey), JpegShape{});
  const Bytes progressive = make_shaped_jpeg(photo, JpegShape{.progressive = true});
  const Bytes restarts = make_shaped_jpeg(photo, JpegShape{.restart_rows = 1});
  constexpr Condition kIntact = Condition::Intact, kDamaged = Condition::Damaged;
  return {
      {"4:2:0 photo", subsampled, "jpg", kIntact},
      {"4:4:4 photo", full_chroma, "jpg", kIntact},
      {"grey photo", grey, "jpg", kIntact},
      {"progressive photo", progressive, "jpg", kIntact},
      {"photo with restart markers", restarts, "jpg", kIntact},
      {"4:2:0 photo with a hole in its scan", with_hole_in_scan(subsampled), "jpg", kDamaged},
      {"4:4:4 photo with a hole in its scan", with_hole_in_scan(full_chroma), "jpg", kDamaged},
      {"grey photo with a hole in its scan", with_hole_in_scan(grey), "jpg", kDamaged},
      {"4:2:0 photo whose scan is cut short", scan_cut_short(subsampled), "jpg", kDamaged},
      {"grey photo whose scan is cut short", scan_cut_short(grey), "jpg", kDamaged},
      {"4:2:0 photo flipped in its last rows", flipped_in_last_rows(subsampled), "jpg", kDamaged},
      {"4:4:4 photo flipped in its last rows", flipped_in_last_rows(full_chroma), "jpg", kDamaged},
      {"grey photo flipped in its last rows", flipped_in_last_rows(grey), "jpg", kDamaged},
      {"4:4:4 photo flipped mid-scan", flipped_mid_scan(full_chroma), "jpeg", kDamaged},
      {"photo with a bad Huffman table", with_bad_huffman_table(subsampled), "jpg", kDamaged},
      {"photo without its scan header", without_scan_header(subsampled), "jpg", kDamaged},
      {"photo without its quantisation tables", without_segments(subsampled, 0xDB), "jpg",
       kDamaged},
      {"progressive photo flipped in its first scan", flipped_mid_scan(progressive, 0), "jpg",
       kDamaged},
      {"progressive photo flipped in a middle scan", flipped_mid_scan(progressive, 4), "jpg",
       kDamaged},
      {"progressive photo with a hole", with_hole_in_scan(progressive), "jpg", kDamaged},
      {"photo with restart markers flipped mid-scan", flipped_mid_scan(restarts), "jpg", kDamaged},
      {"photo with restart markers and a hole", with_hole_in_scan(restarts), "jpg", kDamaged},
  };
}

// The first table's cases and the JPEG cases together.
std::vector<Case> with_jpeg_cases(std::vector<Case> cases) {
  for (Case& c : jpeg_cases()) cases.push_back(std::move(c));
  return cases;
}

std::vector<Case> table_cases() {
  const Image photo = quadrants(64, 48);
  const Bytes jpeg = make_jpeg(photo);
  const Bytes png = fixtures::make_png(photo);
  Bytes zero_head_jpeg(10240, 0);
  std::copy(jpeg.begin(), jpeg.end(), zero_head_jpeg.begin() + 4096);

  return {
      {"intact jpeg", jpeg, "jpg", Condition::Intact},
      {"intact jpeg as jpeg", jpeg, "jpeg", Condition::Intact},
      {"jpeg without its end", Bytes(jpeg.begin(), jpeg.end() - 40), "jpg", Condition::Damaged},
      {"jpeg with a hole in its scan", with_hole_in_scan(jpeg), "jpg", Condition::Damaged},
      {"zero head before a good jpeg", zero_head_jpeg, "jpg", Condition::Damaged},
      {"cmyk jpeg", fixtures::make_cmyk_jpeg(32, 32, {10, 200, 30, 0}, false), "jpg",
       Condition::Intact},
      {"intact png", png, "png", Condition::Intact},
      {"truncated png", Bytes(png.begin(), png.begin() + png.size() / 2), "png",
       Condition::Damaged},
      {"gif", fixtures::make_gif(16, 16, {{0, 0, 16, 16, fixtures::kGifQuadrants}}), "gif",
       Condition::Intact},
      {"webp", fixtures::make_webp(photo, true), "webp", Condition::Intact},
      {"animated webp", fixtures::make_animated_webp(16, 16, {fixtures::kRed, fixtures::kBlue}),
       "webp", Condition::Intact},
      {"tiff", fixtures::make_tiff(photo, 1), "tif", Condition::Intact},
      {"bmp", fixtures::make_bmp(photo, {}), "bmp", Condition::Intact},
      {"png named jpg", png, "jpg", Condition::Damaged},
      {"heic starting with mdat", padded(box("mdat", Bytes(16, 1)), 64), "heic",
       Condition::Unchecked},
      {"heic starting with skip", padded(box("skip", Bytes(16, 1)), 64), "heic",
       Condition::Damaged},
      {"heic of 11 bytes", first(ftyp("heic"), 11), "heic", Condition::Damaged},
      {"mp4 with media and metadata",
       concat({ftyp("isom"), box("moov", Bytes(8, 2)), box("mdat", Bytes(32, 3))}), "mp4",
       Condition::Unchecked},
      {"mp4 without metadata", concat({ftyp("isom"), box("mdat", Bytes(32, 3))}), "mp4",
       Condition::Damaged},
      {"cr2 with a tiff header", padded(bytes_of({0x49, 0x49, 0x2A, 0}), 64), "cr2",
       Condition::Unchecked},
      {"cr2 without one", padded(bytes_of({0, 0, 0, 1}), 64), "cr2", Condition::Damaged},
      {"orf in its other byte order", padded(bytes_of({0x49, 0x49, 0x52, 0x53}), 64), "orf",
       Condition::Unchecked},
      {"raf with any head", padded(bytes_of({7}), 64), "raf", Condition::Unchecked},
      {"nrw with any head", padded(bytes_of({7}), 64), "nrw", Condition::Unchecked},
      {"pdf", padded(bytes_of({'%', 'P', 'D', 'F', '-', '%', '%', 'E', 'O', 'F'}), 64), "pdf",
       Condition::Unchecked},
      {"pdf without its mark", padded(bytes_of({'%', 'P', 'S'}), 64), "pdf", Condition::Damaged},
      {"zip of its mark alone", padded(bytes_of({0x50, 0x4B, 3, 4}), 64), "zip",
       Condition::Damaged},
      {"zip without its mark", padded(bytes_of({1}), 64), "zip", Condition::Damaged},
      {"odt with any head", padded(bytes_of({1}), 64), "odt", Condition::Damaged},
      {"no extension", padded(bytes_of({1}), 64), "", Condition::Unchecked},
      {"no extension, zero head", Bytes(64, 0), "", Condition::Damaged},
      {"pdf of 3 bytes", bytes_of({'%', 'P', 'D'}), "pdf", Condition::Damaged},
  };
}

TEST(VerifyFoundFile, Table) {
  for (const Case& c : with_jpeg_cases(table_cases())) {
    SCOPED_TRACE(c.name);
    VecSource source(c.bytes);
    EXPECT_EQ(verify_found_file(source, file_over(c.bytes.size(), c.ext)), c.expect);
  }
}

// Verification decodes a JPEG at an eighth of each side. Every JPEG of the table answers the
// same whole: the scaling spares only the inverse DCT's work, never a look at the data, so no
// damaged file passes for intact.
TEST(VerifyFoundFile, JpegsAnswerTheSameAtAnEighthAsWhole) {
  int decoded = 0;
  for (const Case& c : with_jpeg_cases(table_cases())) {
    if (std::string_view(c.ext) != "jpg" && std::string_view(c.ext) != "jpeg") continue;
    SCOPED_TRACE(c.name);
    DecodeOptions whole;
    whole.strict = true;
    DecodeOptions eighth = whole;
    eighth.scaled_jpeg_side = 1;
    auto big = decode_declared(c.bytes, ImageFormat::Jpeg, whole);
    auto small = decode_declared(c.bytes, ImageFormat::Jpeg, eighth);
    ASSERT_EQ(bool(big), bool(small));
    if (!big) {
      EXPECT_EQ(big.error().kind, small.error().kind);
      continue;
    }
    decoded += 1;
    EXPECT_EQ(small.value().image.width, (big.value().image.width + 7) / 8);
    EXPECT_EQ(small.value().image.height, (big.value().image.height + 7) / 8);
  }
  EXPECT_GE(decoded, 5);
}

// Which test a file gets follows from its extension alone: a head that fails every test is
// damaged exactly for the extensions that have one.
TEST(VerifyFoundFile, EveryExtensionMeetsItsFamilysTest) {
  const Bytes junk = padded(bytes_of({1}), 64);
  const std::pair<Condition, std::vector<std::string>> families[] = {
      // Decoded in this process.
      {Condition::Damaged, {"png", "jpg", "jpeg", "gif", "webp", "tif", "tiff", "bmp"}},
      // Walked box by box.
      {Condition::Damaged,
       {"heic", "heif", "avif", "insv", "mp4", "mov", "m4v", "3gp", "cr3", "lrv"}},
      // Their first four bytes are tested.
      {Condition::Damaged, {"pdf", "zip", "key", "docx", "xlsx", "pptx", "pages", "numbers"}},
      {Condition::Damaged, {"cr2", "nef", "arw", "dng", "orf", "rw2", "pef", "srw"}},
      // Their structure checks fail.
      {Condition::Damaged,
       {"odt", "vsdx", "epub", "apk", "jar", "doc", "ole", "rar", "7z", "sqlite", "cab", "rtf"}},
      // Nothing decides them: the stream checks judge only files that open as their kind.
      {Condition::Unchecked,
       {"nrw", "raf", "srf", "sr2", "mp3", "mkv", "ogg", "psd", "m4a", "txt", "mp1", ""}},
  };
  VecSource source(junk);
  for (const auto& [want, exts] : families) {
    for (const std::string& ext : exts) {
      EXPECT_EQ(verify_found_file(source, file_over(junk.size(), ext)), want) << ext;
    }
  }
}

TEST(ImageTool, WhichFilesItDecodesAndWhatItsFailureMeans) {
  for (std::string_view ext : {"heic", "heif", "avif"}) {
    EXPECT_TRUE(image_tool_decodes(ext)) << ext;
    EXPECT_TRUE(image_tool_failure_is_damage(ext)) << ext;
  }
  for (std::string_view ext : {"cr3", "cr2", "nef", "nrw", "arw", "srf", "sr2", "dng", "raf", "orf",
                               "rw2", "pef", "srw"}) {
    EXPECT_TRUE(image_tool_decodes(ext)) << ext;
    EXPECT_FALSE(image_tool_failure_is_damage(ext)) << ext;
  }
  for (std::string_view ext : {"jpg", "png", "tif", "mp4", "HEIC", "crw", ""}) {
    EXPECT_FALSE(image_tool_decodes(ext)) << ext;
    EXPECT_FALSE(image_tool_failure_is_damage(ext)) << ext;
  }
}

// A picture too large to decode here is not thereby broken, but a header claiming more than
// its file could ever hold is damage.
TEST(VerifyFoundFile, ImagesTooLargeToDecodeAreDamagedOnlyWhenTheirBytesCannotHoldThem) {
  for (const fixtures::HostileImage& c : fixtures::hostile_images()) {
    SCOPED_TRACE(c.name);
    VecSource source(c.bytes);
    EXPECT_EQ(verify_found_file(source, file_over(c.bytes.size(), c.ext)),
              c.fits_its_bytes ? Condition::Unchecked : Condition::Damaged);
  }
  const Bytes png = fixtures::png_bomb();
  VecSource source(png);
  EXPECT_EQ(verify_found_file(source, file_over(png.size(), "png")), Condition::Damaged);
}

// A JPEG over the pixel cap is proven all the same, through a shrunk picture: a header that
// claims 65,500 x 65,500 pixels over the data of 16 x 16 is found out, and a real photo of
// 12,000 x 12,000 is intact unless its scan is broken.
TEST(VerifyFoundFile, JpegsOverThePixelCapGetAVerdict) {
  const Bytes big = fixtures::make_flat_jpeg(12000, 12000, fixtures::kGreen);
  Bytes broken = big;
  const std::size_t scan = fixtures::jpeg_scan_start(big);
  const std::size_t mid = scan + (big.size() - scan) / 2;
  broken[mid] = 0xFF;  // a restart marker where none may be
  broken[mid + 1] = 0xD3;
  const std::pair<Bytes, Condition> cases[] = {
      {big, Condition::Intact},
      {broken, Condition::Damaged},
      {fixtures::jpeg_bomb(), Condition::Damaged},
  };
  for (const auto& [bytes, want] : cases) {
    VecSource source(bytes);
    EXPECT_EQ(verify_found_file(source, file_over(bytes.size(), "jpg")), want);
  }
}

TEST(VerifyFoundFile, RecordAndExtentRules) {
  const Bytes jpeg = make_jpeg(quadrants(16, 16));
  VecSource source(jpeg);

  FoundFile damaged = file_over(jpeg.size(), "jpg");
  damaged.condition = Condition::Damaged;  // stays damaged even though it reads fine now
  EXPECT_EQ(verify_found_file(source, damaged), Condition::Damaged);

  FoundFile empty = file_over(0, "jpg");
  EXPECT_EQ(verify_found_file(source, empty), Condition::Damaged);

  FoundFile no_extents = file_over(jpeg.size(), "jpg");
  no_extents.extents = {{0, 0}};
  EXPECT_EQ(verify_found_file(source, no_extents), Condition::Damaged);

  FoundFile beyond = file_over(jpeg.size(), "jpg");
  beyond.extents = {{jpeg.size() - 10, jpeg.size()}};  // runs off the end of the source
  EXPECT_EQ(verify_found_file(source, beyond), Condition::Damaged);
}

TEST(VerifyFoundFile, SizeLimitsDecideWhatIsRead) {
  const Bytes png_head = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
  {
    // Above the decode limit: only the head is read.
    LazySource source(png_head, MAX_DECODE_SIZE + 1);
    EXPECT_EQ(verify_found_file(source, file_over(source.size(), "png")), Condition::Unchecked);
    EXPECT_LE(source.bytes_read, VERIFY_HEAD_BYTES);
  }
  {
    // Exactly at it: read whole and decoded, and this one is no PNG.
    LazySource source(png_head, MAX_DECODE_SIZE);
    EXPECT_EQ(verify_found_file(source, file_over(source.size(), "png")), Condition::Damaged);
    EXPECT_GE(source.bytes_read, MAX_DECODE_SIZE);
  }
  const std::uint64_t big = std::uint64_t{600} << 20;
  {
    LazySource source(bytes_of({0x50, 0x4B, 3, 4}), big);
    EXPECT_EQ(verify_found_file(source, file_over(big, "docx")), Condition::Unchecked);
    EXPECT_LE(source.bytes_read, VERIFY_HEAD_BYTES);
  }
  {
    LazySource source(bytes_of({1, 2, 3, 4}), big);
    EXPECT_EQ(verify_found_file(source, file_over(big, "docx")), Condition::Damaged);
  }
}

// ---- The checks that carve a file again walk it through a window over the file where it
// lies: a film of hundreds of megabytes costs its headers, not its size.

constexpr std::uint64_t kMiB = std::uint64_t{1} << 20;

Bytes le32_of(std::uint64_t v) {
  Bytes b(4);
  carve_test::put_le(b, 0, v, 4);
  return b;
}

// An AVI as a camera leaves it: its header list, a movie list holding one frame of `frame`
// bytes, and its index. These are the bytes before the frame's data.
Bytes avi_head(std::uint64_t frame) {
  using carve_test::hex;
  const std::uint64_t total = 12 + 76 + 20 + frame + 24;
  Bytes avih = hex("'avih' 38 00 00 00");
  avih.resize(avih.size() + 56, 0);
  return concat({hex("'RIFF'"), le32_of(total - 8), hex("'AVI ' 'LIST' 44 00 00 00 'hdrl'"), avih,
                 hex("'LIST'"), le32_of(12 + frame), hex("'movi' '00dc'"), le32_of(frame)});
}

Bytes avi_with_noise(std::uint64_t frame) {
  Bytes index = carve_test::hex("'idx1' 10 00 00 00 '00dc' 10 00 00 00");
  index.resize(24, 0);
  return concat({avi_head(frame), carve_test::noise(frame, 61), index});
}

// A RAR archive of one member of `data` packed bytes.
Bytes rar_with_noise(std::uint64_t data) {
  using namespace carve_test;
  return concat({rar5({main5(), file5_header(data)}), noise(data, 62), end5()});
}

// A film whose movie box holds a track of samples `bytes` / 16 in number: its sample table
// is a quarter of the file.
Bytes mp4_with_track(std::uint64_t bytes) {
  using carve_test::hex;
  const std::uint64_t samples = bytes / 16;
  const carve_test::SampleTable table{
      {40}, {{1, static_cast<std::uint32_t>(samples)}}, std::vector<std::uint32_t>(samples, 8)};
  Bytes media(8 * samples + 8, 0);
  carve_test::put_be32(media, 0, static_cast<std::uint32_t>(media.size()));
  std::copy_n("mdat", 4, media.begin() + 4);
  return concat(
      {hex("00 00 00 10 'ftyp' 'mp42' 00 00 00 00"), media, carve_test::movie_box(table)});
}

// Verifying a large film reads its headers, not its frames nor its sample tables; a file
// recorded shorter than its form says is still found out.
TEST(WalkedChecks, LargeFilesAreJudgedFromAFractionOfTheirBytes) {
  struct LargeCase {
    const char* name;
    const char* ext;
    Bytes (*make)(std::uint64_t);
    // The found file as recorded: the whole of it, or its first three quarters.
    bool cut;
    Condition want;
  };
  const LargeCase cases[] = {
      {"whole AVI", "avi", avi_with_noise, false, Condition::Unchecked},
      {"AVI cut short", "avi", avi_with_noise, true, Condition::Damaged},
      {"whole RAR", "rar", rar_with_noise, false, Condition::Unchecked},
      {"RAR cut short", "rar", rar_with_noise, true, Condition::Damaged},
      {"whole MP4", "mp4", mp4_with_track, false, Condition::Unchecked},
      {"MP4 cut short", "mp4", mp4_with_track, true, Condition::Damaged},
  };
  for (const LargeCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto bytes = std::make_shared<VecSource>(c.make(64 * kMiB));
    const std::uint64_t size = bytes->size();
    testing::RecordingSource source(bytes);
    const FoundFile file = file_over(c.cut ? size / 4 * 3 : size, c.ext);
    EXPECT_EQ(verify_found_file(source, file), c.want);
    EXPECT_LE(source.bytes_read.load(), size / 16);
  }
}

// The size limit of the checks that hold a file whole does not bound a walk, which holds a
// window: a film above it still gets the verdict its structure gives.
TEST(WalkedChecks, FilmsAboveTheLimitOfHeldFilesAreWalked) {
  const std::uint64_t frame = MAX_STRUCTURE_CHECK_SIZE + 88 * kMiB;
  const Bytes head = avi_head(frame);
  LazySource source(head, head.size() + frame + 24);
  EXPECT_EQ(verify_found_file(source, file_over(source.size(), "avi")), Condition::Unchecked);
  EXPECT_EQ(verify_found_file(source, file_over(source.size() - kMiB, "avi")), Condition::Damaged);
  EXPECT_LE(source.bytes_read, 8 * kMiB);
}

// A file whose bytes do not all read back cannot be recovered whole: a walk that meets an
// unreadable sector, or a drive whose data stops short of the file's end, makes it damaged,
// even where the window served the walk all it needed around the sector.
TEST(WalkedChecks, BytesTheWalkCannotReadDamageTheFile) {
  const Bytes rar = rar_with_noise(300'000);
  const std::uint64_t end_header = rar.size() - carve_test::end5().size();
  struct Case {
    const char* name;
    std::uint64_t bad_from;
    std::uint64_t data_ends;
    std::uint64_t recorded;
    Condition want;
  };
  const Case cases[] = {
      {"read error over the end header", end_header, rar.size(), rar.size(), Condition::Damaged},
      {"read error over the packed data", 40'000, rar.size(), rar.size(), Condition::Damaged},
      {"drive's data stops before the end header", rar.size(), end_header, rar.size(),
       Condition::Damaged},
      {"file recorded without its end header", rar.size(), rar.size(), end_header,
       Condition::Damaged},
      {"every byte readable", rar.size(), rar.size(), rar.size(), Condition::Unchecked},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    carve_test::ScriptedSource source(rar);
    source.fail_range(c.bad_from, c.bad_from + 512);
    source.end_at(c.data_ends);
    const FoundFile file = file_over(c.recorded, "rar");
    const std::optional<Condition> verdict =
        c.want == Condition::Damaged ? std::optional(Condition::Damaged) : std::nullopt;
    EXPECT_EQ(structure_check(source, file, "rar"), verdict);
    EXPECT_EQ(verify_found_file(source, file), c.want);
  }
}

// ---- A worn card: a sector that answers every read with an I/O error is the fault of the
// file that holds it, and of no other.

// The card as one check reads it, counting the reads that fail.
class FailedReads final : public Source {
 public:
  explicit FailedReads(const Source& card) : card_(card) {}
  std::uint64_t size() const override { return card_.size(); }
  Result<std::size_t> read_at(std::uint64_t offset, std::span<std::uint8_t> buf) const override {
    auto got = card_.read_at(offset, buf);
    if (!got) ++count;
    return got;
  }
  mutable int count = 0;

 private:
  const Source& card_;
};

// Each check reads the bad sector where its kind reads: in the whole of a picture or a held
// archive, in what a walk needs of the others, a film's first window among them, in the head
// of a file no format claims. It costs one failing read of the card, for a worn card can take
// seconds over each; the copy that ends right before a bad sector costs none.
TEST(VerifyOnAWornCard, AnUnreadableSectorDamagesTheFileThatHoldsItAlone) {
  using carve_test::noise;
  seven_zip_test::SevenZipShape seven;
  seven.packs = {noise(30'000, 82), noise(50'000, 83)};
  const Bytes picture = noise(40'000, 86);
  const Bytes docx = zip_test::write_zip(
      {zip_test::deflated("word/document.xml", noise(9000, 84)),
       zip_test::stored("word/media/image1.jpeg", std::string(picture.begin(), picture.end()))});
  const Bytes photo = fixtures::make_shaped_jpeg(fixtures::noisy_photo(256, 160), {});
  const Bytes film = avi_with_noise(3 * kMiB);
  const Bytes clip = mp4_with_track(256 << 10);
  struct Case {
    const char* name;
    const char* ext;
    Bytes bytes;
    std::uint64_t inside;
    // What a check of the file gives while every sector of it reads.
    Condition readable;
  };
  const Case cases[] = {
      {"photo", "jpg", photo, photo.size() / 2, Condition::Intact},
      {"document", "docx", docx, docx.size() / 2, Condition::Intact},
      {"archive held whole", "7z", seven_zip_test::seven_zip(seven), 40'000, Condition::Intact},
      {"archive walked", "rar", rar_with_noise(300'000), 150'000, Condition::Unchecked},
      {"film larger than a window", "avi", film, 100'000, Condition::Unchecked},
      {"film in boxes, bad in its movie box", "mp4", clip, clip.size() - 600, Condition::Unchecked},
      {"file of no known format, bad in its head", "", noise(20'000, 85), 1000,
       Condition::Unchecked},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const carve_test::WornCopies copies = carve_test::worn_copies(c.bytes, c.ext, c.inside, 81);
    EXPECT_EQ(verify_found_file(*copies.card, copies.clear), c.readable);
    const FailedReads holding(*copies.card);
    EXPECT_EQ(verify_found_file(holding, copies.holding), Condition::Damaged);
    EXPECT_EQ(holding.count, 1);
    const FailedReads before_bad(*copies.card);
    EXPECT_EQ(verify_found_file(before_bad, copies.before_bad), c.readable);
    EXPECT_EQ(before_bad.count, 0);
  }
}

// ---- Files longer than their format's cap. A source of zeros with the files' headers placed
// stands in for them: the walks jump over their data unread.

constexpr std::uint64_t kGiB = std::uint64_t{1} << 30;

// How much of each file's data is noise, as packed data would be; zeros stand in for the rest.
constexpr std::size_t kNoisyData = 65536;

// Where a file's bytes other than zeros lie.
using Layout = std::vector<std::pair<std::uint64_t, Bytes>>;

Bytes be_of(std::uint64_t v, int n) {
  Bytes b(n);
  for (int i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(v >> (8 * (n - 1 - i)));
  return b;
}

// An EBML size in eight bytes, as muxers that write it before they know it leave room for.
Bytes ebml_size8(std::uint64_t v) {
  return concat({carve_test::hex("01"), be_of(v, 7)});
}

// A film whose Segment states its size: one track, then one Cluster to the end.
Layout mkv_of(std::uint64_t total) {
  using carve_test::hex;
  const Bytes header = hex("1A 45 DF A3 8B 42 82 88 'matroska'");
  const Bytes tracks = hex("16 54 AE 6B 85 AE 83 D7 81 01");
  const std::uint64_t segment = total - header.size() - 12;
  return {
      {0, concat({header, hex("18 53 80 67"), ebml_size8(segment), tracks, hex("1F 43 B6 75"),
                  ebml_size8(segment - tracks.size() - 12), carve_test::noise(kNoisyData, 71)})}};
}

// A large-document image of 3 x 10 x 10 raw pixels whose layer section takes up the rest.
Layout psb_of(std::uint64_t total) {
  const Bytes head = carve_test::hex(
      "'8BPS' 00 02 00 00 00 00 00 00 00 03 00 00 00 0A 00 00 00 0A 00 08 00 03 00 00 00 00 00 00 "
      "00 00");
  const std::uint64_t layers = total - head.size() - 8 - 2 - 300;
  return {{0, concat({head, be_of(layers, 8), carve_test::noise(kNoisyData, 72)})}};
}

// An AVI whose first part holds one frame, continued by parts of at most 4 GiB, as writers
// of films past the 32-bit size field do.
Layout avi_of(std::uint64_t total) {
  Layout layout = {{0, avi_with_noise(kNoisyData)}};
  for (std::uint64_t at = layout[0].second.size(); at < total;) {
    const std::uint64_t part = std::min(total - at, 4 * kGiB);
    layout.push_back(
        {at, concat({carve_test::hex("'RIFF'"), le32_of(part - 8), carve_test::hex("'AVIX' 'LIST'"),
                     le32_of(part - 20), carve_test::hex("'movi'")})});
    at += part;
  }
  return layout;
}

// A RAR archive of one member whose packed data takes up the rest.
Layout rar_of(std::uint64_t total) {
  using namespace carve_test;
  // The data's size integer is as long as the whole archive's: six bytes at these sizes.
  const std::uint64_t room = total - rar5({main5(), file5_header(total)}).size() - end5().size();
  const Bytes head = rar5({main5(), file5_header(room)});
  return {{0, concat({head, noise(kNoisyData, 73)})}, {head.size() + room, end5()}};
}

// The largest database pages; whole files reach a page past their caps, which a database can.
constexpr std::uint64_t kPage = 65536;

Layout sqlite_of(std::uint64_t total) {
  carve_test::DbShape shape;
  shape.page_field = 1;  // stands for kPage
  shape.pages = static_cast<std::uint32_t>(total / kPage);
  shape.written = 4096;
  return {{0, carve_test::database(shape)}};
}

// A song of one track that takes up the rest.
Layout midi_of(std::uint64_t total) {
  const Bytes head = carve_test::hex("'MThd' 00 00 00 06 00 00 00 01 00 60 'MTrk'");
  return {{0, concat({head, be_of(total - head.size() - 4, 4), carve_test::noise(kNoisyData, 74)})},
          {total - 3, carve_test::hex("FF 2F 00")}};
}

// A document around one picture stored as raw bytes, which take up the rest.
Layout rtf_of(std::uint64_t total) {
  const std::string open = "{\\rtf1\\ansi{\\pict\\pngblip\\bin";
  const std::string close = "}}\r\n";
  // The picture's length has as many digits as the whole document's.
  const std::uint64_t raw = total - open.size() - std::to_string(total).size() - 1 - close.size();
  const std::string head = open + std::to_string(raw) + " ";
  return {{0, concat({Bytes(head.begin(), head.end()), carve_test::noise(kNoisyData, 75)})},
          {total - close.size(), Bytes(close.begin(), close.end())}};
}

// A video whose header records its size, followed by its data object to the end.
Layout wmv_of(std::uint64_t total) {
  using carve_test::hex;
  using carve_test::le;
  const Bytes file_properties =
      concat({hex("A1 DC AB 8C 47 A9 CF 11 8E E4 00 C0 0C 20 53 65"), le(104, 8),
              carve_test::noise(16, 76), le(total, 8), Bytes(56, 0)});
  const Bytes stream_properties =
      concat({hex("91 07 DC B7 B7 A9 CF 11 8E E6 00 C0 0C 20 53 65"), le(78, 8),
              hex("C0 EF 19 BC 4D 5B CF 11 A8 FD 00 80 5F 5C 44 2B"), Bytes(38, 0)});
  const Bytes header =
      concat({hex("30 26 B2 75 8E 66 CF 11 A6 D9 00 AA 00 62 CE 6C"), le(30 + 104 + 78, 8),
              hex("02 00 00 00 01 02"), file_properties, stream_properties});
  const Bytes data = concat({hex("36 26 B2 75 8E 66 CF 11 A6 D9 00 AA 00 62 CE 6C"),
                             le(total - header.size(), 8), Bytes(24, 0), hex("01 01")});
  return {{0, concat({header, data, carve_test::noise(kNoisyData, 77)})}};
}

// The carver never takes a file longer than its format's cap, so a walk that reaches the cap
// proves nothing broken: such a file stays unchecked. A file recorded shorter than its headers
// say is still caught, and the same layout at the cap shows the headers whole.
TEST(WalkedChecks, AWholeFileLargerThanItsFormatsCapIsNotChecked) {
  struct Row {
    const char* ext;
    std::uint64_t cap;
    Layout (*lay_out)(std::uint64_t total);
    // A recording at or under the cap that stops short of what the headers declare. An AVI's
    // continuation parts are each whole or left out, so only its first part can be broken.
    std::uint64_t recorded_short;
  };
  const Row rows[] = {
      {"mkv", 64 * kGiB, mkv_of, 64 * kGiB},       {"psb", 4 * kGiB, psb_of, 4 * kGiB},
      {"avi", 64 * kGiB, avi_of, kNoisyData},      {"rar", 64 * kGiB, rar_of, 64 * kGiB},
      {"sqlite", 64 * kGiB, sqlite_of, 64 * kGiB}, {"mid", 400 * kMiB, midi_of, 400 * kMiB},
      {"rtf", 256 * kMiB, rtf_of, 256 * kMiB},     {"wmv", 64 * kGiB, wmv_of, 64 * kGiB},
  };
  struct Case {
    const char* name;
    // How far the whole file reaches past the cap, and whether the file system recorded less.
    std::uint64_t past_cap;
    bool recorded_short;
    Condition want;
  };
  const Case cases[] = {
      {"whole, at the cap", 0, false, Condition::Unchecked},
      {"whole, past the cap", kPage, false, Condition::Unchecked},
      {"recorded short of its headers", kPage, true, Condition::Damaged},
  };
  for (const Row& row : rows) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(row.ext) + ", " + c.name);
      const std::uint64_t total = row.cap + c.past_cap;
      carve_test::PatchSource source(total);
      for (const auto& [at, bytes] : row.lay_out(total)) source.place(at, bytes);
      const FoundFile file = file_over(c.recorded_short ? row.recorded_short : total, row.ext);
      EXPECT_EQ(verify_found_file(source, file), c.want);
    }
  }
}

}  // namespace
}  // namespace tsn
