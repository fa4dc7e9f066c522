#include "engine/formats/ogg.h"

#include <algorithm>
#include <array>

#include "engine/internal/media.h"

namespace tsn {
namespace {

constexpr std::uint64_t kOggCap = 64ull << 30;
constexpr std::size_t kHeaderSize = 27;
constexpr std::size_t kChecksumAt = 22;
// More streams than any real file multiplexes; the list of open serials stays small.
constexpr std::size_t kMaxOpenStreams = 64;
// A stream that ends before this many pages may be a stray page header in other data.
constexpr std::uint64_t kMinPagesUnclosed = 3;

constexpr std::uint8_t kBeginsStream = 0x02;
constexpr std::uint8_t kEndsStream = 0x04;

constexpr std::array<std::uint32_t, 256> make_crc_table() {
  std::array<std::uint32_t, 256> table{};
  for (std::uint32_t i = 0; i < 256; ++i) {
    std::uint32_t r = i << 24;
    for (int bit = 0; bit < 8; ++bit) r = (r & 0x80000000u) != 0 ? (r << 1) ^ 0x04C11DB7u : r << 1;
    table[i] = r;
  }
  return table;
}

constexpr std::array<std::uint32_t, 256> kCrcTable = make_crc_table();

enum class Codec : std::uint8_t { Vorbis, Opus, Theora, Other };

Codec codec_of(ByteView body) {
  if (bytes_at(body, 0, "\x01vorbis", 7)) return Codec::Vorbis;
  if (bytes_at(body, 0, "OpusHead", 8)) return Codec::Opus;
  if (bytes_at(body, 0, "\x80theora", 7)) return Codec::Theora;
  return Codec::Other;
}

// The checksum field itself counts as zero.
bool checksum_matches(ByteView page) {
  constexpr std::array<std::uint8_t, 4> kZero{};
  std::uint32_t crc = ogg_crc(0, page.first(kChecksumAt));
  crc = ogg_crc(crc, kZero);
  crc = ogg_crc(crc, page.subspan(kChecksumAt + 4));
  return crc == le32(page, kChecksumAt);
}

// What the streams seen so far make of the file's extension.
struct Streams {
  std::vector<std::uint32_t> open;
  std::optional<Codec> first;
  bool video = false;

  bool is_open(std::uint32_t serial) const {
    return std::find(open.begin(), open.end(), serial) != open.end();
  }
  void close(std::uint32_t serial) { std::erase(open, serial); }

  std::string_view ext() const {
    if (video) return "ogv";
    if (first == Codec::Opus) return "opus";
    return "ogg";
  }
};

enum class PageRead : std::uint8_t { Whole, Missing, Damaged };

// The page at pos into `page`: Missing when no page of the format starts there or it does not
// end by limit, Damaged when its checksum does not match.
Result<PageRead> read_page(WindowReader& window, std::uint64_t pos, std::uint64_t limit,
                           Bytes& page) {
  auto header = peek_bytes<kHeaderSize>(window, pos);
  if (!header) return header.error();
  if (!header.value()) return PageRead::Missing;
  const auto& h = *header.value();
  if (!bytes_at(h, 0, "OggS", 4) || h[4] != 0 || h[5] >= 8) return PageRead::Missing;
  const std::size_t segments = h[26];
  page.assign(h.begin(), h.end());
  page.resize(kHeaderSize + segments);
  auto table = peek_into(window, pos + kHeaderSize, std::span(page).subspan(kHeaderSize));
  if (!table) return table.error();
  if (!table.value()) return PageRead::Missing;
  std::size_t body = 0;
  for (std::size_t i = 0; i < segments; ++i) body += page[kHeaderSize + i];
  const std::size_t length = kHeaderSize + segments + body;
  // pos never passes the source's size, and a page is under 64 KiB.
  if (pos + length > limit) return PageRead::Missing;
  page.resize(length);
  auto rest = peek_into(window, pos + kHeaderSize + segments,
                        std::span(page).subspan(kHeaderSize + segments));
  if (!rest) return rest.error();
  if (!rest.value()) return PageRead::Missing;
  return checksum_matches(page) ? PageRead::Whole : PageRead::Damaged;
}

// Whether the 6 bytes at pos begin another file's first page, chained onto this one.
Result<bool> chained_file_follows(WindowReader& window, std::uint64_t pos) {
  auto next = peek_bytes<6>(window, pos);
  if (!next) return next.error();
  if (!next.value()) return false;
  const auto& n = *next.value();
  return bytes_at(n, 0, "OggS", 4) && (n[5] & kBeginsStream) != 0;
}

}  // namespace

std::uint32_t ogg_crc(std::uint32_t crc, std::span<const std::uint8_t> bytes) {
  for (const std::uint8_t b : bytes) crc = (crc << 8) ^ kCrcTable[((crc >> 24) ^ b) & 0xFF];
  return crc;
}

// Page by page, each proven by its checksum, while every page belongs to a stream that its
// own beginning-of-stream page opened. The end is always just after the last page accepted.
Result<OggRun> ogg_walk(WindowReader& window, std::uint64_t start) {
  const std::uint64_t limit = std::min(window.source().size(), saturating_add(start, kOggCap));
  OggRun run;
  run.end = start;
  Streams streams;
  Bytes page;
  std::uint64_t pos = start;
  for (;;) {
    auto got = read_page(window, pos, limit, page);
    if (!got) return got.error();
    if (got.value() == PageRead::Missing) break;
    if (got.value() == PageRead::Damaged) {
      run.checksum_failed = true;
      break;
    }
    const std::uint8_t type = page[5];
    const std::uint32_t serial = le32(page, 14);
    const std::size_t length = page.size();
    const std::size_t segments = page[26];

    if ((type & kBeginsStream) != 0) {
      if (streams.is_open(serial) || streams.open.size() >= kMaxOpenStreams) break;
      streams.open.push_back(serial);
      const Codec codec = codec_of(ByteView(page).subspan(kHeaderSize + segments));
      if (!streams.first) streams.first = codec;
      streams.video = streams.video || codec == Codec::Theora;
    } else if (!streams.is_open(serial)) {
      break;
    }

    run.pages += 1;
    run.end = pos + length;
    run.ext = streams.ext();
    pos = run.end;
    if ((type & kEndsStream) != 0) streams.close(serial);
    run.complete = streams.open.empty();
    if (!run.complete) continue;
    auto chained = chained_file_follows(window, pos);
    if (!chained) return chained.error();
    if (!chained.value()) break;
  }
  return run;
}

CarveHit carve_ogg(WindowReader& window, const CarveAt& at) {
  auto run = ogg_walk(window, at.start);
  if (!run) return run.error();
  const OggRun& r = run.value();
  const std::uint64_t least = r.complete || at.verify ? 1 : kMinPagesUnclosed;
  if (r.pages < least) return no_hit();
  return carved(r.end - at.start, r.ext);
}

bool sniff_ogg(ByteView b) {
  // The first page of a stream: beginning-of-stream set, nothing above the known flags.
  return bytes_at(b, 0, "OggS", 4) && b[4] == 0 && (b[5] & ~0x05) == 0x02;
}

std::optional<Condition> check_ogg(ByteView bytes) {
  if (!bytes_at(bytes, 0, "OggS", 4)) return std::nullopt;
  MemoryWindow memory(bytes);
  auto walk = ogg_walk(memory.window(), 0);
  if (!walk) return Condition::Damaged;
  const OggRun& run = walk.value();
  const bool whole = run.end == bytes.size() && run.complete && !run.checksum_failed;
  return whole ? Condition::Intact : Condition::Damaged;
}

}  // namespace tsn
