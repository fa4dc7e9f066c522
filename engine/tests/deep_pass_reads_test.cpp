// What the deep pass reads of a card: a file that lies inside the chunk it starts in costs no
// read beyond the chunk's own, and nothing of a chunk whose read failed is searched.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "engine/scan.h"
#include "engine/source.h"
#include "engine/tests/carve_fixtures.h"
#include "engine/tests/scan_fixtures.h"

namespace tsn::carve_test {
namespace {

constexpr std::uint64_t kMiB = 1 << 20;
constexpr std::uint64_t kChunk = kDeepChunk;

// Counts the bytes read, and from which event on they count.
class TallySource final : public Source {
 public:
  explicit TallySource(Bytes bytes) : inner_(std::move(bytes)) {}
  std::uint64_t size() const override { return inner_.size(); }
  Result<std::size_t> read_at(std::uint64_t offset, std::span<std::uint8_t> buf) const override {
    auto n = inner_.read_at(offset, buf);
    if (n) bytes_read += n.value();
    return n;
  }

  mutable std::uint64_t bytes_read = 0;

 private:
  VecSource inner_;
};

// A JPEG whose entropy-coded data is `size` bytes of noise, stuffed as an encoder stuffs it.
Bytes noise_jpeg(std::size_t size) {
  Bytes j = hex("FF D8 FF E0 00 04 00 00 FF DA 00 08 00 00 00 00 00 00");
  for (std::uint8_t b : noise(size, 31)) {
    j.push_back(b);
    if (b == 0xFF) j.push_back(0x00);
  }
  append(j, hex("FF D9"));
  return j;
}

Bytes png_chunk(std::string_view type, const Bytes& data) {
  Bytes c = be32(static_cast<std::uint32_t>(data.size()));
  append(c, type.data(), type.size());
  append(c, data);
  append(c, be32(0));
  return c;
}

// A PNG whose pixels come in IDAT chunks of 64 KiB, as common writers split them.
Bytes noise_png(std::size_t size) {
  Bytes p = hex("89 'PNG' 0D 0A 1A 0A");
  append(p, png_chunk("IHDR", hex("00 00 04 00 00 00 03 00 08 02 00 00 00")));
  const Bytes pixels = noise(size, 32);
  for (std::size_t at = 0; at < size; at += 65536) {
    const auto part = std::span(pixels).subspan(at, std::min<std::size_t>(65536, size - at));
    append(p, png_chunk("IDAT", Bytes(part.begin(), part.end())));
  }
  append(p, png_chunk("IEND", {}));
  return p;
}

// Each file, several times a window long, is carved whole while the pass reads each byte of
// the card once: the walk finds all of it in the chunk already read.
TEST(DeepPassReads, AFileInsideItsChunkIsNotReadAgain) {
  struct Case {
    const char* name;
    Bytes file;
    std::string_view ext;
  };
  const Case cases[] = {
      {"photo", noise_jpeg(3 * kMiB), "jpg"},
      {"picture", noise_png(3 * kMiB), "png"},
      {"film", camera_mp4(5 * kMiB), "mp4"},
  };
  for (const Case& c : cases) {
    Bytes card(2 * kChunk, 0);
    std::copy(c.file.begin(), c.file.end(), card.begin() + kMiB);
    auto source = std::make_shared<TallySource>(card);
    std::optional<std::uint64_t> before_pass;
    Recorder rec;
    rec.on_event = [&](const ScanEvent& e) {
      const auto* started = std::get_if<scan_event::PhaseStarted>(&e);
      if (started != nullptr && started->deep) before_pass = source->bytes_read;
    };
    ScanPlan plan;
    plan.quick = false;
    ScanFlag stop{false};
    ScanFlag pause{false};
    const Status st = scan_source(source, plan, stop, pause, rec.sink());
    ASSERT_TRUE(st.ok()) << c.name;
    ASSERT_EQ(rec.found().size(), 1u) << c.name;
    EXPECT_EQ(rec.found()[0].ext, c.ext) << c.name;
    EXPECT_EQ(rec.found()[0].extents, (std::vector<Extent>{{kMiB, c.file.size()}})) << c.name;
    ASSERT_TRUE(before_pass.has_value()) << c.name;
    EXPECT_EQ(source->bytes_read - *before_pass, card.size()) << c.name;
  }
}

// A chunk with a sector that does not read is searched all the same, but for that sector: the
// photo before it in the chunk is found, and stale bytes of the chunk before it in the buffer,
// where the sector did not read, are not taken for a photo.
TEST(DeepPassReads, OnlyTheSectorsThatDoNotReadAreSteppedOver) {
  Bytes card(3 * kChunk, 0);
  const Bytes photo = noise_jpeg(4096);
  std::copy(photo.begin(), photo.end(), card.begin() + kChunk);
  // A photo in the first chunk lies where the second chunk's unreadable sector does.
  const std::uint64_t stale = kChunk / 2;
  std::copy(photo.begin(), photo.end(), card.begin() + stale);
  for (const bool fails : {false, true}) {
    auto source = std::make_shared<ScriptedSource>(card);
    if (fails) source->fail_range(kChunk + stale, kChunk + stale + 512);
    ScanPlan plan;
    plan.quick = false;
    ScanFlag stop{false};
    ScanFlag pause{false};
    Recorder rec;
    const Status st = scan_source(source, plan, stop, pause, rec.sink());
    ASSERT_TRUE(st.ok()) << st.error().text();
    EXPECT_EQ(grammar_error(rec.events), "");
    EXPECT_EQ(rec.progress(), (std::vector<std::uint64_t>{kChunk, 2 * kChunk, 3 * kChunk}));
    std::vector<Extent> found;
    for (const FoundFile& f : rec.found()) found.push_back(f.extents.at(0));
    EXPECT_EQ(found, (std::vector<Extent>{{stale, photo.size()}, {kChunk, photo.size()}}))
        << (fails ? "failing" : "whole");
  }
}

}  // namespace
}  // namespace tsn::carve_test
