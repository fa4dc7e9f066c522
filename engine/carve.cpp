#include "engine/internal/carve.h"

#include <algorithm>
#include <cstring>

#include <zlib.h>

namespace tsn {
namespace {

// Lengths taken from media data are gathered into memory only up to this much at once.
constexpr std::uint64_t kMaxMediaRange = 64ull << 20;

}  // namespace

Result<bool> peek_into(WindowReader& window, std::uint64_t offset, std::span<std::uint8_t> out) {
  auto w = window.window_at(offset);
  if (!w) return w.error();
  if (w.value().size() >= out.size()) {
    std::memcpy(out.data(), w.value().data(), out.size());
    return true;
  }
  // The window ends inside the bytes asked for: either the source ends there, or the window
  // does and the few bytes are cheaper to read directly than by moving the window.
  auto st = window.source().read_exact_at(offset, out);
  if (st) return true;
  if (st.error().is_end_of_data()) return false;
  return st.error();
}

MaybeU32 peek_u32(WindowReader& window, std::uint64_t offset) {
  std::array<std::uint8_t, 4> b{};
  auto got = peek_into(window, offset, b);
  if (!got) return got.error();
  if (!got.value()) return std::optional<std::uint32_t>{};
  return std::optional<std::uint32_t>{le32(b, 0)};
}

std::uint32_t crc32_of(std::span<const std::uint8_t> bytes) {
  return static_cast<std::uint32_t>(crc32_z(0L, bytes.data(), bytes.size()));
}

MaybeBytes read_range(WindowReader& window, std::uint64_t offset, std::uint64_t len) {
  const std::uint64_t total = window.source().size();
  std::uint64_t end;
  if (__builtin_add_overflow(offset, len, &end) || end > total) return std::optional<Bytes>{};
  Bytes out;
  out.reserve(len);
  while (out.size() < len) {
    auto w = window.window_at(offset + out.size());
    if (!w) return w.error();
    if (w.value().empty()) return std::optional<Bytes>{};
    const std::size_t take = std::min<std::uint64_t>(w.value().size(), len - out.size());
    out.insert(out.end(), w.value().begin(), w.value().begin() + take);
  }
  return std::optional<Bytes>{std::move(out)};
}

Carved Carved::cut_to(std::uint64_t to) const {
  if (to >= length) return *this;
  const auto before = [&](std::optional<std::uint64_t> at) {
    return at && *at < to ? at : std::nullopt;
  };
  Carved cut(to, ext, before(proven), before(open_from));
  cut.vouched = before(vouched);
  cut.cut_short = cut_short;
  // Both rise, so what lies before `to` is a prefix of each.
  const auto parts_end = std::partition_point(own_parts.begin(), own_parts.end(),
                                              [&](const OwnPart& part) { return part.at < to; });
  cut.own_parts.assign(own_parts.begin(), parts_end);
  for (const std::uint64_t at : structure) {
    if (at < to) cut.structure.push_back(at);
  }
  return cut;
}

std::vector<OwnPart> OwnParts::take() {
  trim();
  return std::move(parts_);
}

void OwnParts::trim() {
  if (!rising_) {
    std::sort(parts_.begin(), parts_.end());
    parts_.erase(std::unique(parts_.begin(), parts_.end()), parts_.end());
    rising_ = true;
  }
  if (parts_.size() > kMaxOwnParts) {
    parts_.resize(kMaxOwnParts);
    // Nothing further in than the last part kept can be kept any more.
    ceiling_ = parts_.back().at;
  }
}

MaybeBytes read_range_vec(WindowReader& window, std::uint64_t offset, std::uint64_t len) {
  if (len > kMaxMediaRange) return std::optional<Bytes>{};
  return read_range(window, offset, len);
}

}  // namespace tsn
