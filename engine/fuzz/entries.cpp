/*
 * Runs each fuzz target's input through the engine and discards the outcome, so only crashes,
 * sanitizer reports and timeouts count. The drive targets wrap the bytes in an in-memory source
 * for scan_source. The structure target hands them to structure_check as one found file, its
 * family picked from the list that checked_exts() builds, which structure_selector searches too.
 */
#include "engine/fuzz/entries.h"

#include <algorithm>
#include <atomic>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/found_file.h"
#include "engine/internal/formats.h"
#include "engine/scan.h"
#include "engine/source.h"
#include "engine/verify.h"

namespace tsn::fuzz {
namespace {

constexpr std::size_t kSector = 512;

void scan(SharedSource source, bool quick, bool deep) {
  ScanPlan plan;
  plan.quick = quick;
  plan.deep = deep;
  // Neither flag is ever set, so the scan runs to its end.
  const ScanFlag stop{false};
  const ScanFlag pause{false};
  (void)scan_source(source, plan, stop, pause, [](ScanEvent) {});
}

void scan_bytes(const std::uint8_t* data, std::size_t size, bool quick, bool deep) {
  scan(std::make_shared<VecSource>(Bytes(data, data + size)), quick, deep);
}

// The extensions whose families have a structure check, in table order, so a corpus file's
// first byte keeps naming the same family while the table stays as it is.
const std::vector<std::string_view>& checked_exts() {
  static const std::vector<std::string_view> exts = [] {
    std::vector<std::string_view> out;
    for (const Format& format : formats()) {
      for (const ExtFacts& facts : format.exts) {
        // An extension that several formats list keeps only its first place.
        if (facts.proof == StructureProof::Check &&
            std::find(out.begin(), out.end(), facts.ext) == out.end()) {
          out.push_back(facts.ext);
        }
      }
    }
    return out;
  }();
  return exts;
}

}  // namespace

void volumes_one(const std::uint8_t* data, std::size_t size) {
  scan_bytes(data, size, true, false);
}

void deep_one(const std::uint8_t* data, std::size_t size) {
  scan_bytes(data, size, false, true);
}

void deep_scaled_one(const std::uint8_t* data, std::size_t size) {
  // Fewer than three bytes would leave the pattern empty.
  if (size < 3) return;
  // Example: a first byte of 0x0A gives a block of three sectors (1536 bytes) filled with the
  // pattern, and a second byte of 5 gives a 7 MiB drive.
  const std::size_t block = kSector * (1 + (data[0] & 7));
  const bool fill = (data[0] & 8) != 0;
  const std::size_t drive = (std::size_t{2} + data[1] % 31) << 20;
  const std::span<const std::uint8_t> pattern(data + 2, std::min(size - 2, block));

  Bytes bytes(drive, 0);
  for (std::size_t at = 0; at < drive; at += block) {
    // Without fill, only the pattern's length is written and the rest of the block stays zero. The
    // last block stops at the drive's end.
    const std::size_t end = std::min(drive, at + (fill ? block : pattern.size()));
    for (std::size_t i = at, j = 0; i < end; ++i, j = j + 1 == pattern.size() ? 0 : j + 1) {
      bytes[i] = pattern[j];
    }
  }
  scan(std::make_shared<VecSource>(std::move(bytes)), false, true);
}

void structure_one(const std::uint8_t* data, std::size_t size) {
  const auto& exts = checked_exts();
  if (size < 1 || exts.empty()) return;
  const VecSource source(Bytes(data + 1, data + size));
  FoundFile file;
  // The modulo lets any first byte pick a family.
  file.ext = std::string(exts[data[0] % exts.size()]);
  file.kind = category_for_ext(file.ext);
  file.size = size - 1;
  file.extents = {Extent{0, size - 1}};
  file.name = "found." + file.ext;
  (void)structure_check(source, file, file.ext);
}

std::optional<std::uint8_t> structure_selector(std::string_view ext) {
  const auto& exts = checked_exts();
  const auto it = std::find(exts.begin(), exts.end(), ext);
  if (it == exts.end()) return std::nullopt;
  // This index maps back to itself through structure_one's modulo.
  return static_cast<std::uint8_t>(it - exts.begin());
}

}  // namespace tsn::fuzz
