// Real documents and archives, as their own programs write them, planted in noise: the deep
// pass finds each once, with its exact length, extension and kind.
#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/bytes.h"
#include "engine/scan.h"
#include "engine/tests/carve_fixtures.h"
#include "engine/tests/scan_fixtures.h"

namespace tsn {
namespace {

namespace fs = std::filesystem;

constexpr FileKind D = FileKind::Document;
constexpr FileKind R = FileKind::Archive;

struct Sample {
  const char* file;
  const char* ext;
  FileKind kind;
};

// In the order they are planted. What each shows beyond its kind:
const Sample kSamples[] = {
    {"page.pdf", "pdf", D},
    // Every object but the xref in compressed object streams.
    {"objstm.pdf", "pdf", D},
    // A second revision after the first "%%EOF": the file ends at the second.
    {"updated.pdf", "pdf", D},
    {"plain.zip", "zip", R},
    // Written to a pipe: sizes only in data descriptors after each member's data.
    {"streamed.zip", "zip", R},
    // The same from standard input: ZIP64 fields and a 24-byte descriptor.
    {"piped.zip", "zip", R},
    {"document.docx", "docx", D},
    {"sheet.xlsx", "xlsx", D},
    {"slides.pptx", "pptx", D},
    // A stored first member "mimetype" names the kind.
    {"text.odt", "odt", D},
    {"sheet.ods", "ods", D},
    {"slides.odp", "odp", D},
    {"book.epub", "epub", D},
    {"program.jar", "jar", R},
    // A v2 signing block between the last member's data and the central directory.
    {"app.apk", "apk", R},
    {"writing.pages", "pages", D},
    {"table.numbers", "numbers", D},
    {"show.key", "key", D},
    {"archive.7z", "7z", R},
    // Lies across the first chunk boundary.
    {"records.sqlite", "sqlite", D},
    {"old.rar", "rar", R},
    {"new.rar", "rar", R},
    {"compressed.cab", "cab", R},
    {"stored.cab", "cab", R},
    {"letter.doc", "doc", D},
    {"budget.xls", "xls", D},
    {"talk.ppt", "ppt", D},
    {"mail.msg", "msg", D},
    {"setup.msi", "msi", R},
};
constexpr std::string_view kAcrossChunk = "records.sqlite";

Bytes read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

const fs::path& samples_dir() {
  static const fs::path dir = [] {
    fs::path d = fs::path(TSN_BINARY_DIR) / "fixtures" / "document-samples";
    const std::string make =
        std::string(TSN_SOURCE_DIR) + "/tools/fixtures/document_samples.sh '" + d.string() + "'";
    EXPECT_EQ(std::system(make.c_str()), 0) << make;
    return d;
  }();
  return dir;
}

std::uint64_t sector_after(std::uint64_t end) {
  return (end + 511) / 512 * 512;
}

struct Planted {
  std::uint64_t offset = 0;
  std::uint64_t size = 0;
};

struct Image {
  Bytes bytes;
  std::vector<Planted> planted;
};

// Plants each file on a sector boundary after the one before, or at the offset wanted for it
// when that lies further on, with a few sectors of noise between and `tail` bytes after the
// last. Noise everywhere else but the first sector, so no partition table is seen by chance.
Image plant(const std::vector<Bytes>& files, const std::vector<std::uint64_t>& wanted,
            std::uint64_t tail) {
  Image image;
  std::uint64_t next = 64 * 1024;
  for (std::size_t i = 0; i < files.size(); ++i) {
    const std::uint64_t at = std::max(next, wanted[i]);
    image.planted.push_back({at, files[i].size()});
    next = sector_after(at + files[i].size()) + 3 * 512;
  }
  image.bytes = carve_test::noise(next + tail, 11);
  std::fill(image.bytes.begin(), image.bytes.begin() + 512, 0);
  for (std::size_t i = 0; i < files.size(); ++i) {
    std::copy(files[i].begin(), files[i].end(), image.bytes.begin() + image.planted[i].offset);
  }
  return image;
}

std::vector<FoundFile> deep_scan(Bytes bytes) {
  carve_test::Recorder rec;
  ScanFlag stop{false};
  ScanFlag pause{false};
  ScanPlan plan;
  plan.quick = false;
  const Status status =
      scan_source(std::make_shared<VecSource>(std::move(bytes)), plan, stop, pause, rec.sink());
  EXPECT_TRUE(status.ok());
  EXPECT_EQ(carve_test::grammar_error(rec.events), "");
  return rec.found();
}

// Each sample found exactly once where it was planted, whole, named as the kind it is; and
// nothing else found.
void expect_found(const std::vector<Sample>& samples, const Image& image,
                  const std::vector<FoundFile>& found) {
  for (std::size_t i = 0; i < samples.size(); ++i) {
    const Sample& s = samples[i];
    const Planted& p = image.planted[i];
    std::vector<std::size_t> at;
    for (std::size_t k = 0; k < found.size(); ++k) {
      if (!found[k].extents.empty() && found[k].extents.front().offset == p.offset) at.push_back(k);
    }
    ASSERT_LE(at.size(), 1u) << s.file;
    if (at.empty()) {
      ADD_FAILURE() << s.file << " was not found";
      continue;
    }
    const FoundFile& f = found[at.front()];
    EXPECT_EQ(f.extents, (std::vector<Extent>{{p.offset, p.size}})) << s.file;
    EXPECT_EQ(f.ext, s.ext) << s.file;
    EXPECT_EQ(f.kind, s.kind) << s.file;
    EXPECT_EQ(f.kind, category_for_ext(s.ext)) << s.file;
    EXPECT_EQ(f.name, carved_name(at.front() + 1, s.ext)) << s.file;
  }
  EXPECT_EQ(found.size(), samples.size());
}

TEST(GoldenDocuments, RealFilesInNoise) {
  const std::vector<Sample> samples(std::begin(kSamples), std::end(kSamples));
  std::vector<Bytes> files;
  std::vector<std::uint64_t> wanted;
  for (const Sample& s : samples) {
    files.push_back(read_file(samples_dir() / s.file));
    ASSERT_FALSE(files.back().empty()) << s.file;
    wanted.push_back(s.file == kAcrossChunk ? kDeepChunk - 8192 : 0);
  }
  const Image image = plant(files, wanted, 64 * 1024);
  for (std::size_t i = 0; i < samples.size(); ++i) {
    if (samples[i].file != kAcrossChunk) continue;
    ASSERT_LT(image.planted[i].offset, kDeepChunk);
    ASSERT_GT(image.planted[i].offset + image.planted[i].size, kDeepChunk);
  }
  expect_found(samples, image, deep_scan(image.bytes));
}

// About 20 MB each of deflate output, which looks like random data and so, every few thousand
// sectors, like the start of an audio frame: neither file may end at one.
TEST(GoldenDocuments, LargeCompressedFilesFoundWhole) {
  const std::vector<Sample> samples = {{"large.pdf", "pdf", D}, {"large.zip", "zip", R}};
  std::vector<Bytes> files;
  for (const Sample& s : samples) {
    files.push_back(read_file(samples_dir() / s.file));
    ASSERT_GT(files.back().size(), 16u << 20) << s.file;
  }
  const Image image = plant(files, {512 * 1024 + 512, 0}, 1u << 20);
  expect_found(samples, image, deep_scan(image.bytes));
}

}  // namespace
}  // namespace tsn
