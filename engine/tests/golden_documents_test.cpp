// Real documents and archives, as their own programs write them, planted in noise: the deep
// pass finds each once, with its exact length, extension and kind.
#include <filesystem>
#include <iterator>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "engine/tests/golden_fixtures.h"

namespace tsn {
namespace {

namespace fs = std::filesystem;

constexpr FileKind D = FileKind::Document;
constexpr FileKind R = FileKind::Archive;

using carve_test::Image;
using carve_test::Sample;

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

const fs::path& samples_dir() {
  static const fs::path dir = carve_test::made_samples("document_samples.sh", "document-samples");
  return dir;
}

TEST(GoldenDocuments, RealFilesInNoise) {
  carve_test::expect_found_in_noise({std::begin(kSamples), std::end(kSamples)}, samples_dir(),
                                    kAcrossChunk);
}

// About 20 MB each of deflate output, which looks like random data and so, every few thousand
// sectors, like the start of an audio frame: neither file may end at one.
TEST(GoldenDocuments, LargeCompressedFilesFoundWhole) {
  const std::vector<Sample> samples = {{"large.pdf", "pdf", D}, {"large.zip", "zip", R}};
  std::vector<Bytes> files;
  for (const Sample& s : samples) {
    files.push_back(carve_test::read_file(samples_dir() / s.file));
    ASSERT_GT(files.back().size(), 16u << 20) << s.file;
  }
  const Image image = carve_test::plant(files, {512 * 1024 + 512, 0}, 1u << 20);
  carve_test::expect_found(samples, image, carve_test::deep_scan(image.bytes));
}

}  // namespace
}  // namespace tsn
