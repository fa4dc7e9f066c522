/*
 * Drives preview() and run_condition_checks over scans whose sources are built in memory from
 * sample photos, JPEGs encoded on the spot, or a worn card with unreadable sectors. PreviewRig
 * lays each file at the next 512-byte boundary of one buffer and records it in the scan with a
 * matching extent. It hands the buffer to the scan as a VecSource only when open() is called, so
 * tests can probe the state before any source exists. The tests cover error texts, clamping of
 * requested widths, how each preview settles and stores a file's condition, and how the checker
 * batches its verdicts into one scan-checked event.
 */
#include "app/scan/previews.h"

#include <sodium.h>

#include <gtest/gtest.h>

#include "app/scan/checker.h"
#include "app/scan/tests/test_support.h"
#include "app/scan/tests/worn_card.h"
#include "imaging/jpeg_encode.h"

namespace tsn {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::read_text;
using testing::RecordingEmitter;
using testing::TempDir;

// A scan whose source holds the sample photos one after another, each a found file.
class PreviewRig : public testing::ImageToolSamples {
 protected:
  // The clock must be wired into app.now before the Scan is built, because its constructor is
  // given app.now(). The scan gets id 1 and is registered in state so preview can find it.
  void SetUp() override {
    events = testing::record_events(app, data, cache);
    app.now = clock.fn();
    app.image_tool = {TSN_IMGTOOL_PATH, testing::kHangLimit};
    scan = std::make_shared<Scan>(1, "card", std::nullopt, app.now());
    state.scans.emplace(1, scan);
  }

  // Adds a sample as found file `id`; the source is built by open().
  void add(std::uint64_t id, const std::string& sample, const std::string& ext,
           Condition condition = Condition::Unchecked) {
    const std::string text = read_text(this->sample(sample));
    add_bytes(id, Bytes(text.begin(), text.end()), ext, condition);
  }
  void add_bytes(std::uint64_t id, const Bytes& text, const std::string& ext,
                 Condition condition = Condition::Unchecked) {
    FoundFile f;
    f.id = id;
    f.name = "Recovered " + std::to_string(id) + "." + ext;
    f.ext = ext;
    f.kind = FileKind::Photo;
    f.size = text.size();
    // The extent starts at the buffer's current size, taken before the bytes are appended, so it
    // points at the file's first byte.
    f.extents = {{bytes.size(), text.size()}};
    f.condition = condition;
    f.found_by = FoundBy::DeepScan;
    bytes.insert(bytes.end(), text.begin(), text.end());
    // Padding to a multiple of 512 puts the next file on a sector boundary; after a 1000-byte
    // file, the buffer grows to 1024.
    bytes.resize((bytes.size() + 511) / 512 * 512);
    scan->store_found(f);
  }
  // Until this is called the scan has no source, which preview reports as not having started
  // reading.
  SharedSource open() {
    source = std::make_shared<VecSource>(bytes);
    scan->set_source(source);
    return source;
  }

  TempDir data, cache;
  testing::ManualClock clock;
  std::shared_ptr<RecordingEmitter> events;
  AppHandle app;
  AppState state;
  std::shared_ptr<Scan> scan;
  Bytes bytes;
  SharedSource source;
};

// The width in a JPEG's frame header.
std::uint32_t jpeg_width(const std::string& data_url) {
  const std::string prefix = "data:image/jpeg;base64,";
  const std::string b64 = data_url.substr(prefix.size());
  // Decoded base64 is never longer than its text, so this buffer is large enough, and len then
  // gives the real size.
  std::string raw(b64.size(), '\0');
  std::size_t len = 0;
  sodium_base642bin(reinterpret_cast<unsigned char*>(raw.data()), raw.size(), b64.data(),
                    b64.size(), nullptr, &len, nullptr, sodium_base64_VARIANT_ORIGINAL);
  raw.resize(len);
  // Starting at 2 skips the start-of-image marker, and the bound keeps i+8 inside the data. An
  // 0xFF C0, C1 or C2 marker is followed by two length bytes, one precision byte and two height
  // bytes, so the width is the big-endian pair at i+7 and i+8.
  for (std::size_t i = 2; i + 9 < raw.size(); ++i) {
    const auto m = static_cast<unsigned char>(raw[i + 1]);
    if (static_cast<unsigned char>(raw[i]) == 0xFF && (m == 0xC0 || m == 0xC1 || m == 0xC2)) {
      return (static_cast<unsigned char>(raw[i + 7]) << 8) | static_cast<unsigned char>(raw[i + 8]);
    }
  }
  // 0 means no frame header was found.
  return 0;
}

TEST_F(PreviewRig, FailureTexts) {
  add(1, "photo.heic", "heic");
  // Scan id 2 was never registered, while scan 1 exists but open() has not run yet.
  EXPECT_EQ(preview(state, app, 2, 1, 800).error(), "That scan is no longer open.");
  EXPECT_EQ(preview(state, app, 1, 1, 800).error(), "The scan has not started reading yet.");
  open();
  EXPECT_EQ(preview(state, app, 1, 99, 800).error(), "File not found.");
  // Only this copy loses its cache folder; app itself keeps the real one for the later tests.
  AppHandle no_cache = app;
  no_cache.folders = std::make_shared<testing::FixedFolders>(data.path(), "");
  EXPECT_EQ(preview(state, no_cache, 1, 1, 800).error(), "no cache folder");
}

TEST_F(PreviewRig, ThroughTheImageToolWithSizesClamped) {
  add(1, "photo.heic", "heic");
  open();
  // Requested widths are clamped: 0 yields a 64-wide preview, 80 stays 80 and 5000 is cut to 96.
  // The reply's width and height stay the photo's 96 by 64 each time.
  const std::pair<std::uint32_t, std::uint32_t> sizes[] = {{0, 64}, {80, 80}, {5000, 96}};
  for (auto [max_px, width] : sizes) {
    auto reply = preview(state, app, 1, 1, max_px);
    ASSERT_TRUE(reply.ok()) << reply.error();
    ASSERT_TRUE(reply.value().data_url.has_value());
    EXPECT_EQ(jpeg_width(*reply.value().data_url), width) << max_px;
    EXPECT_EQ(reply.value().width, 96u);
    EXPECT_EQ(reply.value().height, 64u);
    EXPECT_EQ(reply.value().condition, Condition::Intact);
  }
  // A clean decode stores Intact in the scan as well as in the reply.
  EXPECT_EQ(scan->found_file(1)->condition, Condition::Intact);
  const std::string text = dump_compact(preview_reply_json(preview(state, app, 1, 1, 64).value()));
  // The reply's text must begin with the JPEG data URL, and taken and camera are null for this
  // sample.
  EXPECT_EQ(text.rfind(R"({"data_url":"data:image/jpeg;base64,/9j/)", 0), 0u) << text;
  EXPECT_NE(
      text.find(R"(,"width":96,"height":64,"taken":null,"camera":null,"condition":"intact"})"),
      std::string::npos)
      << text;
  // The preview decided; it sends no scan-checked of its own.
  EXPECT_TRUE(events->events().empty());
}

TEST_F(PreviewRig, DamagedStaysDamagedAndCutPhotosBecomeDamaged) {
  // A condition already stored as Damaged is kept even though this photo decodes; the cut sample
  // gives no image and is stored Damaged.
  add(1, "photo.heic", "heic", Condition::Damaged);
  add(2, "cut-photo.heic", "heic");
  open();
  auto stored_damaged = preview(state, app, 1, 1, 200);
  ASSERT_TRUE(stored_damaged.ok());
  EXPECT_EQ(stored_damaged.value().condition, Condition::Damaged);
  EXPECT_EQ(scan->found_file(1)->condition, Condition::Damaged);

  auto cut = preview(state, app, 1, 2, 200);
  ASSERT_TRUE(cut.ok());
  // No data_url means no image was produced, yet the reply still succeeds.
  EXPECT_FALSE(cut.value().data_url.has_value());
  EXPECT_EQ(cut.value().condition, Condition::Damaged);
  EXPECT_EQ(scan->found_file(2)->condition, Condition::Damaged);
}

// A photo cut short is shown as far as it decodes, and the preview still settles it damaged.
TEST_F(PreviewRig, ACutPhotoIsShownAndStoredDamaged) {
  auto canvas = Image::blank(96, 64, PixelLayout::Rgb, SampleDepth::U8);
  ASSERT_TRUE(canvas);
  Image photo = std::move(canvas).value();
  // Red with a grain, so that the scan data, not the tables, fills most of the file.
  for (std::size_t i = 0; i < photo.pixels.size(); i += 3) {
    photo.pixels[i] = 255;
    // The green channel varies with the byte index, so the scan data cannot shrink to almost
    // nothing.
    photo.pixels[i + 1] = static_cast<std::uint8_t>((i * 2654435761u) >> 27);
  }
  auto jpeg = encode_jpeg(photo);
  ASSERT_TRUE(jpeg);
  const Bytes& whole = jpeg.value();
  // Only the first two thirds of the encoded bytes are stored; for a 9000-byte JPEG, that is 6000
  // bytes.
  add_bytes(1, Bytes(whole.begin(), whole.begin() + whole.size() * 2 / 3), "jpg");
  open();
  auto cut = preview(state, app, 1, 1, 200);
  ASSERT_TRUE(cut.ok()) << cut.error();
  ASSERT_TRUE(cut.value().data_url.has_value());
  // Even cut short, the preview is scaled to the requested 200 though the photo is only 96 wide.
  EXPECT_EQ(jpeg_width(*cut.value().data_url), 200u);
  EXPECT_EQ(cut.value().width, 96u);
  EXPECT_EQ(cut.value().height, 64u);
  EXPECT_EQ(cut.value().condition, Condition::Damaged);
  EXPECT_EQ(scan->found_file(1)->condition, Condition::Damaged);
}

// A preview of a file holding a sector that does not read shows nothing and settles the file
// damaged; the files beside it, one of them ending right before a bad sector, preview as they
// would on a sound card.
TEST_F(PreviewRig, OnAWornCardAnUnreadableSectorCostsOnlyItsOwnFilesPreview) {
  using testing::BadSector;
  constexpr Condition kIntact = Condition::Intact, kDamaged = Condition::Damaged;
  struct Row {
    testing::WornFile file;
    bool shown;
    Condition condition;
  };
  struct Case {
    const char* name;
    std::vector<Row> rows;
  };
  const auto sample_bytes = [this](const char* name) {
    const std::string text = read_text(sample(name));
    return Bytes(text.begin(), text.end());
  };
  const Bytes dng = sample_bytes("photo.dng");
  // A bad sector Inside a file costs that file its preview and marks it Damaged. JustPast puts the
  // bad sector right after the file, which must still preview Intact. The film is not shown and
  // stays Unchecked, so the preview settles no condition for it.
  const Case cases[] = {
      {"photos",
       {{{"IMG_0001.JPG", testing::worn_photo(320, 240, 1)}, true, kIntact},
        {{"IMG_0002.JPG", testing::worn_photo(320, 240, 2), BadSector::Inside}, false, kDamaged},
        {{"IMG_0003.JPG", testing::worn_photo(320, 240, 3), BadSector::JustPast}, true, kIntact}}},
      {"documents and a film",
       {{{"report.docx", testing::worn_document(1), BadSector::Inside}, false, kDamaged},
        {{"clip.mp4", carve_test::camera_mp4(200'000), BadSector::JustPast},
         false,
         Condition::Unchecked}}},
      {"photos only the image tool reads",
       {{{"IMG_0004.DNG", dng, BadSector::Inside}, false, kDamaged},
        {{"IMG_0005.DNG", dng, BadSector::JustPast}, true, kIntact},
        {{"IMG_0006.HEIC", sample_bytes("photo.heic"), BadSector::Inside}, false, kDamaged}}},
  };
  std::uint32_t scan_id = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<testing::WornFile> files;
    for (const Row& row : c.rows) files.push_back(row.file);
    const testing::WornCard card = testing::worn_card(files);
    // Each case gets a fresh scan with ids from 2 upward, so the rig's scan 1 is untouched.
    auto worn = std::make_shared<Scan>(++scan_id, "card", std::nullopt, app.now());
    card.load(*worn);
    state.scans.emplace(scan_id, worn);
    for (std::size_t i = 0; i < c.rows.size(); ++i) {
      // card.found lists the files in the order given to worn_card, which matches the rows.
      const FoundFile& f = card.found[i];
      SCOPED_TRACE(f.name);
      auto reply = preview(state, app, scan_id, f.id, 200);
      ASSERT_TRUE(reply.ok()) << reply.error();
      EXPECT_EQ(reply.value().data_url.has_value(), c.rows[i].shown);
      EXPECT_EQ(reply.value().condition, c.rows[i].condition);
      EXPECT_EQ(worn->found_file(f.id)->condition, c.rows[i].condition);
    }
  }
}

TEST_F(PreviewRig, CheckerSendsItsVerdictsOnceAndSkipsDecidedFiles) {
  add(1, "photo.heic", "heic");
  add(2, "photo.heic", "heic", Condition::Intact);  // decided earlier, by a preview
  add(3, "cut-photo.heic", "heic");
  open();
  auto ids = std::make_shared<IdChannel>();
  // Id 2 is already decided and skipped, 99 matches no file, and the second 1 repeats a verdict
  // already sent, so only 1 and 3 reach the event.
  for (std::uint64_t id : {1, 2, 99, 3, 1}) ids->send(id);
  ids->close();
  // The clock never moves: every verdict waits for the one batch at the end.
  run_condition_checks(ids, app, scan, source);
  const auto all = events->events();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].name, "scan-checked");
  // Updates are [id, condition] pairs in the order checked.
  EXPECT_EQ(all[0].payload, R"({"scan_id":1,"updates":[[1,"intact"],[3,"damaged"]]})");
  EXPECT_EQ(scan->found_file(3)->condition, Condition::Damaged);
}

TEST_F(PreviewRig, CheckerAfterAStopChecksNothing) {
  add(1, "photo.heic", "heic");
  open();
  auto ids = std::make_shared<IdChannel>();
  ids->send(1);
  ids->close();
  // With the scan stopped, the queued id gets no check: no event is sent and the file stays
  // Unchecked.
  scan->stopped = true;
  run_condition_checks(ids, app, scan, source);
  EXPECT_TRUE(events->events().empty());
  EXPECT_EQ(scan->found_file(1)->condition, Condition::Unchecked);

  // A closed, empty channel after the stop is lifted also sends nothing, so no event carries an
  // empty update list.
  auto none = std::make_shared<IdChannel>();
  none->close();
  scan->stopped = false;
  run_condition_checks(none, app, scan, source);
  EXPECT_TRUE(events->events().empty());
}

}  // namespace
}  // namespace tsn
