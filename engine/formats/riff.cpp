#include "engine/formats/riff.h"

#include <algorithm>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/internal/pass_memory.h"

namespace tsn {
namespace {

struct RiffForm {
  const char* form;
  std::string_view ext;
  std::uint64_t cap;
  // What the first chunk must be; empty: any of valid characters.
  std::string_view first_chunks[3];
  // Whether "AVIX" continuation parts may follow the form.
  bool continued = false;
};

// The 32-bit size field bounds a WAVE; an AVI grows past it with continuation parts.
constexpr RiffForm kForms[] = {
    {"AVI ", "avi", 64ull << 30, {"LIST"}, true},
    {"WAVE", "wav", 4ull << 30, {}},
    {"WEBP", "webp", 400ull << 20, {"VP8 ", "VP8L", "VP8X"}},
};

// OpenDML writers start a new part every gigabyte or so; this many reach far past the cap.
constexpr int kMaxContinuations = 4096;
// The form's header and its first chunk's header; what the chunks hold, the form's structure
// does not account for.
constexpr std::uint64_t kFormHeaders = 20;

bool is_chunk_char(std::uint8_t c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' ||
         c == ' ';
}

const RiffForm* form_of(ByteView header) {
  for (const RiffForm& form : kForms) {
    if (bytes_at(header, 8, form.form, 4)) return &form;
  }
  return nullptr;
}

bool first_chunk_allowed(const RiffForm& form, ByteView header) {
  if (form.first_chunks[0].empty()) return true;
  return std::any_of(
      std::begin(form.first_chunks), std::end(form.first_chunks),
      [&](std::string_view id) { return !id.empty() && bytes_at(header, 12, id.data(), 4); });
}

// More chunks than the movie lists of any writer hold; each costs a header, so a walk is
// linear in the file's size either way.
constexpr std::uint32_t kMaxMovieChunks = 1 << 22;
// The walk keeps the first chunk it stands on in each stretch of this many bytes of the
// source as its structure, and there looks up and feeds the pass's memo of its level: two walks
// that meet go on together, so a later walk that comes into this one's chunks stands on one of
// those by the next stretch. The stretches are the source's, not counted from each file's
// start, or walks that met out of step would share none.
constexpr std::uint64_t kCheckpointStride = 4096;

// The frames of an AVI: the data of the chunks in its movie lists ("movi", and the "rec "
// lists inside them). A motion-JPEG movie's frames are whole pictures, each where its chunk
// says, and stay the movie's own.
//
// The walk also tells how far the chunks vouch for the form's bytes. The header where a chunk
// ends proves its size, and so does the end of what holds it, for a last chunk that reaches
// it; but a recorder writes the sizes of a movie list and of a sound's data before their
// contents and fixes them only once it is done, so only a chain of chunks inside that reaches
// its end vouches for a last movie list, and nothing for a last sound's data. A recording cut
// off by power loss is vouched for up to where its chain of chunk headers breaks.
class MovieFrames {
 public:
  MovieFrames(WindowReader& window, std::uint64_t start, PassMemory* memory)
      : window_(window), start_(start), memory_(memory), own_(start, kFormHeaders) {}

  // Walks the chunks in [from, to), counted from the file's start, until one does not fit, and
  // answers how far they vouch for the file's bytes (`to` when wholly). Nullopt when the walk
  // came into the chunks of a file the pass is inside: this form is a piece of that file.
  Result<std::optional<std::uint64_t>> walk(std::uint64_t from, std::uint64_t to, bool in_movie,
                                            int depth = 0) {
    ChainMemo* memo = memory_ != nullptr ? &memory_->riff_chunks[depth] : nullptr;
    // Every later candidate starts past this file's start, so no walk of theirs stands before it.
    if (memo != nullptr) memo->begin(start_);
    // How far the last chunk walked vouches for, if nothing after it proves its size.
    std::uint64_t unproven = from;
    bool sized_ahead = false;
    std::uint64_t pos = from;
    for (; pos + 8 <= to && chunks_ < kMaxMovieChunks; ++chunks_) {
      if (!last_ || (start_ + pos) / kCheckpointStride != *last_ / kCheckpointStride) {
        if (memory_ != nullptr && memory_->claimed.holds(start_ + pos)) {
          held_ = {start_ + pos, chunks_, 0};
          return piece(memo, to);
        }
        checkpoints_.push_back(pos);
        if (memo != nullptr && leads_to_held(*memo, start_ + pos, to)) return piece(memo, to);
      }
      last_ = start_ + pos;
      auto header = peek_bytes<12>(window_, start_ + pos);
      if (!header) return header.error();
      if (!header.value()) break;
      const auto& h = *header.value();
      if (!std::all_of(h.begin(), h.begin() + 4, is_chunk_char)) break;
      // A camera that pads its frames to whole sectors stops on one, and writes its next file
      // from there: in a movie list its header reads as one more chunk, whose size may well fit.
      // A file of its own starting on a sector proves nothing of this one past it.
      if (in_movie) {
        auto another = starts_file_at(start_ + pos);
        if (!another) return another.error();
        if (another.value()) return Vouched{pos};
      }
      const std::uint32_t size = le32(h, 4);
      const std::uint64_t end = pos + 8 + std::uint64_t{size};
      // This header proves the chunk before it; nothing proves its own size.
      if (end > to) return Vouched{pos + 8};
      const bool list = bytes_at(h, 0, "LIST", 4) && size >= 4;
      unproven = pos + 8;
      sized_ahead = bytes_at(h, 0, "data", 4);
      if (list && depth < 2 && bytes_at(h, 8, in_movie ? "rec " : "movi", 4)) {
        auto inner = walk(pos + 12, end, true, depth + 1);
        if (!inner) return inner;
        if (!inner.value()) return piece(memo, to);
        unproven = *inner.value();
        sized_ahead = unproven < end;
      } else if (in_movie && !list && size > 0) {
        own_.add(pos + 8, size);
      }
      pos = end + (size & 1);
    }
    const bool reached_end = pos + 8 > to;
    return Vouched{reached_end && !sized_ahead ? to : unproven};
  }

  std::vector<OwnPart> parts() { return own_.take(); }

  // Whether the sector that starts at `at` sniffs as the start of a file of its own.
  Result<bool> starts_file_at(std::uint64_t at) {
    if (at % kCandidateSector != 0 || window_.source().size() - at < kSniffed) return false;
    auto head = peek_bytes<kSniffed>(window_, at);
    if (!head) return head.error();
    return head.value() && starts_another_file(*head.value());
  }
  std::vector<std::uint64_t> structure() { return std::move(checkpoints_); }

 private:
  using Vouched = std::optional<std::uint64_t>;
  // What a sector's start is sniffed by.
  static constexpr std::size_t kSniffed = 64;

  // Whether an earlier walk at this level stood at `at` and went on to the structure of a file
  // the pass is still inside. Its steps were decided by the bytes, and a bound as far or further
  // lets every one of its chunks fit, so this walk would take them too, unless the chunk limit
  // stopped it first: it would come to that structure, and no file.
  bool leads_to_held(ChainMemo& memo, std::uint64_t at, std::uint64_t to) {
    const ChainLink* link = memo.visit({at, chunks_, 0}, start_ + to);
    if (link == nullptr || chunks_ + link->steps >= kMaxMovieChunks ||
        !memory_->claimed.holds(link->to)) {
      return false;
    }
    held_ = {link->to, chunks_ + link->steps, 0};
    return true;
  }

  // The walk came to held structure, at this level or inside it: the checkpoints this level
  // stood at learn where a walk bounded as far as `to` goes from them.
  Vouched piece(ChainMemo* memo, std::uint64_t to) {
    if (memo != nullptr) memo->learn(held_, start_ + to);
    return Vouched{};
  }

  WindowReader& window_;
  std::uint64_t start_;
  PassMemory* memory_;
  OwnParts own_;
  std::vector<std::uint64_t> checkpoints_;
  // The last chunk stood on, absolute.
  std::optional<std::uint64_t> last_;
  std::uint32_t chunks_ = 0;
  // Where the walk came to held structure, absolute, and after how many chunks.
  ChainVisit held_;
};

// An AVI's parts together: how long they are, and how far their chunks vouch for them.
struct AviParts {
  std::uint64_t length = 0;
  std::uint64_t vouched = 0;
};

// The first part of an AVI, `first` bytes long with its pad byte, and the "RIFF" parts of the
// "AVIX" form that follow it, each a continuation of its movie data, their chunks walked as
// each is met; a part the source cuts short is left out. The header of a part proves the
// length of the part before it. Answers nullopt when the walk came into the chunks of a file
// the pass is inside.
Result<std::optional<AviParts>> walk_parts(WindowReader& window, std::uint64_t start,
                                           ByteView header, std::uint64_t first,
                                           MovieFrames& frames) {
  const std::uint64_t room = window.source().size() - start;
  AviParts parts{first, 0};
  // Every part is a form of its own, whose chunks start 12 bytes in.
  std::uint64_t part = 0;
  std::uint64_t part_end = 8 + std::uint64_t{le32(header, 4)};
  for (int continuations = 0;; ++continuations) {
    auto walked = frames.walk(part + 12, std::min(part_end, parts.length), false);
    if (!walked) return walked.error();
    if (!walked.value()) return std::optional<AviParts>{};
    parts.vouched = *walked.value();
    if (continuations == kMaxContinuations) break;
    auto next_header = peek_bytes<12>(window, start + parts.length);
    if (!next_header) return next_header.error();
    if (!next_header.value()) break;
    const auto& h = *next_header.value();
    if (!bytes_at(h, 0, "RIFF", 4) || !bytes_at(h, 8, "AVIX", 4)) break;
    const std::uint32_t size = le32(h, 4);
    if (size < 4) break;
    const std::uint64_t next = saturating_add(parts.length, std::uint64_t{size} + 8 + (size & 1));
    if (next > room) break;
    part = parts.length;
    part_end = parts.length + 8 + size;
    parts.length = next;
  }
  return std::optional<AviParts>{parts};
}

}  // namespace

// A form whose header states its size, RIFF's or AIFF's: the size is trusted only when the
// first chunk fits inside it and the whole form inside the source. Writers pad an odd-sized
// form to an even length; a file that lost only that pad byte to the source's end is still
// whole. `room` is the source's size less the start.
std::optional<std::uint64_t> sized_form_length(ByteView header, bool big_endian,
                                               std::uint64_t room) {
  const std::uint32_t declared = big_endian ? be32(header, 4) : le32(header, 4);
  if (declared < 12) return std::nullopt;
  if (!std::all_of(header.begin() + 12, header.begin() + 16, is_chunk_char)) return std::nullopt;
  const std::uint32_t first = big_endian ? be32(header, 16) : le32(header, 16);
  if (std::uint64_t{first} + 8 > declared - 4) return std::nullopt;
  const std::uint64_t length = std::uint64_t{declared} + 8 + (declared & 1);
  if (length <= room) return length;
  if ((declared & 1) != 0 && length - 1 == room) return room;
  return std::nullopt;
}

bool sniff_riff(ByteView b) {
  if (!bytes_at(b, 0, "RIFF", 4)) return false;
  if (!bytes_at(b, 8, "WAVE", 4) && !bytes_at(b, 8, "AVI ", 4) && !bytes_at(b, 8, "WEBP", 4)) {
    return false;
  }
  return le32(b, 4) > 11;
}

CarveHit carve_riff(WindowReader& window, const CarveAt& at) {
  auto header = peek_bytes<20>(window, at.start);
  if (!header) return header.error();
  if (!header.value()) return no_hit();
  const ByteView h = *header.value();
  const RiffForm* form = form_of(h);
  if (form == nullptr || !first_chunk_allowed(*form, h)) return no_hit();
  auto length = sized_form_length(h, false, window.source().size() - at.start);
  if (!length) return no_hit();
  // Continuations only add to the first part.
  if (*length > std::min(form->cap, at.cap)) return no_hit();
  if (!form->continued) {
    // A sound's or a picture's chunks are few, and none of them is a piece of another file.
    MovieFrames chunks(window, at.start, nullptr);
    auto vouched = chunks.walk(12, std::min(*length, 8 + std::uint64_t{le32(h, 4)}), false);
    if (!vouched) return vouched.error();
    return vouching(Carved{*length, form->ext, std::nullopt, kFormHeaders}, *vouched.value());
  }
  MovieFrames frames(window, at.start, at.memory);
  auto parts = walk_parts(window, at.start, h, *length, frames);
  if (!parts) return parts.error();
  if (!parts.value() || parts.value()->length > std::min(form->cap, at.cap)) return no_hit();
  return vouching(Carved{parts.value()->length, form->ext, std::nullopt, kFormHeaders,
                         frames.parts(), frames.structure()},
                  parts.value()->vouched);
}

}  // namespace tsn
