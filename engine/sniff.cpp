#include "engine/carve.h"
#include "engine/carve_formats.h"

namespace tsn {
namespace {

using namespace std::string_view_literals;

// In the order the signatures are tested: the first that matches decides.
constexpr CarveFormat kFormats[] = {
    {SniffClass::Jpeg, {{{0, "\xFF\xD8\xD8"sv}}}, sniff_jpeg, carve_jpeg},
    {SniffClass::Png, {{{0, "\x89PP"sv}}}, sniff_png, carve_png},
    // The box type "ftyp" follows the 4-byte box size.
    {SniffClass::Bmff, {{{4, "ftt"sv}}}, sniff_bmff, carve_bmff},
    {SniffClass::Document,
     {{{0,
        "%PP"
        "PKK"
        "\xD0\xCF\xCF"
        "{\\\\"
        "7zz"
        "Raa"
        "SQQ"
        "MSS"sv}}},
     sniff_document_class,
     carve_document_kind},
    // Containers and images by their first two bytes, frame syncs by their eleven or twelve
    // sync bits; the pack header's 01 BA; a transport packet behind a 4-byte timestamp.
    {SniffClass::Media,
     {{{0,
        "GII"
        "G\x40\x7F"
        "BMM"
        "IDD"
        "III"
        "MMM"
        "MTT"
        "FUU"
        "FOO"
        "FLL"
        "RII"
        "fLL"
        "Ogg"
        "\x1A\x45\x45"
        "8BB"
        "0\x26\x26"
        "\xFF\xE0\xFF"sv},
       {2, "\x01\xBA\xBA"sv},
       {4, "\x47\x40\x7F"sv}}},
     sniff_media_class,
     carve_media_kind},
};

constexpr SniffHintTable build_hint_table() {
  SniffHintTable table;
  std::array<bool, kHintPlaces> used{};
  for (const CarveFormat& format : kFormats) {
    for (const SniffHint& hint : format.hints) {
      for (std::size_t i = 0; i + 3 <= hint.pairs.size(); i += 3) {
        const auto first = static_cast<std::uint8_t>(hint.pairs[i]);
        const auto lo = static_cast<std::uint8_t>(hint.pairs[i + 1]);
        const auto hi = static_cast<std::uint8_t>(hint.pairs[i + 2]);
        for (unsigned second = lo; second <= hi; ++second) {
          table.allowed[hint.offset][first][second >> 6] |= std::uint64_t{1} << (second & 63);
        }
        used[hint.offset] = true;
      }
    }
  }
  for (std::size_t i = 0; i + 1 < kHintPlaces; ++i) {
    if (used[i]) table.places[table.place_count++] = static_cast<std::uint8_t>(i);
  }
  return table;
}

}  // namespace

constexpr SniffHintTable kSniffHints = build_hint_table();

SniffClass sniff_header(std::span<const std::uint8_t> bytes) {
  if (!sniff_may_match(bytes)) return {};
  for (const CarveFormat& format : kFormats) {
    if (SniffClass cls = format.sniff(bytes); cls.kind != SniffClass::None) return cls;
  }
  return {};
}

CarveHit carve_candidate(WindowReader& window, std::uint64_t start, SniffClass cls) {
  for (const CarveFormat& format : kFormats) {
    if (format.kind == cls.kind) return format.carve(window, start, cls.sub);
  }
  return no_hit();
}

SniffClass sniff_document_class(std::span<const std::uint8_t> bytes) {
  DocKind kind = sniff_document(bytes);
  if (kind == DocKind::None) return {};
  return {SniffClass::Document, static_cast<std::uint8_t>(kind)};
}

CarveHit carve_document_kind(WindowReader& window, std::uint64_t start, std::uint8_t sub) {
  return carve_document(window, start, static_cast<DocKind>(sub));
}

SniffClass sniff_media_class(std::span<const std::uint8_t> bytes) {
  MediaKind kind = sniff_media(bytes);
  if (kind == MediaKind::None) return {};
  return {SniffClass::Media, static_cast<std::uint8_t>(kind)};
}

CarveHit carve_media_kind(WindowReader& window, std::uint64_t start, std::uint8_t sub) {
  // The deep pass guesses at sector boundaries, so the walks keep their full proof of a stream.
  return carve_media_file(window, start, static_cast<MediaKind>(sub), false);
}

}  // namespace tsn
