// The carving layer of the deep pass: what a sector's first bytes say may start there, the
// carvers that prove where such a file ends, and the bounded reads they all share.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "base/bytes.h"
#include "base/io_error.h"
#include "engine/source.h"

namespace tsn {

// The kinds of document the document signatures recognise, one for each row of them.
enum class DocKind : std::uint8_t {
  Pdf,
  Zip,
  Cfb,
  Rtf,
  SevenZip,
  Rar4,
  Rar5,
  Sqlite,
  Cab,
  None = 255,
};

// The kinds of audio, video and other image the media signatures recognise, one for each row
// of them.
enum class MediaKind : std::uint8_t {
  Gif,
  Bmp,
  Tiff,
  Raf,
  Riff,
  Aiff,
  Id3,
  MpegAudio,
  Adts,
  Flac,
  Ogg,
  Ebml,
  Psd,
  Asf,
  MpegTs,
  Flv,
  MpegPs,
  Midi,
  None = 255,
};

// What may start at a sector: a class and, for documents and media, the kind within it.
struct SniffClass {
  enum Kind : std::uint8_t { Jpeg = 0, Png = 1, Bmff = 2, Document = 3, Media = 4, None = 255 };

  Kind kind = None;
  // A DocKind or MediaKind for those two classes; 255 otherwise.
  std::uint8_t sub = 255;

  DocKind doc() const { return static_cast<DocKind>(sub); }
  MediaKind media() const { return static_cast<MediaKind>(sub); }
  friend bool operator==(const SniffClass&, const SniffClass&) = default;
};

// A part of its own that a carved file points at: where it starts and how long the file says
// it is, both in bytes from the file's start.
struct OwnPart {
  std::uint64_t at = 0;
  std::uint64_t len = 0;
  friend auto operator<=>(const OwnPart&, const OwnPart&) = default;
};

// What one carver found at one start offset. Without an extension nothing was found and the
// length means nothing; with one, the file is exactly the bytes [start, start + length).
struct Carved {
  Carved() = default;
  Carved(std::uint64_t length, std::optional<std::string_view> ext,
         std::optional<std::uint64_t> proven = std::nullopt,
         std::optional<std::uint64_t> open_from = std::nullopt, std::vector<OwnPart> own_parts = {},
         std::vector<std::uint64_t> structure = {})
      : length(length),
        ext(ext),
        proven(proven),
        open_from(open_from),
        own_parts(std::move(own_parts)),
        structure(std::move(structure)) {}

  std::uint64_t length = 0;
  std::optional<std::string_view> ext;
  // Set when the file's end was assumed rather than found: bytes from the start that the
  // carver's walk proved the file's own. A camera that loses power mid-recording leaves a
  // last box that claims the rest of the card, and the photos taken after it lie in there.
  std::optional<std::uint64_t> proven;
  // Set when, from here on (bytes from the start), the file's structure stops accounting for
  // every byte it claims: the contents of a media box or a chunk, a stretch reached only
  // through a size the file declares. A deleted file's clusters are given out again, and a
  // file cut short declares more than survives: whatever was written there since lies in
  // that stretch. The file keeps its length either way.
  std::optional<std::uint64_t> open_from;
  // Parts past open_from that start on a sector, in rising order (OwnParts gathers them),
  // where the file points at a part of its own (a frame, a preview, a strip of raw data):
  // what starts there with the length the file gives it is that part, not a file written
  // over it.
  std::vector<OwnPart> own_parts;
  // Where the structure that names the file's parts starts, in bytes from the file's start:
  // its movie box, its directories, one chunk header of its movie lists in every stretch its
  // walk keeps a checkpoint for. Another header inside the file whose walk arrives at one of
  // these is following this file: it is a piece of it, not a file of its own.
  std::vector<std::uint64_t> structure;
  // Set when the last part the file declares (a film's last media box, an AVI's movie list, a
  // WAV's data) runs past what its structure vouches for: bytes from the start that its chain
  // of headers proves its own. A recorder writes those sizes before the data, so a recording
  // cut off by power loss declares far more than it wrote, and the camera's next files lie in
  // what it declared. The file keeps its length either way.
  std::optional<std::uint64_t> vouched;
  // Set on an answer without an extension when the source ended inside a file the walk had
  // begun, before anything proved it whole: no file was found, but the length is what the
  // source holds of it, and the fields above tell what the walk found there. A file kept as
  // far as it reads is walked over a source that ends where it stops reading, and keeps that.
  bool cut_short = false;

  bool found() const { return ext.has_value(); }
  // Where the deep pass looks for the next file, counted from the start.
  std::uint64_t search_from() const { return proven.value_or(length); }
  // How far, from the start, the pass is inside the file for its depth: past it, the pass is
  // only inside what the file declares.
  std::uint64_t vouched_to() const { return std::min(vouched.value_or(length), search_from()); }
  // Where the stretch that may hold files written over this one begins, from the start.
  std::uint64_t open_start() const {
    return std::min(open_from.value_or(search_from()), search_from());
  }
  // The file as far as `to` from its start, when it is longer: what its walk found before
  // there (where its end was assumed, where its data opens, its own parts, its structure, how
  // far it vouches for itself) stays, and nothing past it.
  Carved cut_to(std::uint64_t to) const;
  friend bool operator==(const Carved&, const Carved&) = default;
};

// A read error of the source ends the scan; everything the data says is a value.
using CarveHit = Result<Carved>;

inline CarveHit no_hit() {
  return Carved{};
}
inline CarveHit carved(std::uint64_t length, std::string_view ext) {
  return Carved{length, ext};
}
// A hit whose structure vouches only for its first `vouched` bytes, when that is less than all.
inline CarveHit vouching(Carved hit, std::optional<std::uint64_t> vouched) {
  if (vouched && *vouched < hit.length) hit.vouched = vouched;
  return hit;
}

// The deep pass looks for a file's start only where a sector of the source starts, so only
// there need a carved file name the parts of its own.
inline constexpr std::uint64_t kCandidateSector = 512;
// More parts than this are not kept for one file: the ones furthest in may then come back as
// files of their own, which costs a duplicate rather than a file written over them.
inline constexpr std::size_t kMaxOwnParts = 65536;

// A carved file's own parts, gathered as its walk meets them, in any order and as often as
// its tables name them: keeps those that start on a sector, each once, and of them the
// kMaxOwnParts nearest the file's start.
class OwnParts {
 public:
  // `file_start` is the file's absolute offset on the source; parts before `from` are not
  // kept.
  explicit OwnParts(std::uint64_t file_start, std::uint64_t from = 0)
      : file_start_(file_start), from_(from) {}

  // Called once a part, as often as a film has frames: kept here to be inlined.
  void add(std::uint64_t at, std::uint64_t len) {
    if (at < from_ || at > ceiling_ || saturating_add(file_start_, at) % kCandidateSector != 0) {
      return;
    }
    const OwnPart part{at, len};
    rising_ = rising_ && (parts_.empty() || parts_.back() < part);
    parts_.push_back(part);
    // Trimmed now and then rather than at every part: a table of millions of entries costs its
    // own length and a few sorts of the parts kept.
    if (parts_.size() >= 2 * kMaxOwnParts) trim();
  }
  // Makes room for `parts` more, as many as a table about to be walked names, so that the
  // parts of a long one are not copied again and again as they grow.
  void expect(std::size_t parts) {
    parts_.reserve(std::min(parts_.size() + std::min(parts, 2 * kMaxOwnParts), 2 * kMaxOwnParts));
  }
  // The parts kept, in rising order.
  std::vector<OwnPart> take();

 private:
  void trim();

  std::uint64_t file_start_;
  std::uint64_t from_;
  std::uint64_t ceiling_ = UINT64_MAX;
  std::vector<OwnPart> parts_;
  // Whether every part so far came after the one before: a table names its frames in order,
  // mostly, and then they need neither sorting nor weeding of doubles.
  bool rising_ = true;
};

// The carvers' limits: nothing longer is carved. One JPEG or PNG; one TIFF-based picture, whose
// directories must also lie below it; one ISO base media file.
inline constexpr std::uint64_t kPhotoCap = 200ull << 20;
inline constexpr std::uint64_t kTiffCap = 400ull << 20;
inline constexpr std::uint64_t kBmffCap = 64ull << 30;

// Reads that run off the end of the source give nullopt; other read errors pass up.
using MaybeBytes = Result<std::optional<Bytes>>;
using MaybeU32 = Result<std::optional<std::uint32_t>>;
// The length of a whole JPEG, or nullopt when none ends within its cap.
using JpegEnd = Result<std::optional<std::uint64_t>>;

// Fills `out` with the bytes at offset: from the window when it holds them all, otherwise
// straight from the source. False when the source ends first.
Result<bool> peek_into(WindowReader& window, std::uint64_t offset, std::span<std::uint8_t> out);

// Exactly N bytes at offset, or nullopt when the source ends first. Copies, never allocates.
template <std::size_t N>
Result<std::optional<std::array<std::uint8_t, N>>> peek_bytes(WindowReader& window,
                                                              std::uint64_t offset) {
  std::array<std::uint8_t, N> out{};
  auto got = peek_into(window, offset, out);
  if (!got) return got.error();
  if (!got.value()) return std::optional<std::array<std::uint8_t, N>>{};
  return std::optional<std::array<std::uint8_t, N>>{out};
}

// N bytes at offset without moving the window, once it holds anything: the headers of a
// walk that jumps (segments, boxes) may lie far apart, and a megabyte read for each would cost
// more than the bytes read straight.
template <std::size_t N>
Result<std::optional<std::array<std::uint8_t, N>>> peek_near(WindowReader& window,
                                                             std::uint64_t offset) {
  if (const auto held = window.held_at(offset); held.size() >= N) {
    std::array<std::uint8_t, N> out{};
    std::copy_n(held.begin(), N, out.begin());
    return std::optional<std::array<std::uint8_t, N>>{out};
  }
  if (window.held_at(window.start()).empty()) return peek_bytes<N>(window, offset);
  std::array<std::uint8_t, N> out{};
  auto st = window.source().read_exact_at(offset, out);
  if (st) return std::optional<std::array<std::uint8_t, N>>{out};
  if (st.error().is_end_of_data()) return std::optional<std::array<std::uint8_t, N>>{};
  return st.error();
}

// The little-endian u32 at offset.
MaybeU32 peek_u32(WindowReader& window, std::uint64_t offset);

// The CRC-32 that archive formats protect their headers and members with.
std::uint32_t crc32_of(std::span<const std::uint8_t> bytes);

// Exactly len bytes at offset, gathered through the window; nullopt when the range passes
// the end of the source or the window runs dry first.
MaybeBytes read_range(WindowReader& window, std::uint64_t offset, std::uint64_t len);
// Bytes already held in memory, walked through a window that shows them all in place rather
// than copying them a window at a time. The bytes must outlive it.
class MemoryWindow {
 public:
  explicit MemoryWindow(std::span<const std::uint8_t> bytes) : source_(bytes), window_(source_) {
    window_.lend(0, bytes);
  }
  MemoryWindow(const MemoryWindow&) = delete;
  MemoryWindow& operator=(const MemoryWindow&) = delete;

  WindowReader& window() { return window_; }

 private:
  SliceSource source_;
  WindowReader window_;
};

// read_range for lengths taken from media data: above 64 MiB nothing is read at all.
MaybeBytes read_range_vec(WindowReader& window, std::uint64_t offset, std::uint64_t len);

// Sniffing. Each looks at the first bytes of a sector (at most 64) and allocates nothing.
SniffClass sniff_header(std::span<const std::uint8_t> bytes);
DocKind sniff_document(std::span<const std::uint8_t> bytes);
MediaKind sniff_media(std::span<const std::uint8_t> bytes);
// Whether a sector's first bytes show that another file starts there, for the walks that
// search a document's data for its end. Only signatures of at least four fixed bytes count:
// compressed data looks like an audio frame sync every few thousand sectors.
bool starts_another_file(std::span<const std::uint8_t> bytes);
// Whether a sniffed class's signature has those four fixed bytes.
bool is_distinct(SniffClass cls);

// One MPEG audio or ADTS frame header, as the frame parsers read it.
struct AudioFrame {
  static constexpr std::uint8_t kMpeg = 0;
  static constexpr std::uint8_t kAdts = 1;
  static constexpr std::uint8_t kNone = 2;

  std::uint64_t length = 0;
  std::uint8_t kind = kNone;
  std::uint8_t version = 0;
  std::uint8_t layer = 0;
  std::uint8_t rate_index = 0;

  bool valid() const { return kind != kNone; }
};

// Both need only the first bytes of a frame: 4 for MPEG audio, 6 for ADTS; fewer is no frame.
AudioFrame parse_mpeg_frame(std::span<const std::uint8_t> bytes);
AudioFrame parse_adts_frame(std::span<const std::uint8_t> bytes);

struct PassMemory;

// The carvers. `start` is the absolute offset of the signature on the window's source. With
// the memory of a deep pass, whose candidates come in rising order on one source, a walk
// reuses what the walks before it learnt; its result is the same either way.
JpegEnd jpeg_end(WindowReader& window, std::uint64_t start, std::uint64_t cap,
                 PassMemory* memory = nullptr);
// With `parts` off, the film walk proves where the file ends and reads none of its sample
// tables, which verification has no use for.
CarveHit bmff_walk(WindowReader& window, std::uint64_t start, std::uint64_t cap,
                   PassMemory* memory = nullptr, bool parts = true);
// The PNG chunk walk of the deep pass; the 8-byte signature was already checked.
CarveHit png_walk(WindowReader& window, std::uint64_t start, std::uint64_t cap = kPhotoCap);
CarveHit carve_document(WindowReader& window, std::uint64_t start, DocKind kind);
CarveHit carve_media_file(WindowReader& window, std::uint64_t start, MediaKind kind, bool verify);

// The carver the deep pass runs for a sniffed class, with that class's limit and extension.
CarveHit carve_candidate(WindowReader& window, std::uint64_t start, SniffClass cls,
                         PassMemory* memory = nullptr);

}  // namespace tsn
