// The formats the engine knows, one row each in the table of format_table.cpp: the extensions
// its files go by and what verification does with each, how a sector's first bytes are
// recognised as its start, and the carver that proves where such a file ends. Each format's
// row is declared in its own header under engine/formats/, beside the file that defines its
// signature test, carver and checks; format_table.cpp only lists the rows, and nothing else in
// the engine lists formats.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string_view>

#include "engine/found_file.h"
#include "engine/internal/carve.h"
#include "imaging/image.h"

namespace tsn {

using ByteView = std::span<const std::uint8_t>;

// The n bytes of magic at offset, when the bytes reach that far.
inline bool bytes_at(ByteView b, std::size_t offset, const void* magic, std::size_t n) {
  return b.size() >= offset + n && std::memcmp(b.data() + offset, magic, n) == 0;
}

// What a format's signatures show at one place of a sector, as byte pairs: `pairs` holds
// triples (first byte, lowest second byte, highest second byte), and a sector can start one
// of the format's files only if, for one of its hints, the two bytes at `offset` match one
// triple. They let the deep pass turn nearly every sector of noise or zeros away with a few
// table lookups, so each must hold for every signature the format's test accepts.
struct SniffHint {
  std::uint8_t offset = 0;
  std::string_view pairs;
};

// Hints look at the first this many bytes; shorter sectors skip them.
inline constexpr std::size_t kHintPlaces = 8;

// A file's first four bytes, for the signature test verification falls back on.
using Magic = std::array<std::uint8_t, 4>;

// What proves a found file of an extension whole beyond the signature test.
enum class StructureProof : std::uint8_t {
  None,
  // The top-level box walk; such a file is never more than unchecked.
  BmffWalk,
  // The structure check of its family: over the whole file held in memory, for files small
  // enough to hold, or walked through a window over the file where it lies, for any size.
  Check,
};

// Whether the image tool decodes such files, and what its failure to decode one means.
enum class ImageToolUse : std::uint8_t {
  None,
  // Its decoder is the reference for the format: a file it cannot decode is damaged.
  Verdict,
  // Camera RAW, whose decoders trail the cameras: a failure leaves the file undecided.
  Preview,
};

// A whole found file, held in memory, judged by walking its format's own structure: intact,
// damaged, or no verdict when the walk cannot tell.
using StructureCheck = std::optional<Condition> (*)(ByteView bytes);
// The same judgement made through a window whose source is the found file alone, for the walks
// that never need more of it at once than a window: a film of gigabytes costs its headers.
// A read error may be answered as damage; the caller, which sees every read, knows better.
using StructureWalk = std::optional<Condition> (*)(WindowReader& window);

// One extension a format's files go by.
struct ExtFacts {
  std::string_view ext;
  FileKind kind = FileKind::Other;
  // The decoder in this process that proves a picture whole.
  std::optional<ImageFormat> decoder;
  ImageToolUse image_tool = ImageToolUse::None;
  StructureProof proof = StructureProof::None;
  // When nothing else decided, the first four bytes must be one of these; empty: no test.
  std::span<const Magic> magics;
  // The check behind StructureProof::Check, over the bytes held or walked: a row has one of
  // the two. Whether it has one is asked at compile time, which a function's address compared
  // with null does not answer in a sanitizer build.
  std::optional<StructureCheck> check;
  std::optional<StructureWalk> walk;
};

// The shapes an extension's facts come in.
constexpr ExtFacts decoded(std::string_view ext, ImageFormat format) {
  return {ext, FileKind::Photo, format,      ImageToolUse::None, StructureProof::None,
          {},  std::nullopt,    std::nullopt};
}
constexpr ExtFacts checked(std::string_view ext, FileKind kind, StructureCheck check,
                           std::span<const Magic> magics = {}) {
  return {ext,    kind,  std::nullopt, ImageToolUse::None, StructureProof::Check,
          magics, check, std::nullopt};
}
constexpr ExtFacts walked(std::string_view ext, FileKind kind, StructureWalk walk,
                          std::span<const Magic> magics = {}) {
  return {ext,    kind,         std::nullopt, ImageToolUse::None, StructureProof::Check,
          magics, std::nullopt, walk};
}
constexpr ExtFacts boxed(std::string_view ext, FileKind kind,
                         ImageToolUse tool = ImageToolUse::None) {
  return {ext, kind, std::nullopt, tool, StructureProof::BmffWalk, {}, std::nullopt, std::nullopt};
}
// Camera RAW: decoded by the image tool only, and never structure-checked.
constexpr ExtFacts raw(std::string_view ext, std::span<const Magic> magics = {}) {
  return {ext,    FileKind::Photo, std::nullopt, ImageToolUse::Preview, StructureProof::None,
          magics, std::nullopt,    std::nullopt};
}

// Where one carver starts and what bounds it.
struct CarveAt {
  // The absolute offset of the signature on the window's source.
  std::uint64_t start = 0;
  // The row's cap: nothing longer is carved.
  std::uint64_t cap = 0;
  // A found file's own bytes are under test rather than a guess at a sector boundary, so
  // stream walks may accept less of a stream.
  bool verify = false;
  // The deep pass's memory across candidates, for the walks that use it; null elsewhere.
  PassMemory* memory = nullptr;
};

using SignatureTest = bool (*)(ByteView bytes);
// The extension a header names on its own, or empty; for a file cut short before anything
// proves it whole.
using HeaderName = std::string_view (*)(ByteView head);
using Carver = CarveHit (*)(WindowReader& window, const CarveAt& at);

struct Format {
  // The class and sub-kind a matching signature gives; class None for the formats known only
  // by their extensions.
  SniffClass cls;
  std::span<const ExtFacts> exts;
  std::uint64_t cap = 0;
  // Fewer bytes than this never match the signature test.
  std::uint8_t min_bytes = 0;
  // How many of the signature's bytes have a fixed value (a byte that must be one of a few
  // listed values counts as one). Frame syncs have one or two, which compressed data matches
  // every few thousand sectors; the walks that stop where another file starts ignore those.
  std::uint8_t fixed_bytes = 0;
  std::array<SniffHint, 2> hints{};
  SignatureTest sniff = nullptr;
  Carver carve = nullptr;
  // For a row of several kinds whose header tells which (a film's or a photo's brand).
  HeaderName name = nullptr;
};

constexpr Format with_header_name(Format format, HeaderName name) {
  format.name = name;
  return format;
}

inline constexpr std::uint64_t kMiB = std::uint64_t{1} << 20;
inline constexpr std::uint64_t kGiB = std::uint64_t{1} << 30;
// For the rows whose walk bounds itself by the file's own fields.
inline constexpr std::uint64_t kNoCap = UINT64_MAX;

// The shortest headers the two families' signature tests ever look at.
inline constexpr std::uint8_t kDocumentBytes = 4;
inline constexpr std::uint8_t kMediaBytes = 16;

constexpr SniffClass document_class(DocKind kind) {
  return {SniffClass::Document, static_cast<std::uint8_t>(kind)};
}
constexpr SniffClass media_class(MediaKind kind) {
  return {SniffClass::Media, static_cast<std::uint8_t>(kind)};
}

constexpr Format format_row(SniffClass cls, std::span<const ExtFacts> exts, std::uint64_t cap,
                            std::uint8_t min_bytes, std::uint8_t fixed_bytes, SignatureTest sniff,
                            Carver carve, SniffHint hint, SniffHint more = {}) {
  return {cls, exts, cap, min_bytes, fixed_bytes, {hint, more}, sniff, carve};
}

// For each place the hints look at, the byte pairs some format allows there, as a bit per
// second byte under each first byte; and the places that any hint uses.
struct SniffHintTable {
  using PairBits = std::array<std::array<std::uint64_t, 4>, 256>;
  std::array<PairBits, kHintPlaces - 1> allowed{};
  std::array<std::uint8_t, kHintPlaces> places{};
  std::size_t place_count = 0;
};

// Built from every format's hints (format_table.cpp).
extern const SniffHintTable kSniffHints;

// False when no format can start at a sector with these first bytes: the deep pass asks
// this of every sector, inline, before it calls sniff_header.
inline bool sniff_may_match(ByteView bytes) {
  if (bytes.size() < kHintPlaces) return true;
  std::uint64_t maybe = 0;
  for (std::size_t i = 0; i < kSniffHints.place_count; ++i) {
    const std::uint8_t at = kSniffHints.places[i];
    const std::uint8_t second = bytes[at + 1];
    maybe |= kSniffHints.allowed[at][bytes[at]][second >> 6] >> (second & 63);
  }
  return (maybe & 1) != 0;
}

// Every row, in the order the signatures are tested: the first that matches decides.
std::span<const Format> formats();

// The rows whose signature test may accept bytes that begin with this byte, as a bit per row.
std::uint64_t rows_starting_with(std::uint8_t first);
// The rows of the document and of the media signatures, as a bit per row.
std::uint64_t document_rows();
std::uint64_t media_rows();
// The rows whose signatures have at least four fixed bytes, as a bit per row.
std::uint64_t distinct_rows();

// The index in formats() of the row that sniffing names with this class, and that row.
std::optional<std::size_t> row_of(SniffClass cls);
const Format* format_of(SniffClass cls);

// The facts of a lower-case extension, or null for one no format goes by.
const ExtFacts* ext_facts(std::string_view ext);

// Whether files of the two lower-case extensions are one format: the same row carves them, as
// the same kind. A HEIF photo and a film share a row, as WAVE sound and an AVI film do, but
// neither is the other.
bool same_format(std::string_view a, std::string_view b);

}  // namespace tsn
