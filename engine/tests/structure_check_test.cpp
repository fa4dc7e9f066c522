// Structure checks of found documents, archives and streams: real files from their own tools
// and the same files damaged, judged by the check alone and by verification, whose signature
// test decides whatever the check leaves open.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/internal/formats.h"
#include "engine/tests/archive_fixtures.h"
#include "engine/tests/audio_fixtures.h"
#include "engine/tests/carve_fixtures.h"
#include "engine/tests/golden_fixtures.h"
#include "engine/tests/seven_zip_writer.h"
#include "engine/tests/zip_fixtures.h"
#include "engine/verify.h"

namespace tsn {
namespace {

namespace fs = std::filesystem;
using carve_test::append;
using carve_test::cut;
using carve_test::noise;
using carve_test::read_file;
using Verdict = std::optional<Condition>;

// No verdict from structure_check means the check could neither prove the file whole nor find
// damage, so verify_found_file decides; that gives Unchecked for most such rows, but Damaged when,
// as with a compound file named key, the signature does not fit the extension.
constexpr Verdict kNone = std::nullopt;
constexpr Condition I = Condition::Intact, D = Condition::Damaged, U = Condition::Unchecked;

// One extent from offset 0 spanning size bytes, so the found file reads the source directly; a
// size larger than the source makes that extent run past the source's end.
FoundFile file_of(std::uint64_t size, std::string ext) {
  FoundFile f;
  f.size = size;
  f.ext = std::move(ext);
  f.extents = {{0, size}};
  return f;
}

// A file that a script of tools/fixtures makes, by the kind of sample it is (the name of its
// script and folder); each script runs once per test program.
Bytes sample(const std::string& kind, const char* name) {
  // The map caches each kind's sample folder for the life of the program, so the script for a kind
  // runs on the first request only, and later names are read from the same folder.
  static std::map<std::string, fs::path> made;
  auto it = made.find(kind);
  if (it == made.end()) {
    it =
        made.emplace(kind, carve_test::made_samples(kind + "_samples.sh", kind + "-samples")).first;
  }
  return read_file(it->second / name);
}

// Each wrapper names the sample kind, which selects both the script <kind>_samples.sh and its
// folder <kind>-samples.
Bytes document(const char* name) {
  return sample("document", name);
}
Bytes audio(const char* name) {
  return sample("audio", name);
}
Bytes container(const char* name) {
  return sample("container", name);
}
Bytes riff(const char* name) {
  return sample("riff", name);
}
Bytes stream(const char* name) {
  return sample("stream", name);
}

// ---- Damage

Bytes truncated(const Bytes& b) {
  // Keeps the first two thirds, rounded down: the 10752-byte sample letter becomes 7168 bytes.
  return cut(b, b.size() * 2 / 3);
}

// What a card shows where one sector of a file was lost: zeros, on a sector boundary near the
// middle.
Bytes zeroed_sector(Bytes b) {
  // Half the size rounded down to a multiple of 512, so for the 10752-byte letter bytes 5120 to
  // 5631 are cleared; the min() keeps the fill inside the file when fewer than 512 bytes remain
  // past that point.
  const std::size_t at = b.size() / 2 / 512 * 512;
  std::fill(b.begin() + at, b.begin() + std::min(b.size(), at + 512), 0);
  return b;
}

Bytes flipped(Bytes b, std::size_t at) {
  // XOR with FF inverts every bit, so the byte always changes; at() throws rather than writing
  // past the end.
  b.at(at) ^= 0xFF;
  return b;
}

Bytes followed_by(Bytes b, const Bytes& more) {
  append(b, more);
  return b;
}

// When the text is missing, the failure is recorded but the function still returns b.size(), the
// offset of end().
std::size_t first_of(const Bytes& b, std::string_view what) {
  const auto it = std::search(b.begin(), b.end(), what.begin(), what.end());
  EXPECT_NE(it, b.end()) << what;
  return static_cast<std::size_t>(it - b.begin());
}

// find_end gives the start of the last occurrence, which the Ogg test uses as the offset of the
// final page.
std::size_t last_of(const Bytes& b, std::string_view what) {
  const auto it = std::find_end(b.begin(), b.end(), what.begin(), what.end());
  EXPECT_NE(it, b.end()) << what;
  return static_cast<std::size_t>(it - b.begin());
}

// ---- Running cases

struct Case {
  const char* name;
  Bytes bytes;
  const char* ext;
  // Expected result of structure_check alone; nullopt when it should give no verdict.
  Verdict check;
  // Expected result of verify_found_file, which may settle what the check leaves open.
  Condition verified;
};

// Both calls see the same one-extent file over a VecSource of the case's bytes, and the case's
// extension serves both as the FoundFile's and as the check's, so a row can name bytes by an
// extension that does not fit them.
void run_cases(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fatal assertion returns from run_cases itself, so an empty sample also stops the rows
    // after it.
    ASSERT_FALSE(c.bytes.empty());
    VecSource source(c.bytes);
    const FoundFile file = file_of(c.bytes.size(), c.ext);
    EXPECT_EQ(structure_check(source, file, c.ext), c.check);
    EXPECT_EQ(verify_found_file(source, file), c.verified);
  }
}

// Only ZIP-based files, 7z archives, FLAC and Ogg can be proven whole; the others pass without
// a verdict and stay unchecked.
TEST(StructureCheck, RealFilesFromTheirOwnToolsPass) {
  run_cases({
      {"zip", document("plain.zip"), "zip", I, I},
      {"zip with data descriptors", document("streamed.zip"), "zip", I, I},
      {"zip from a pipe", document("piped.zip"), "zip", I, I},
      {"docx", document("document.docx"), "docx", I, I},
      {"xlsx", document("sheet.xlsx"), "xlsx", I, I},
      {"pptx", document("slides.pptx"), "pptx", I, I},
      {"odt", document("text.odt"), "odt", I, I},
      {"ods", document("sheet.ods"), "ods", I, I},
      {"odp", document("slides.odp"), "odp", I, I},
      {"epub", document("book.epub"), "epub", I, I},
      {"jar", document("program.jar"), "jar", I, I},
      {"signed apk", document("app.apk"), "apk", I, I},
      {"pages", document("writing.pages"), "pages", I, I},
      {"numbers", document("table.numbers"), "numbers", I, I},
      {"key", document("show.key"), "key", I, I},
      // The archiver packs its header, which is left undecided.
      {"7z", document("archive.7z"), "7z", kNone, U},
      {"doc", document("letter.doc"), "doc", kNone, U},
      {"xls", document("budget.xls"), "xls", kNone, U},
      {"ppt", document("talk.ppt"), "ppt", kNone, U},
      {"msg", document("mail.msg"), "msg", kNone, U},
      {"msi", document("setup.msi"), "msi", kNone, U},
      {"rar 4", document("old.rar"), "rar", kNone, U},
      {"rar 5", document("new.rar"), "rar", kNone, U},
      {"sqlite", document("records.sqlite"), "sqlite", kNone, U},
      {"cab", document("compressed.cab"), "cab", kNone, U},
      {"pdf", document("page.pdf"), "pdf", kNone, U},
      {"pdf with an update", document("updated.pdf"), "pdf", kNone, U},
      {"flac", audio("audio.flac"), "flac", I, I},
      {"flac behind an ID3v2 tag", audio("tagged.flac"), "flac", I, I},
      {"vorbis", audio("audio.ogg"), "ogg", I, I},
      {"opus", audio("audio.opus"), "opus", I, I},
      {"flac in ogg", audio("flac.ogg"), "oga", I, I},
      {"mp3 starting with a frame", audio("plain.mp3"), "mp3", kNone, U},
      {"mp3 starting with ID3", audio("tagged.mp3"), "mp3", kNone, U},
      {"mp2", audio("audio.mp2"), "mp2", kNone, U},
      {"aac", audio("audio.aac"), "aac", kNone, U},
      {"wav", riff("stereo.wav"), "wav", kNone, U},
      {"avi", riff("movie.avi"), "avi", kNone, U},
      {"aif", riff("tone.aif"), "aif", kNone, U},
      {"mid", riff("several.mid"), "mid", kNone, U},
      {"mkv", container("movie.mkv"), "mkv", kNone, U},
      {"webm", container("vp9.webm"), "webm", kNone, U},
      {"wmv", container("movie.wmv"), "wmv", kNone, U},
      {"flv", stream("movie.flv"), "flv", kNone, U},
      {"ts", stream("movie.ts"), "ts", kNone, U},
      {"m2ts", stream("movie.m2ts"), "mts", kNone, U},
      {"mpg", stream("movie.mpg"), "mpg", kNone, U},
      {"vob", stream("movie.vob"), "vob", kNone, U},
  });
}

TEST(StructureCheck, ZipFamily) {
  using zip_test::Member;
  const Bytes docx = document("document.docx");
  const Bytes key = document("show.key");
  // One deflated member of pseudo-random bytes and one stored member, so the CRC check runs over
  // both an inflated and a copied member.
  const Bytes zip = zip_test::write_zip(
      {zip_test::deflated("a.bin", noise(3000, 1)), zip_test::stored("b.txt", "a stored member")});
  Member wrong_crc = zip_test::stored("c.txt", "a stored member whose CRC is wrong");
  // Set after the member is built, so the written CRC no longer matches the member's data.
  wrong_crc.crc = 0x12345678;
  Member bzip2 = zip_test::stored("d.bin", "not deflate");
  bzip2.method = 12;
  // The central-directory row flips the byte after the first "PK\x01\x02" offset, the K of that
  // signature, so the directory no longer parses; a key holding a compound file and three bytes
  // named pages both get no verdict from the check, yet are damaged once verified.
  run_cases({
      {"written whole", zip, "zip", I, I},
      {"truncated", truncated(docx), "docx", D, D},
      {"a zeroed sector in the middle", zeroed_sector(zip), "zip", D, D},
      {"a broken central directory", flipped(docx, first_of(docx, "PK\x01\x02") + 1), "docx", D, D},
      {"a stored member with a wrong CRC", zip_test::write_zip({wrong_crc}), "zip", D, D},
      // Nothing here can inflate it, so only the signature speaks for it.
      {"a member of another method", zip_test::write_zip({bzip2}), "zip", kNone, U},
      {"key truncated", truncated(key), "key", D, D},
      {"key that is no zip", document("letter.doc"), "key", kNone, D},
      {"pages of three bytes", Bytes{'P', 'K', 3}, "pages", kNone, D},
  });
}

TEST(StructureCheck, SevenZip) {
  using seven_zip_test::Digests;
  using seven_zip_test::SevenZipShape;
  SevenZipShape two_streams;
  two_streams.packs = {noise(300, 2), noise(700, 3)};
  const Bytes whole = seven_zip_test::seven_zip(two_streams);
  // The next header is the archive's last part, so its start is the whole size minus its length;
  // flipping header + 4 corrupts a byte inside it.
  const std::size_t header = whole.size() - seven_zip_test::next_header(two_streams).size();

  // Each variant copies two_streams and changes one property, so every row differs from the whole
  // archive in only one respect.
  SevenZipShape encoded = two_streams;
  encoded.encoded = true;
  SevenZipShape no_digests = two_streams;
  no_digests.digests = Digests::Missing;
  SevenZipShape some_digests = two_streams;
  some_digests.digests = Digests::SomeUndefined;
  SevenZipShape unclosed = two_streams;
  unclosed.end_marker = false;
  SevenZipShape overlong = two_streams;
  overlong.last_size = 5000;
  // The second-stream row flips offset 682, past the 32-byte signature header and the 300-byte
  // first stream and 350 bytes into the 700-byte second; offset 13 lies inside the signature
  // header.
  run_cases({
      {"two pack streams that match their CRCs", whole, "7z", I, I},
      {"a byte of the second stream flipped", flipped(whole, 32 + 300 + 350), "7z", D, D},
      {"a byte of the next header flipped", flipped(whole, header + 4), "7z", D, D},
      {"an encoded header", seven_zip_test::seven_zip(encoded), "7z", kNone, U},
      {"sizes without digests", seven_zip_test::seven_zip(no_digests), "7z", kNone, U},
      {"digests not all defined", seven_zip_test::seven_zip(some_digests), "7z", kNone, U},
      {"PackInfo without its end", seven_zip_test::seven_zip(unclosed), "7z", D, D},
      {"a stream past the end", seven_zip_test::seven_zip(overlong), "7z", D, D},
      {"cut inside the next header", cut(whole, whole.size() - 3), "7z", D, D},
      {"a real archive truncated", truncated(document("archive.7z")), "7z", D, D},
      {"a broken signature header", flipped(whole, 13), "7z", D, D},
  });
}

// The directory of the sample letter, as its writer lays it out: the root entry, then
// "1Table" and "WordDocument", each of nine 512-byte sectors.
constexpr std::size_t kRootEntry = 1024;
// Directory entries are 128 bytes, so after the root at 1024 and 1Table at 1152, the WordDocument
// entry starts at 1280.
constexpr std::size_t kWordEntry = 1280;
constexpr std::size_t kSizeField = 120;
constexpr std::size_t kStartField = 116;

// Writes v as four little-endian bytes into a copy of b.
Bytes with_le32(Bytes b, std::size_t at, std::uint32_t v) {
  carve_test::put_le(b, at, v, 4);
  return b;
}

// The FAT's value for a sector of the letter: its one FAT sector is the header's first.
std::size_t fat_value_of(const Bytes& cfb, std::uint32_t sector) {
  // The header fills the first 512 bytes, so sector s sits at (s + 1) × 512, and each FAT entry is
  // four bytes; with the FAT in sector 0, the entry for sector 5 is at 512 + 20 = 532.
  return (le32(cfb, 76) + 1) * 512 + 4 * sector;
}

TEST(StructureCheck, CompoundFile) {
  const Bytes doc = document("letter.doc");
  // These assertions pin the layout that the rows below edit: 4608 bytes are WordDocument's nine
  // sectors, and the FAT entry for start + 8, its ninth sector, must hold ENDOFCHAIN.
  ASSERT_EQ(doc.size(), 10752u);
  ASSERT_EQ(le32(doc, kWordEntry + kSizeField), 4608u);
  const std::uint32_t word_start = le32(doc, kWordEntry + kStartField);
  const std::size_t word_last = fat_value_of(doc, word_start + 8);
  ASSERT_EQ(le32(doc, word_last), 0xFFFFFFFEu);
  // Pointing the last FAT entry back at the first sector makes the chain loop, and 0xFFFFFFFF
  // sends it into a free sector; a size of 10000 asks for more than the 4608 bytes the nine-sector
  // chain holds.
  run_cases({
      {"whole", doc, "doc", kNone, U},
      {"truncated", truncated(doc), "doc", D, D},
      {"a stream longer than its chain", with_le32(doc, kWordEntry + kSizeField, 10000), "doc", D,
       D},
      {"a root with a size that starts at ENDOFCHAIN", with_le32(doc, kRootEntry + kSizeField, 64),
       "doc", D, D},
      {"a chain that loops", with_le32(doc, word_last, word_start), "doc", D, D},
      {"a chain into a free sector", with_le32(doc, word_last, 0xFFFFFFFF), "doc", D, D},
      // Stream data has no checksum: a lost sector of it goes unnoticed.
      {"a zeroed sector of stream data", zeroed_sector(doc), "doc", kNone, U},
      {"a compound file named msi", document("talk.ppt"), "msi", kNone, U},
  });
}

TEST(StructureCheck, DocumentsCarvedAgain) {
  const Bytes rar = document("new.rar");
  const Bytes sqlite = document("records.sqlite");
  // The pdf header row flips byte 4, the "-" of "%PDF-"; the rar named cab shows that bytes which
  // do not fit their extension are judged damaged, not unchecked.
  run_cases({
      {"rar truncated", truncated(rar), "rar", D, D},
      {"rar 4 truncated", truncated(document("old.rar")), "rar", D, D},
      {"sqlite truncated", truncated(sqlite), "sqlite", D, D},
      {"cab truncated", truncated(document("stored.cab")), "cab", D, D},
      {"a rar named cab", rar, "cab", D, D},
      {"rtf closed", carve_test::hex("'{\\rtf1 hello}'"), "rtf", kNone, U},
      {"rtf left open", carve_test::hex("'{\\rtf1 {hello}'"), "rtf", D, D},
      {"pdf cut before its end", cut(document("page.pdf"), 600), "pdf", D, D},
      {"pdf without its header", flipped(document("page.pdf"), 4), "pdf", D, D},
  });
}

// A FLAC file of three constant frames with no digest and no sample count.
Bytes small_flac() {
  // The first argument is the sample count the stream declares, here 0; flac_stream(100, 3) in the
  // Flac test declares a count its three frames do not match.
  return carve_test::flac_stream(0, 3);
}

TEST(StructureCheck, Flac) {
  const Bytes flac = audio("audio.flac");
  // "fLaC", the STREAMINFO block's header, then 18 bytes before its digest.
  const std::size_t digest = 4 + 4 + 18;
  const Bytes id3 = carve_test::id3v2(200, 4, carve_test::kId3Footer);
  // A trailing ID3v1 tag is exactly 128 bytes, so 127 bytes, or 128 that are not a tag, leave data
  // the stream cannot account for and mark it damaged.
  run_cases({
      {"cut in a frame", cut(flac, flac.size() - 100), "flac", D, D},
      {"a zeroed sector in the middle", zeroed_sector(flac), "flac", D, D},
      {"a digest that differs", flipped(flac, digest + 3), "flac", D, D},
      {"followed by an ID3v1 tag", followed_by(flac, carve_test::id3v1()), "flac", I, I},
      {"followed by 127 bytes", followed_by(flac, Bytes(127, 0x20)), "flac", D, D},
      {"followed by 128 bytes that are no tag", followed_by(flac, Bytes(128, 0x20)), "flac", D, D},
      {"no digest or count, behind a tag with a footer", followed_by(id3, small_flac()), "flac", I,
       I},
      {"a sample count that differs", carve_test::flac_stream(100, 3), "flac", D, D},
      {"a tag and no stream", followed_by(id3, Bytes(64, 0x11)), "flac", kNone, U},
      {"not a flac stream", Bytes(64, 0x11), "flac", kNone, U},
  });
}

TEST(StructureCheck, Ogg) {
  const Bytes ogg = audio("audio.ogg");
  // Cutting at the last page's offset drops that whole page, leaving every page before it intact
  // but no closing page.
  const std::size_t last_page = last_of(ogg, "OggS");
  run_cases({
      {"a bad page CRC", flipped(ogg, ogg.size() / 2), "ogg", D, D},
      {"a zeroed sector in the middle", zeroed_sector(ogg), "ogg", D, D},
      {"cut in its last page", cut(ogg, ogg.size() - 10), "ogg", D, D},
      {"a stream never closed", cut(ogg, last_page), "ogg", D, D},
      {"followed by more bytes", followed_by(ogg, noise(100, 4)), "ogg", D, D},
      {"not an ogg stream", riff("stereo.wav"), "ogg", kNone, U},
  });
}

TEST(StructureCheck, MediaCarvedAgain) {
  const Bytes wav = riff("stereo.wav");
  const Bytes tagged = audio("tagged.mp3");
  // An ID3v2 size is four 7-bit groups after a 10-byte header: bytes 00 00 02 01 give 2 × 128 + 1
  // = 257 and a tag ending at 267; the rows then keep 200 bytes past it.
  const std::size_t tag_end = 10 + (tagged[6] << 21 | tagged[7] << 14 | tagged[8] << 7 | tagged[9]);
  const Bytes mkv = container("movie.mkv");
  // Bytes of another kind give no verdict, while a walk that starts and then breaks, as inside a
  // first AAC frame or FLV tag, is judged damage.
  run_cases({
      {"wav not starting with RIFF", audio("plain.mp3"), "wav", kNone, U},
      {"wav whose RIFF walk finds no whole file", truncated(wav), "wav", D, D},
      {"mp3 whose tag leads to no stream", cut(tagged, tag_end + 200), "mp3", D, D},
      {"mp1 whose tag leads to no stream", cut(tagged, tag_end + 200), "mp1", D, D},
      {"mp3 of another kind", riff("stereo.wav"), "mp3", kNone, U},
      {"aac that is MPEG audio", audio("plain.mp3"), "aac", kNone, U},
      // The walks judge what lies before the cut: whole frames and tags hold together.
      {"aac truncated", truncated(audio("audio.aac")), "aac", kNone, U},
      {"flv truncated", truncated(stream("movie.flv")), "flv", kNone, U},
      {"aac cut inside its first frame", cut(audio("audio.aac"), 20), "aac", D, D},
      {"flv cut inside its first tag", cut(stream("movie.flv"), 40), "flv", D, D},
      {"mkv with a cut EBML element", truncated(mkv), "mkv", D, D},
      {"aif truncated", truncated(riff("tone.aif")), "aif", D, D},
  });
}

// An extension whose row asks for a structure check and finds none would leave its damaged
// files unchecked, while the same damage marks its siblings damaged.
TEST(StructureCheck, EveryExtensionMarkedForACheckHasOne) {
  // Every extension of every format is checked both ways: a Check proof needs a structure check,
  // and any other proof must have none.
  for (const Format& format : formats()) {
    for (const ExtFacts& facts : format.exts) {
      EXPECT_EQ(has_structure_check(facts.ext), facts.proof == StructureProof::Check) << facts.ext;
    }
  }
}

// A file that cannot be read whole cannot be recovered whole: damaged, whatever its signature.
TEST(StructureCheck, UnreadableFilesAreDamaged) {
  const Bytes docx = document("document.docx");
  VecSource source(docx);
  // The file claims 512 bytes more than the source holds, so reading it whole fails, and both
  // calls answer D despite the intact contents; the txt call shows that an extension without a
  // check still gives no verdict.
  FoundFile file = file_of(docx.size() + 512, "docx");
  EXPECT_EQ(structure_check(source, file, "docx"), D);
  EXPECT_EQ(verify_found_file(source, file), D);
  EXPECT_EQ(structure_check(source, file_of(docx.size(), "txt"), "txt"), kNone);
}

}  // namespace
}  // namespace tsn
