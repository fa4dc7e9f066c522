// A worn card for the scan service's tests: found files laid one after another on a card of
// noise, each from the start of a cluster, and sectors that fail every read touching them with
// EIO, as a worn card's do. Each road's test holds its own table of what it gives for each file.
#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "app/scan/scan.h"
#include "engine/tests/carve_fixtures.h"
#include "engine/tests/zip_fixtures.h"
#include "imaging/jpeg_encode.h"

namespace tsn::testing {

inline constexpr std::uint64_t kWornSector = 512;
inline constexpr std::uint64_t kWornCluster = 32 << 10;

// Where one file stands to the card's unreadable sectors.
enum class BadSector {
  None,
  // The sector half way through the file's own bytes does not read.
  Inside,
  // The file ends on a sector border and the very next sector does not read, so that a read of
  // a single byte past the file fails. Its extent runs on over that sector, as a file's last
  // cluster does past its end.
  JustPast,
};

struct WornFile {
  std::string name;
  Bytes bytes;
  BadSector bad = BadSector::None;
};

// Found file i + 1 is files[i]: unchecked, found by the deep scan, of its name's extension.
struct WornCard {
  std::shared_ptr<carve_test::ScriptedSource> source;
  std::vector<FoundFile> found;
  // The card's bytes of each file, and the stretches of the card that do not read.
  std::vector<Bytes> bytes;
  std::vector<Stretch> bad;

  // Stores the files in the scan and gives it the card to read.
  void load(Scan& scan) const {
    for (const FoundFile& f : found) scan.store_found(f);
    scan.set_source(source);
  }

  // Makes [from, to) of the card fail every read touching it from now on.
  void fail(std::uint64_t from, std::uint64_t to) {
    source->fail_range(from, to);
    bad.push_back({from, to});
  }

  // What a copy of file i holds when each sector of it that does not read is copied as zeros.
  Bytes copied(std::size_t i) const {
    Bytes out = bytes[i];
    const std::uint64_t at = found[i].extents.front().offset;
    for (const Stretch& b : bad) {
      const std::uint64_t from = std::max(b.from, at);
      const std::uint64_t to = std::min(b.to, at + out.size());
      if (from < to) std::fill(out.begin() + (from - at), out.begin() + (to - at), 0);
    }
    return out;
  }
};

inline std::uint64_t worn_round_up(std::uint64_t v, std::uint64_t to) {
  return (v + to - 1) / to * to;
}

inline WornCard worn_card(const std::vector<WornFile>& files) {
  Bytes card;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> bad;
  WornCard out;
  for (std::size_t i = 0; i < files.size(); ++i) {
    const WornFile& w = files[i];
    std::uint64_t at = card.size();
    const std::uint64_t end = at + worn_round_up(w.bytes.size(), kWornSector);
    std::uint64_t extent = w.bytes.size();
    if (w.bad == BadSector::JustPast) {
      at = end - w.bytes.size();
      extent += kWornSector;
      bad.emplace_back(end, end + kWornSector);
    }
    if (w.bad == BadSector::Inside) {
      const std::uint64_t half = (at + w.bytes.size() / 2) / kWornSector * kWornSector;
      bad.emplace_back(half, half + kWornSector);
    }
    // Noise before the file's first byte and after its last, to the next cluster that leaves a
    // sector between them.
    const Bytes lead = carve_test::noise(at - card.size(), 200 + i);
    const std::uint64_t next = worn_round_up(end + kWornSector, kWornCluster);
    const Bytes gap = carve_test::noise(next - at - w.bytes.size(), 100 + i);
    card.insert(card.end(), lead.begin(), lead.end());
    card.insert(card.end(), w.bytes.begin(), w.bytes.end());
    card.insert(card.end(), gap.begin(), gap.end());

    FoundFile f;
    f.id = i + 1;
    f.name = w.name;
    f.ext = extension_of(w.name);
    f.kind = category_for_ext(f.ext);
    f.size = w.bytes.size();
    f.extents = {{at, extent}};
    f.found_by = FoundBy::DeepScan;
    f.has_original_folder = false;
    out.found.push_back(std::move(f));
    out.bytes.push_back(w.bytes);
  }
  // The card's bytes under a bad sector are noise too, for whatever reads them by mistake.
  out.source = std::make_shared<carve_test::ScriptedSource>(std::move(card));
  for (const auto& [from, to] : bad) out.fail(from, to);
  return out;
}

// A photo of grain: its scan data, not its tables, fills the file, as a camera's does.
inline Bytes worn_photo(std::uint32_t width, std::uint32_t height, std::uint64_t seed) {
  Image photo = Image::blank(width, height, PixelLayout::Rgb, SampleDepth::U8).value();
  const Bytes grain = carve_test::noise(photo.pixels.size(), seed);
  std::copy(grain.begin(), grain.end(), photo.pixels.begin());
  JpegEncodeOptions options;
  options.quality = 92;
  return encode_jpeg(photo, options).value();
}

// A word-processor document: a ZIP of a deflated text and a stored picture.
inline Bytes worn_document(std::uint64_t seed) {
  std::string text;
  for (int i = 0; i < 400; ++i) text += "<w:p><w:r><w:t>paragraph " + std::to_string(i) + "</w:t>";
  const Bytes picture = carve_test::noise(20'000, seed);
  return zip_test::write_zip(
      {zip_test::deflated("word/document.xml", Bytes(text.begin(), text.end())),
       zip_test::stored("word/media/image1.jpeg", std::string(picture.begin(), picture.end()))});
}

}  // namespace tsn::testing
