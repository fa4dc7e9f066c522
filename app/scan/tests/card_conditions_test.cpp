// A card holding whole and damaged documents, archives and audio, scanned and recovered: the
// condition checker settles each by its structure, and recovery sets the damaged ones apart.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <set>

#include "app/scan/internal/runner.h"
#include "app/scan/recovery.h"
#include "app/scan/scan_commands.h"
#include "app/scan/tests/test_support.h"
#include "engine/tests/seven_zip_writer.h"

namespace tsn {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::RecordingEmitter;
using testing::TempDir;

// Plants whole and damaged files in one folder of a copy of the test card, scans the card, and
// checks each file's stored condition and the verdicts sent to the interface, then recovers them
// all. The suite's setup builds the card once: it copies the card, makes the samples, creates the
// folder with mmd, and writes each file locally before copying it in with mcopy. Each test gets
// its own data, cache and work directories and a fresh event recorder. Recovery must put each
// damaged file under the kNeedsChecking folder and every other file in its own folder.
constexpr const char* kFolder = "Checks";

// What the scan must conclude of each file placed on the card, by name.
struct Planted {
  std::string name;
  Bytes bytes;
  Condition want;
};

// If the file cannot be opened, the stream yields no characters and the result is empty, so a
// comparison against expected bytes fails instead of throwing.
Bytes read_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

void write_bytes(const fs::path& path, const Bytes& bytes) {
  // trunc makes a rewrite of the same path replace its old contents.
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
}

// The samples a fixture script makes, in the build tree where the engine's tests find them too.
fs::path samples(const std::string& script, const std::string& folder) {
  // A failing script is only an EXPECT failure, so the directory is still returned and the missing
  // samples show up later as empty reads.
  const fs::path dir = fs::path(TSN_BINARY_DIR) / "fixtures" / folder;
  EXPECT_TRUE(testing::run_command(
      {(testing::source_dir() / "tools/fixtures" / script).string(), dir.string()}))
      << script;
  return dir;
}

// Keeps the first n bytes when n is under the size, e.g. 6144 for cut.doc, so the file ends
// partway through its structure.
Bytes first_bytes(Bytes b, std::size_t n) {
  b.resize(n);
  return b;
}

Bytes with_byte_flipped(Bytes b, std::size_t at) {
  // at() throws if the offset is past the end; xor with 0xFF inverts all eight bits of that byte.
  b.at(at) ^= 0xFF;
  return b;
}

std::vector<Planted> planted_files() {
  const fs::path docs = samples("document_samples.sh", "document-samples");
  const fs::path audio = samples("audio_samples.sh", "audio-samples");
  const fs::path riff = samples("riff_samples.sh", "riff-samples");

  const Bytes docx = read_bytes(docs / "document.docx");
  const std::string_view central = "PK\x01\x02";
  const auto directory = std::search(docx.begin(), docx.end(), central.begin(), central.end());
  seven_zip_test::SevenZipShape shape;
  shape.packs = {Bytes(400, 0x37), Bytes(900, 0x5C)};
  // With the 7z format's 32-byte start header, offset 32 + 400 + 10 = 442 falls ten bytes into the
  // second, 900-byte pack.
  const Bytes seven = seven_zip_test::seven_zip(shape);
  const Bytes doc = read_bytes(docs / "letter.doc");
  const Bytes sqlite = read_bytes(docs / "records.sqlite");
  const Bytes pdf = read_bytes(docs / "page.pdf");
  const Bytes flac = read_bytes(audio / "audio.flac");
  const Bytes ogg = read_bytes(audio / "audio.ogg");
  const Bytes wav = read_bytes(riff / "stereo.wav");

  const Condition intact = Condition::Intact, damaged = Condition::Damaged,
                  unchecked = Condition::Unchecked;
  return {
      {"whole.docx", docx, intact},
      {"broken directory.docx", with_byte_flipped(docx, directory - docx.begin() + 2), damaged},
      {"whole.7z", seven, intact},
      {"broken stream.7z", with_byte_flipped(seven, 32 + 400 + 10), damaged},
      // Compound files, databases, PDFs and RIFF files can only be caught broken.
      {"whole.doc", doc, unchecked},
      {"cut.doc", first_bytes(doc, 6144), damaged},
      {"whole.sqlite", sqlite, unchecked},
      {"cut.sqlite", first_bytes(sqlite, sqlite.size() / 2), damaged},
      {"whole.pdf", pdf, unchecked},
      {"cut.pdf", first_bytes(pdf, pdf.size() / 2), damaged},
      {"whole.flac", flac, intact},
      {"cut.flac", first_bytes(flac, flac.size() - 1000), damaged},
      {"whole.ogg", ogg, intact},
      {"bad checksum.ogg", with_byte_flipped(ogg, ogg.size() / 2), damaged},
      {"whole.wav", wav, unchecked},
      {"cut.wav", first_bytes(wav, wav.size() / 2), damaged},
  };
}

class CardConditions : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    fixtures_ = new TempDir;
    ASSERT_TRUE(testing::copy_of_card(card().string()));
    planted_ = new std::vector<Planted>(planted_files());
    // The folder must exist on the card before mcopy can place files under ::Checks.
    ASSERT_TRUE(testing::run_command({"mmd", "-i", card().string(), std::string("::") + kFolder}));
    for (const Planted& p : *planted_) {
      const fs::path local = fixtures_->path() / p.name;
      // Each file is written to the fixtures directory first, because mcopy copies from a local
      // path.
      write_bytes(local, p.bytes);
      ASSERT_TRUE(testing::run_command({"mcopy", "-i", card().string(), local.string(),
                                        std::string("::") + kFolder + "/" + p.name}))
          << p.name;
    }
  }
  static void TearDownTestSuite() {
    delete planted_;
    // Pointers are nulled so nothing later can reach the freed objects.
    planted_ = nullptr;
    delete fixtures_;
    fixtures_ = nullptr;
  }

  void SetUp() override {
    // The recorder is wired into app with this test's own data and cache directories.
    events = testing::record_events(app, data, cache);
    app.image_tool = {TSN_IMGTOOL_PATH, testing::kHangLimit};
  }

  static fs::path card() { return fixtures_->path() / "card.img"; }

  // The conditions the checker sent, by file id.
  std::map<std::uint64_t, std::string> checked_events() const {
    std::map<std::uint64_t, std::string> out;
    for (const auto& e : events->events()) {
      if (e.name != "scan-checked") continue;
      const auto checked = e.json();
      for (const auto& update : checked["updates"]) {
        // Each update is [id, condition]; a later batch for the same id overwrites an earlier one,
        // so the map holds the last verdict sent.
        out[update[0].get<std::uint64_t>()] = update[1].get<std::string>();
      }
    }
    return out;
  }

  static TempDir* fixtures_;
  static std::vector<Planted>* planted_;
  TempDir data, cache, work;
  std::shared_ptr<RecordingEmitter> events;
  AppHandle app;
  AppState state;
};

TempDir* CardConditions::fixtures_ = nullptr;
std::vector<Planted>* CardConditions::planted_ = nullptr;

TEST_F(CardConditions, ScanJudgesEachFileAndRecoverySetsTheDamagedApart) {
  // An image target needs only its path, so bsd and name stay empty.
  const std::uint32_t id = start_scan(state, app, {ScanTarget::Type::Image, "", "", card()});
  ASSERT_TRUE(events->wait_for_final());
  const auto scan = find_scan(state, id).value();

  std::map<std::string, FoundFile> found;
  for (const FoundFile& f : scan->files_snapshot()) {
    // Only quick-scan finds in the Checks folder are kept, which leaves out deep-scan copies of
    // the same bytes found elsewhere on the card.
    if (f.found_by == FoundBy::QuickScan && f.folder.names() == std::vector<std::string>{kFolder}) {
      found[f.name] = f;
    }
  }
  const auto sent = checked_events();
  std::vector<std::uint64_t> ids;
  for (const Planted& p : *planted_) {
    ASSERT_TRUE(found.count(p.name)) << p.name;
    const FoundFile& f = found.at(p.name);
    EXPECT_EQ(f.size, p.bytes.size()) << p.name;
    EXPECT_EQ(f.condition, p.want) << p.name;
    // The interface hears of every verdict; an unchecked file stays as it was listed.
    if (p.want == Condition::Unchecked) {
      EXPECT_FALSE(sent.count(f.id)) << p.name;
    } else {
      ASSERT_TRUE(sent.count(f.id)) << p.name;
      EXPECT_EQ(sent.at(f.id), p.want == Condition::Intact ? "intact" : "damaged") << p.name;
    }
    ids.push_back(f.id);
  }

  const fs::path dest = work.path() / "Recovered";
  auto result =
      recover_files(state, app, nullptr, id, ids, dest.string(), default_recovery_hooks());
  ASSERT_TRUE(result) << result.error();
  // Every planted file counts as recovered, damaged ones included.
  EXPECT_EQ(result.value().recovered, planted_->size());
  for (const Planted& p : *planted_) {
    const fs::path in_place = dest / kFolder / p.name;
    // A damaged file keeps its folder path, placed under kNeedsChecking.
    const fs::path apart = dest / std::string(kNeedsChecking) / kFolder / p.name;
    const fs::path expected = p.want == Condition::Damaged ? apart : in_place;
    EXPECT_EQ(read_bytes(expected), p.bytes) << expected;
    // The file must exist in only one of the two places.
    EXPECT_FALSE(fs::exists(p.want == Condition::Damaged ? in_place : apart)) << p.name;
  }
}

}  // namespace
}  // namespace tsn
