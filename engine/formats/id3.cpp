#include "engine/formats/id3.h"

#include <algorithm>

#include "engine/internal/media.h"

namespace tsn {
namespace {

// Taggers stack a few tags at most; a longer run of them is taken for something else.
constexpr int kMaxTags = 4;
// Some taggers reserve room for later edits as zeros after the last tag.
constexpr std::uint64_t kMaxPadding = 65536;
// The tags already vouch for the start, so fewer frames than in a bare stream prove it.
constexpr std::uint32_t kTaggedStreamFrames = 10;

// Where the ID3v2 tags from start end, nullopt when one of them is malformed or the source
// ends inside a tag header.
Result<std::optional<std::uint64_t>> tags_end(WindowReader& window, std::uint64_t start) {
  std::uint64_t pos = start;
  for (int i = 0; i < kMaxTags; ++i) {
    auto header = peek_bytes<10>(window, pos);
    if (!header) return header.error();
    if (!header.value()) return std::optional<std::uint64_t>{};
    const auto& h = *header.value();
    if (!bytes_at(h, 0, "ID3", 3)) break;
    if (h[3] < 2 || h[3] > 4 || h[6] >= 0x80 || h[7] >= 0x80 || h[8] >= 0x80 || h[9] >= 0x80) {
      return std::optional<std::uint64_t>{};
    }
    pos = saturating_add(pos, id3v2_tag_length(h));
  }
  return std::optional<std::uint64_t>{pos};
}

// The first byte from pos that is not padding; nullopt when the padding reaches limit.
Result<std::optional<std::uint64_t>> skip_padding(WindowReader& window, std::uint64_t pos,
                                                  std::uint64_t limit) {
  const std::uint64_t stop = std::min(limit, saturating_add(pos, kMaxPadding));
  while (pos < stop) {
    auto w = window.window_at(pos);
    if (!w) return w.error();
    if (w.value().empty()) break;
    const auto bytes = w.value().first(std::min<std::uint64_t>(w.value().size(), stop - pos));
    const auto it = std::find_if(bytes.begin(), bytes.end(), [](std::uint8_t b) { return b != 0; });
    pos += static_cast<std::uint64_t>(it - bytes.begin());
    if (it != bytes.end()) break;
  }
  if (pos >= limit) return std::optional<std::uint64_t>{};
  return std::optional<std::uint64_t>{pos};
}

// A FLAC stream behind tags, walked for its end alone: the digest of its samples is left to
// verification.
CarveHit carve_tagged_flac(WindowReader& window, std::uint64_t start, std::uint64_t pos) {
  auto info = flac_metadata_end(window, pos);
  if (!info) return info.error();
  if (!info.value()) return no_hit();
  auto walk = flac_walk(window, info.value()->first_frame, *info.value(), nullptr);
  if (!walk) return walk.error();
  if (walk.value().frames == 0) return no_hit();
  return carved(walk.value().end - start, "flac");
}

}  // namespace

bool sniff_id3(ByteView b) {
  return bytes_at(b, 0, "ID3", 3) && b[3] >= 2 && b[3] <= 4 && b[4] != 0xFF && b[6] < 0x80 &&
         b[7] < 0x80 && b[8] < 0x80 && b[9] < 0x80;
}

// The tags and the padding after them belong to the file, whatever stream follows.
CarveHit carve_id3(WindowReader& window, const CarveAt& at) {
  const std::uint64_t limit = std::min(window.source().size(), saturating_add(at.start, at.cap));
  auto tags = tags_end(window, at.start);
  if (!tags) return tags.error();
  if (!tags.value() || *tags.value() >= limit) return no_hit();
  auto stream = skip_padding(window, *tags.value(), limit);
  if (!stream) return stream.error();
  if (!stream.value()) return no_hit();
  const std::uint64_t pos = *stream.value();
  auto magic = peek_bytes<4>(window, pos);
  if (!magic) return magic.error();
  if (magic.value() && bytes_at(*magic.value(), 0, "fLaC", 4)) {
    return carve_tagged_flac(window, at.start, pos);
  }
  return carve_frames(window, at.start, pos, limit, at.verify ? 1 : kTaggedStreamFrames);
}

}  // namespace tsn
