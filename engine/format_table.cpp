// The table of formats: one row per kind, each declared in its format's header under
// engine/formats/. A new format is its file and header there, and its row below.
#include <algorithm>

#include "engine/formats/aiff.h"
#include "engine/formats/asf.h"
#include "engine/formats/bmff.h"
#include "engine/formats/bmp.h"
#include "engine/formats/cab.h"
#include "engine/formats/cfb.h"
#include "engine/formats/ebml.h"
#include "engine/formats/flac.h"
#include "engine/formats/flv.h"
#include "engine/formats/gif.h"
#include "engine/formats/id3.h"
#include "engine/formats/jpeg.h"
#include "engine/formats/midi.h"
#include "engine/formats/mpeg_audio.h"
#include "engine/formats/mpeg_ps.h"
#include "engine/formats/mpeg_ts.h"
#include "engine/formats/ogg.h"
#include "engine/formats/pdf.h"
#include "engine/formats/png.h"
#include "engine/formats/psd.h"
#include "engine/formats/raf.h"
#include "engine/formats/rar.h"
#include "engine/formats/riff.h"
#include "engine/formats/rtf.h"
#include "engine/formats/seven_zip.h"
#include "engine/formats/sqlite.h"
#include "engine/formats/tiff.h"
#include "engine/formats/zip.h"
#include "engine/internal/formats.h"

namespace tsn {
namespace {

// Fills in only the extension and its kind; the proof stays None and the trailing optionals stay
// empty, which is the only shape the extension-index assertion below accepts for a row that is not
// marked for a structure check.
constexpr ExtFacts named(std::string_view ext, FileKind kind) {
  return {ext, kind,         std::nullopt, ImageToolUse::None, StructureProof::None,
          {},  std::nullopt, std::nullopt};
}

// One-letter aliases keep the name-only table below to a few columns.
constexpr FileKind P = FileKind::Photo, A = FileKind::Audio, D = FileKind::Document,
                   R = FileKind::Archive;

// Known by name only: no signature is tested for them, so the deep pass never carves one.
constexpr ExtFacts kNamedExts[] = {
    named("crw", P), named("x3f", P),  named("jxl", P),  named("svg", P), named("ico", P),
    named("m4a", A), named("amr", A),  named("alac", A), named("md", D),  named("db", D),
    named("txt", D), named("csv", D),  named("eml", D),  named("htm", D), named("html", D),
    named("xml", D), named("json", D), named("gz", R),   named("xz", R),  named("tgz", R),
    named("tar", R), named("bz2", R),  named("dmg", R),  named("iso", R)};

// In the order the signatures are tested: the first that matches decides. Containers and
// images are told by their first bytes, frame syncs by their eleven or twelve sync bits.
constexpr Format kFormats[] = {
    kJpegFormat,
    kPngFormat,
    kBmffFormat,

    kPdfFormat,
    kZipFormat,
    kCfbFormat,
    kRtfFormat,
    k7zFormat,
    kRar5Format,
    kRar4Format,
    kSqliteFormat,
    kCabFormat,

    kGifFormat,
    kBmpFormat,
    kTiffFormat,
    kRafFormat,
    kRiffFormat,
    kAiffFormat,
    kId3Format,
    kFlacFormat,
    kOggFormat,
    kEbmlFormat,
    kPsdFormat,
    kAsfFormat,
    kMidiFormat,
    kFlvFormat,
    kMpegPsFormat,
    kMpegTsFormat,
    kMpegAudioFormat,
    kAdtsFormat,

    {{}, kNamedExts, 0, 0, 0, {}, nullptr, nullptr},
};

// Row r is bit 1 << r in every row mask built below (first byte, document, media, distinct), so
// the name-only row at the end counts towards the limit too.
static_assert(std::size(kFormats) <= 64, "rows are sets of bits in a u64");
// The hint table is built only from hint triples, so a row that sniffs but has no pairs in its
// first hint could never pass the quick byte filter.
static_assert(std::all_of(std::begin(kFormats), std::end(kFormats),
                          [](const Format& format) {
                            return format.cls.kind == SniffClass::None ||
                                   !format.hints[0].pairs.empty();
                          }),
              "a signature without hints would never be tested");

// Hint pairs are read as triples (first byte, lowest second byte, highest second byte). Each
// second byte in the range sets one bit in four 64-bit words kept per offset and first byte. For
// example, a triple (0x41, 0x40, 0x42) at offset 0 sets bits 0, 1 and 2 of word 1 in
// allowed[0][0x41].
constexpr SniffHintTable build_hint_table() {
  SniffHintTable table;
  std::array<bool, kHintPlaces> used{};
  for (const Format& format : kFormats) {
    for (const SniffHint& hint : format.hints) {
      // A trailing group of fewer than three bytes is ignored.
      for (std::size_t i = 0; i + 3 <= hint.pairs.size(); i += 3) {
        const auto first = static_cast<std::uint8_t>(hint.pairs[i]);
        const auto lo = static_cast<std::uint8_t>(hint.pairs[i + 1]);
        const auto hi = static_cast<std::uint8_t>(hint.pairs[i + 2]);
        // An unsigned counter lets hi = 255 end the loop, because a uint8_t counter would wrap to
        // 0 and never stop.
        for (unsigned second = lo; second <= hi; ++second) {
          table.allowed[hint.offset][first][second >> 6] |= std::uint64_t{1} << (second & 63);
        }
        used[hint.offset] = true;
      }
    }
  }
  // The places are listed in ascending offset order, and place_count is how many are filled.
  for (std::size_t i = 0; i + 1 < kHintPlaces; ++i) {
    if (used[i]) table.places[table.place_count++] = static_cast<std::uint8_t>(i);
  }
  return table;
}

// A row whose hints all look at the first two bytes can only start with the first bytes they
// name; any other row with a signature test may start with anything.
constexpr std::array<std::uint64_t, 256> build_first_byte_rows() {
  std::array<std::uint64_t, 256> rows{};
  for (std::size_t r = 0; r < std::size(kFormats); ++r) {
    const Format& format = kFormats[r];
    if (format.cls.kind == SniffClass::None) continue;
    const std::uint64_t bit = std::uint64_t{1} << r;
    // Hints with no pairs do not count against a row, so only pairs at a nonzero offset make its
    // first byte unknown.
    const bool first_bytes_known =
        std::all_of(format.hints.begin(), format.hints.end(),
                    [](const SniffHint& hint) { return hint.pairs.empty() || hint.offset == 0; });
    for (const SniffHint& hint : format.hints) {
      for (std::size_t i = 0; first_bytes_known && i + 3 <= hint.pairs.size(); i += 3) {
        rows[static_cast<std::uint8_t>(hint.pairs[i])] |= bit;
      }
    }
    // A row that may start with anything sets its bit in all 256 entries. This way every first
    // byte still offers it.
    if (!first_bytes_known) {
      for (std::uint64_t& any : rows) any |= bit;
    }
  }
  return rows;
}

// Counts every extension of every row, the name-only row included, to size the index array.
constexpr std::size_t kExtCount = [] {
  std::size_t n = 0;
  for (const Format& format : kFormats) n += format.exts.size();
  return n;
}();

// Sorted once at compile time so a lookup is a binary search.
constexpr auto kExtIndex = [] {
  // The entries point into the static kFormats rows, so they stay valid for the whole program.
  std::array<const ExtFacts*, kExtCount> index{};
  std::size_t n = 0;
  for (const Format& format : kFormats) {
    for (const ExtFacts& facts : format.exts) index[n++] = &facts;
  }
  std::sort(index.begin(), index.end(),
            [](const ExtFacts* a, const ExtFacts* b) { return a->ext < b->ext; });
  return index;
}();

// A row marked StructureProof::Check names exactly one of check or walk. Every other row names
// neither.
static_assert(std::all_of(kExtIndex.begin(), kExtIndex.end(),
                          [](const ExtFacts* facts) {
                            const bool names_one =
                                facts->check.has_value() != facts->walk.has_value();
                            const bool none = !facts->check && !facts->walk;
                            return facts->proof == StructureProof::Check ? names_one : none;
                          }),
              "an extension marked for a structure check names one, held or walked, and no other "
              "does");

// The index is sorted, so equal extensions would sit next to each other; checking neighbours is
// enough to make ext_facts answer with a single row.
static_assert(std::adjacent_find(kExtIndex.begin(), kExtIndex.end(),
                                 [](const ExtFacts* a, const ExtFacts* b) {
                                   return a->ext == b->ext;
                                 }) == kExtIndex.end(),
              "an extension belongs to one format");

constexpr std::array<std::uint64_t, 256> kRowsByFirstByte = build_first_byte_rows();

// This gives the mask of every row whose sniff class has this kind. None is never passed below.
constexpr std::uint64_t class_rows(SniffClass::Kind kind) {
  std::uint64_t rows = 0;
  for (std::size_t r = 0; r < std::size(kFormats); ++r) {
    if (kFormats[r].cls.kind == kind) rows |= std::uint64_t{1} << r;
  }
  return rows;
}

constexpr std::uint64_t kDocumentRows = class_rows(SniffClass::Document);
constexpr std::uint64_t kMediaRows = class_rows(SniffClass::Media);

// Only rows that sniff and have at least four fixed bytes are included.
constexpr std::uint64_t kDistinctRows = [] {
  std::uint64_t rows = 0;
  for (std::size_t r = 0; r < std::size(kFormats); ++r) {
    if (kFormats[r].cls.kind != SniffClass::None && kFormats[r].fixed_bytes >= 4) {
      rows |= std::uint64_t{1} << r;
    }
  }
  return rows;
}();

// The row whose extensions these facts are among.
std::optional<std::size_t> row_holding(const ExtFacts& facts) {
  // Facts are matched by address, not by extension text, so only a reference into kFormats finds a
  // row. A copy gives nullopt.
  for (std::size_t r = 0; r < std::size(kFormats); ++r) {
    for (const ExtFacts& e : kFormats[r].exts) {
      if (&e == &facts) return r;
    }
  }
  return std::nullopt;
}

}  // namespace

// This is evaluated at compile time, so building the hint table costs nothing at startup.
constexpr SniffHintTable kSniffHints = build_hint_table();

std::span<const Format> formats() {
  return kFormats;
}

// Gives the mask of rows that may begin with this byte; rows whose hints look past the first bytes
// are always included.
std::uint64_t rows_starting_with(std::uint8_t first) {
  return kRowsByFirstByte[first];
}

std::uint64_t document_rows() {
  return kDocumentRows;
}

std::uint64_t media_rows() {
  return kMediaRows;
}

std::uint64_t distinct_rows() {
  return kDistinctRows;
}

// The first row with an equal class wins. The None kind is refused before the scan, so it never
// matches a row.
std::optional<std::size_t> row_of(SniffClass cls) {
  if (cls.kind == SniffClass::None) return std::nullopt;
  for (std::size_t r = 0; r < std::size(kFormats); ++r) {
    if (kFormats[r].cls == cls) return r;
  }
  return std::nullopt;
}

const Format* format_of(SniffClass cls) {
  const std::optional<std::size_t> row = row_of(cls);
  return row ? &kFormats[*row] : nullptr;
}

// Binary search over the sorted pointers. lower_bound stops at the first extension not less than
// ext, and only an exact match is returned; for example, "jp" stops at a longer name and gives
// nullptr.
const ExtFacts* ext_facts(std::string_view ext) {
  auto it =
      std::lower_bound(kExtIndex.begin(), kExtIndex.end(), ext,
                       [](const ExtFacts* facts, std::string_view e) { return facts->ext < e; });
  return it != kExtIndex.end() && (*it)->ext == ext ? *it : nullptr;
}

bool same_format(std::string_view a, std::string_view b) {
  const ExtFacts* fa = ext_facts(a);
  const ExtFacts* fb = ext_facts(b);
  // An unknown extension on either side, or two different kinds, means the formats differ.
  if (fa == nullptr || fb == nullptr || fa->kind != fb->kind) return false;
  // Both sets of facts must come from the same row. Because the facts are matched by address, the
  // two pointers from ext_facts are what is compared.
  const std::optional<std::size_t> row = row_holding(*fa);
  // The extensions known by name alone share a row that carves nothing.
  return row && row == row_holding(*fb) && kFormats[*row].carve != nullptr;
}

}  // namespace tsn
