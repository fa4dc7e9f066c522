// The walks behind the document carver that verification of found files runs too: they read
// through a window, which serves a carving window and a whole file held in memory alike.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/found_file.h"
#include "engine/internal/carve.h"

namespace tsn {

// The 7z signature header check: the archive's total length, or nullopt when it is not a
// sound archive. With read_next_header the next header's CRC and first byte are proven too.
using SevenZipLength = Result<std::optional<std::uint64_t>>;
SevenZipLength check_7z(WindowReader& window, std::uint64_t start, bool read_next_header);
// One of 7z's variable-length numbers at pos, advancing pos past it.
std::optional<std::uint64_t> read_7z_number(std::span<const std::uint8_t> bytes, std::size_t& pos);

// One directory entry of a compound file.
struct CfbEntry {
  std::string name;
  std::uint32_t start_sector = 0;
  std::uint8_t object_type = 0;
  std::uint64_t size = 0;
};

// A compound file proven whole: its FAT, its directory and where it ends.
struct CfbInfo {
  std::vector<std::uint32_t> fat;
  std::vector<CfbEntry> entries;
  std::uint64_t length = 0;
  std::uint32_t sector_size = 0;
  std::array<std::uint8_t, 16> root_clsid{};
  std::uint32_t mini_cutoff = 0;
};

using CfbWalk = Result<std::optional<CfbInfo>>;
CfbWalk parse_cfb(WindowReader& window, std::uint64_t start, std::uint64_t cap);
bool has_quill_storage(std::span<const CfbEntry> entries);
// The extension a compound file goes by, from its directory.
std::string_view cfb_ext(const CfbInfo& info);

// What the extension of a ZIP archive is decided by, folded from its member names as the walk
// reads them, so no name is kept.
struct ZipNameFacts {
  bool content_types = false;
  bool word = false;
  bool xl = false;
  bool ppt = false;
  bool visio = false;
  bool iwa_document = false;
  bool iwa_slide = false;
  bool iwa_master_slide = false;
  bool iwa_calculation = false;
  bool iwa_tables = false;
  bool android_manifest = false;
  bool jar_manifest = false;

  void add(std::string_view name);
};

// The extension of an archive with these members and, when its first member is one, this
// "mimetype" content.
std::string_view zip_kind(const ZipNameFacts& names, std::optional<std::string_view> mimetype);

// Verdict bytes of the in-memory checks: the conditions of found files.
inline constexpr std::uint8_t kVerdictIntact = 0;
inline constexpr std::uint8_t kVerdictDamaged = 1;
inline constexpr std::uint8_t kVerdictNone = 255;

inline std::optional<Condition> verdict_of(std::uint8_t verdict) {
  if (verdict == kVerdictIntact) return Condition::Intact;
  if (verdict == kVerdictDamaged) return Condition::Damaged;
  return std::nullopt;
}

// A whole ZIP file, member by member: intact, damaged or no verdict.
std::uint8_t check_zip(std::span<const std::uint8_t> bytes);
// True when the bytes are one whole raw-deflate stream of exactly this size and CRC-32.
bool inflate_check(std::span<const std::uint8_t> compressed, std::uint64_t size, std::uint32_t crc);

// A found document judged by carving it again, through a window whose source is the document
// alone: damaged or no verdict, the latter too for a document longer than its format's cap, which
// the carver never takes whole. Every document carver reads headers or runs of text through the
// window, never the document whole.
std::uint8_t check_by_carving(WindowReader& window, DocKind first, DocKind second = DocKind::None);
// The same over bytes already held.
std::uint8_t check_by_carving(std::span<const std::uint8_t> bytes, DocKind first,
                              DocKind second = DocKind::None);
// check_by_carving as the structure walk of a row whose files may show these kinds.
template <DocKind First, DocKind Second = DocKind::None>
std::optional<Condition> recarved_document(WindowReader& window) {
  return verdict_of(check_by_carving(window, First, Second));
}
// The quick test of a found PDF: damaged or no verdict.
std::uint8_t pdf_check(std::span<const std::uint8_t> bytes);

}  // namespace tsn
