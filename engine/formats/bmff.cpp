#include "engine/formats/bmff.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <iterator>
#include <optional>
#include <utility>
#include <vector>

#include "engine/internal/pass_memory.h"

namespace tsn {
namespace {

constexpr std::uint64_t kBoxHeader = 8;
// The movie box whose sample tables are read: a few megabytes for hours of film, so a larger
// one is not a camera's.
constexpr std::uint64_t kMaxMovieBox = 64ull << 20;

// The box types that may stand at the top level of a file; any other ends it.
constexpr char kTopLevelBoxes[][5] = {"ftyp", "moov", "mdat", "free", "skip", "wide",
                                      "uuid", "meta", "pdin", "moof", "mfra", "styp",
                                      "sidx", "prft", "pnot", "PICT", "idat", "iinf"};

struct BrandExt {
  char brand[5];
  std::string_view ext;
};

constexpr BrandExt kBrandExts[] = {
    {"3gp4", "3gp"},  {"3gp5", "3gp"},  {"3gp6", "3gp"},  {"3g2a", "3gp"},  {"M4V ", "m4v"},
    {"M4VH", "m4v"},  {"M4VP", "m4v"},  {"avif", "avif"}, {"crx ", "cr3"},  {"heic", "heic"},
    {"heim", "heic"}, {"heis", "heic"}, {"heix", "heic"}, {"hevc", "heic"}, {"mif1", "heic"},
    {"msf1", "heic"}, {"qt  ", "mov"},
};

bool is_type(ByteView type, const char* name) {
  return std::memcmp(type.data(), name, 4) == 0;
}

// One box's header: its type, its header's length and its whole length.
struct BoxHeader {
  ByteView type;
  std::uint64_t header = kBoxHeader;
  std::uint64_t length = 0;
  // The size field was 0: the box runs to the end of what holds it.
  bool to_end = false;

  bool is(const char* name) const { return is_type(type, name); }
};

// The header at the front of `bytes` (up to 16 of them), for a box in a container with `room`
// bytes left from its start; nullopt when fewer than 8 bytes are left. A 64-bit size the bytes
// do not hold gives a length of 0, which no box has.
std::optional<BoxHeader> box_header(ByteView bytes, std::uint64_t room) {
  if (bytes.size() < kBoxHeader) return std::nullopt;
  BoxHeader box{bytes.subspan(4, 4), kBoxHeader, be32(bytes, 0)};
  if (box.length == 1) {
    box.header = 2 * kBoxHeader;
    box.length = bytes.size() < 2 * kBoxHeader ? 0 : be64(bytes, 8);
  } else if (box.length == 0) {
    box.length = room;
    box.to_end = true;
  }
  return box;
}

bool is_top_level(const BoxHeader& box) {
  return std::any_of(std::begin(kTopLevelBoxes), std::end(kTopLevelBoxes),
                     [&](const char* type) { return box.is(type); });
}

std::string_view ext_for_brand(std::span<const std::uint8_t> brand) {
  for (const BrandExt& row : kBrandExts) {
    if (std::memcmp(brand.data(), row.brand, 4) == 0) return row.ext;
  }
  return "mp4";
}

// The 8 bytes at pos: for a walk that jumps, where they lie without moving the window; for one
// that steps through boxes one after another, through its window.
Result<std::optional<std::array<std::uint8_t, 8>>> peek_header(WindowReader& window,
                                                               std::uint64_t pos, bool jumps) {
  return jumps ? peek_near<8>(window, pos) : peek_bytes<8>(window, pos);
}

// The box header at pos, its 64-bit size too when it has one, for a box with `room` bytes
// left of what holds it; nullopt when the source has fewer than 8 bytes left.
Result<std::optional<BoxHeader>> peek_box(WindowReader& window, std::uint64_t pos,
                                          std::uint64_t room, bool jumps,
                                          std::array<std::uint8_t, 16>& bytes) {
  // Nearly every header lies in what the window shows already.
  if (const auto held = window.held_at(pos); held.size() >= bytes.size()) {
    std::copy_n(held.begin(), bytes.size(), bytes.begin());
    return box_header(bytes, room);
  }
  auto head = peek_header(window, pos, jumps);
  if (!head) return head.error();
  if (!head.value()) return std::optional<BoxHeader>{};
  std::copy(head.value()->begin(), head.value()->end(), bytes.begin());
  std::size_t n = kBoxHeader;
  if (be32(bytes, 0) == 1) {
    auto wide = peek_header(window, pos + kBoxHeader, jumps);
    if (!wide) return wide.error();
    if (wide.value()) {
      std::copy(wide.value()->begin(), wide.value()->end(), bytes.begin() + kBoxHeader);
      n = 2 * kBoxHeader;
    }
  }
  return box_header(std::span(bytes).first(n), room);
}

// Calls f(type, contents) for each box that fits in `within` of the source, in order, up to
// the first that does not; an error of f ends the walk.
template <class F>
Status for_each_box(WindowReader& window, Stretch within, F&& f) {
  std::array<std::uint8_t, 16> bytes{};
  for (std::uint64_t pos = within.from; pos < within.to;) {
    const std::uint64_t room = within.to - pos;
    auto box = peek_box(window, pos, room, false, bytes);
    if (!box) return box.error();
    const std::optional<BoxHeader>& b = box.value();
    if (!b || b->length < b->header || b->length > room) return {};
    if (auto st = f(b->type, Stretch{pos + b->header, pos + b->length}); !st) return st;
    pos += b->length;
  }
  return {};
}

// Big-endian numbers of 4 or 8 bytes from a movie box's sample tables, which lie apart and are
// read side by side, each at rising offsets. A number comes from bytes already in memory when
// the walk's window or the movie box's shows it; otherwise through a small buffer of the
// reader's own, filled with no more than the entries its table uses, so that a movie box of
// many small tables costs its own bytes rather than a window's each.
class TableReader {
 public:
  TableReader(const WindowReader& walk, const WindowReader& movie) : walk_(walk), movie_(movie) {}

  // The number of `width` bytes at offset, which lies inside `table`: the entries in use of one
  // table, and its fields before them.
  Result<std::uint64_t> at(std::uint64_t offset, std::size_t width, Stretch table) {
    if (offset >= buffer_at_ && offset - buffer_at_ + width <= buffer_.size()) {
      return number(buffer_, offset - buffer_at_, width);
    }
    for (const WindowReader* held : {&walk_, &movie_}) {
      if (const auto bytes = held->held_at(offset); bytes.size() >= width) {
        return number(bytes, 0, width);
      }
    }
    return fill(offset, width, table);
  }

 private:
  // A step back to the entry before, as walking runs of chunks takes, needs no second fill.
  static constexpr std::uint64_t kLookBehind = 16;
  static constexpr std::uint64_t kBuffer = 64 << 10;

  static std::uint64_t number(std::span<const std::uint8_t> bytes, std::size_t at,
                              std::size_t width) {
    return width == 8 ? be64(bytes, at) : std::uint64_t{be32(bytes, at)};
  }

  Result<std::uint64_t> fill(std::uint64_t offset, std::size_t width, Stretch table) {
    const std::uint64_t from = std::max(table.from, offset - std::min(offset, kLookBehind));
    const std::uint64_t to = std::max(std::min(table.to, from + kBuffer), offset + width);
    buffer_.resize(to - from);
    if (walk_.source().read_exact_at(from, std::span(buffer_.data(), buffer_.size()))) {
      buffer_at_ = from;
      return number(buffer_, offset - from, width);
    }
    // Only the entry itself decides: a table lies inside its movie box, inside the source, so
    // only a source that shrank leaves it short, and then its entries are taken as 0.
    buffer_.resize(0);
    std::array<std::uint8_t, 8> bytes{};
    const auto entry = std::span(bytes).first(width);
    if (auto st = walk_.source().read_exact_at(offset, entry); !st) {
      if (st.error().is_end_of_data()) return std::uint64_t{0};
      return st.error();
    }
    return number(entry, 0, width);
  }

  const WindowReader& walk_;
  const WindowReader& movie_;
  ReadBuffer buffer_;
  std::uint64_t buffer_at_ = 0;
};

// A full box's table: its entries of `width` bytes after `skip` bytes of fields, as many as its
// count says and its contents hold.
struct Table {
  std::uint64_t from = 0;
  std::uint64_t entries = 0;
  std::uint64_t count = 0;
  std::size_t width = 0;

  static Result<Table> of(TableReader& reader, Stretch contents, std::uint64_t skip,
                          std::size_t width) {
    if (contents.to - contents.from < skip + 4) return Table{};
    auto count = reader.at(contents.from + skip, 4, contents);
    if (!count) return count.error();
    const std::uint64_t entries = contents.from + skip + 4;
    return Table{contents.from, entries, std::min(count.value(), (contents.to - entries) / width),
                 width};
  }

  // The field at `field` bytes into entry i, of `size` bytes.
  Result<std::uint64_t> read(TableReader& reader, std::uint64_t i, std::size_t field = 0,
                             std::size_t size = 0) const {
    return reader.at(entries + i * width + field, size == 0 ? width : size,
                     {from, entries + count * width});
  }
};

// One reader for each kind of table, shared by all the tracks of a movie box.
struct TableReaders {
  TableReaders(const WindowReader& walk, const WindowReader& movie)
      : chunks(walk, movie), runs(walk, movie), sizes(walk, movie) {}

  TableReader chunks;
  TableReader runs;
  TableReader sizes;
};

// Where one track's samples start and how long each is, from its sample table's chunk
// offsets, samples per chunk and sample sizes, as offsets from the file's start. Bounded by
// the tables' sizes: every step takes an entry of one of them.
class TrackSamples {
 public:
  explicit TrackSamples(TableReaders& readers) : readers_(readers) {}

  Status take(ByteView type, Stretch contents) {
    if (is_type(type, "stco")) return table(readers_.chunks, contents, 4, 4, chunks_);
    if (is_type(type, "co64")) return table(readers_.chunks, contents, 4, 8, chunks_);
    if (is_type(type, "stsc")) return table(readers_.runs, contents, 4, 12, runs_);
    if (is_type(type, "stsz") && contents.to - contents.from >= 8) {
      auto fixed = readers_.sizes.at(contents.from + 4, 4, contents);
      if (!fixed) return fixed.error();
      fixed_size_ = fixed.value();
      return table(readers_.sizes, contents, 8, 4, sizes_);
    }
    return {};
  }

  Status parts(std::uint64_t length, OwnParts& out) {
    std::uint64_t run = 0;
    std::uint64_t sample = 0;
    // The run's samples per chunk and the next run's first chunk are read once a run, not once
    // a chunk: a film of one run names tens of thousands of chunks.
    std::optional<std::uint64_t> per_run;
    std::optional<std::uint64_t> next_first;
    out.expect(fixed_size_ != 0 ? chunks_.count : sizes_.count);
    for (std::uint64_t chunk = 0; chunk < chunks_.count; ++chunk) {
      // The run that holds this chunk: the last whose first chunk (counted from 1) is at most
      // this one.
      while (run + 1 < runs_.count) {
        if (!next_first) {
          auto next = runs_.read(readers_.runs, run + 1, 0, 4);
          if (!next) return next.error();
          next_first = next.value();
        }
        if (*next_first > chunk + 1) break;
        ++run;
        per_run.reset();
        next_first.reset();
      }
      if (!per_run) {
        per_run = 0;
        if (runs_.count > 0) {
          auto count = runs_.read(readers_.runs, run, 4, 4);
          if (!count) return count.error();
          per_run = count.value();
        }
      }
      const std::uint64_t per_chunk = *per_run;
      auto at = chunks_.read(readers_.chunks, chunk);
      if (!at) return at.error();
      // Samples of one size are sound, whose chunks start where their first sample does.
      if (fixed_size_ != 0) {
        if (per_chunk != 0 && at.value() < length) out.add(at.value(), fixed_size_ * per_chunk);
        continue;
      }
      std::uint64_t pos = at.value();
      for (std::uint64_t k = 0; k < per_chunk && sample < sizes_.count; ++k, ++sample) {
        auto size = sizes_.read(readers_.sizes, sample);
        if (!size) return size.error();
        if (pos < length) out.add(pos, size.value());
        pos = saturating_add(pos, size.value());
      }
    }
    return {};
  }

 private:
  static Status table(TableReader& reader, Stretch contents, std::uint64_t skip, std::size_t width,
                      Table& out) {
    auto got = Table::of(reader, contents, skip, width);
    if (!got) return got.error();
    out = got.value();
    return {};
  }

  TableReaders& readers_;
  Table chunks_;
  Table runs_;
  Table sizes_;
  std::uint64_t fixed_size_ = 0;
};

// The boxes on the way from a movie box to a track's sample table, each inside the one before.
constexpr const char* kTablePath[] = {"trak", "mdia", "minf", "stbl"};

// The samples of every track of a movie box: a film's frames, which are its own however much a
// motion-JPEG frame looks like a photo. Each track read is kept in `tracks`, where its contents
// start, absolute. A track that a film the pass is inside has read already is not read again:
// no writer lays two films' tracks on the same bytes, so a movie box that leads there follows
// that film's structure, and reading it once more for each such film would cost the card many
// times over. Its parts are left out: the film stays open there, which costs a duplicate at
// most.
Status movie_samples(const WindowReader& walk, Stretch movie, std::uint64_t contents,
                     std::uint64_t length, const PassMemory* memory, OwnParts& out,
                     std::vector<std::uint64_t>& tracks) {
  // The movie box is walked box after box through a window of its own, which starts out
  // showing what the walk's window holds and never reaches much past a small box.
  WindowReader window(walk.source(), std::min(WindowReader::kCapacity, movie.to - movie.from));
  window.lend(walk.start(), walk.held_at(walk.start()));
  TableReaders readers(walk, window);
  const auto descend = [&](auto& self, Stretch within, std::size_t depth) -> Status {
    return for_each_box(window, within, [&](ByteView type, Stretch contents) -> Status {
      if (!is_type(type, kTablePath[depth])) return {};
      if (depth == 0) {
        if (memory != nullptr && memory->claimed.holds(contents.from)) return {};
        tracks.push_back(contents.from);
      }
      if (depth + 1 < std::size(kTablePath)) return self(self, contents, depth + 1);
      TrackSamples samples(readers);
      auto tables = for_each_box(window, contents, [&](ByteView type, Stretch table) {
        return samples.take(type, table);
      });
      if (!tables) return tables;
      return samples.parts(length, out);
    });
  };
  return descend(descend, {contents, movie.to}, 0);
}

}  // namespace

bool sniff_bmff(ByteView b) {
  if (b.size() < 12 || !bytes_at(b, 4, "ftyp", 4)) return false;
  const std::uint32_t box_size = be32(b, 0);
  if (box_size < 16 || box_size > 512) return false;
  return std::all_of(b.begin() + 8, b.begin() + 12,
                     [](std::uint8_t c) { return c >= 0x20 && c <= 0x7E; });
}

void TopBoxes::then(const TopBoxes& after) {
  if (!media_contents) media_contents = after.media_contents;
  metadata = metadata || after.metadata;
  if (!movie) {
    movie = after.movie;
    movie_contents = after.movie_contents;
  }
  if (after.open_box) open_box = after.open_box;
  if (after.last_box) {
    last_box = after.last_box;
    last_media = after.last_media;
  }
}

void TopBoxMemo::begin(std::uint64_t start) {
  links_.erase(links_.begin(), links_.lower_bound(start));
  path_.clear();
  visits_ = 0;
  stride_ = 1;
  without_media_ = without_metadata_ = without_movie_ = 0;
}

const TopLink* TopBoxMemo::visit(std::uint64_t at) {
  if (visits_++ % stride_ == 0) {
    if (path_.size() == kMaxLinks) thin_path();
    path_.push_back({at, {}});
  }
  const auto it = links_.find(at);
  return it == links_.end() ? nullptr : &it->second;
}

// A walk of hostile data may pass more checkpoints than are kept: every other one goes, and
// from then on only every other one is kept, so that what is kept still spans the whole walk.
// A later walk that starts between two comes to the next within a few sectors, and its own
// checkpoints fill the gap for the walks after it.
void TopBoxMemo::thin_path() {
  for (std::size_t i = 0; 2 * i < path_.size(); ++i) path_[i] = path_[2 * i];
  path_.resize((path_.size() + 1) / 2);
  for (std::size_t* first : {&without_media_, &without_metadata_, &without_movie_}) {
    *first = (*first + 1) / 2;
  }
  stride_ *= 2;
}

// Every other link goes, near the pass and far ahead alike, for the same reason.
void TopBoxMemo::thin_links() {
  bool drop = false;
  for (auto it = links_.begin(); it != links_.end(); drop = !drop) {
    it = drop ? links_.erase(it) : std::next(it);
  }
}

// Each visit takes only the first of each kind of box after it, so each is written once.
void TopBoxMemo::pass(const TopBoxes& boxes) {
  if (boxes.media_contents) {
    for (; without_media_ < path_.size(); ++without_media_) {
      path_[without_media_].after.media_contents = boxes.media_contents;
    }
  }
  if (boxes.metadata) {
    for (; without_metadata_ < path_.size(); ++without_metadata_) {
      path_[without_metadata_].after.metadata = true;
    }
  }
  if (boxes.movie) {
    for (; without_movie_ < path_.size(); ++without_movie_) {
      path_[without_movie_].after.movie = boxes.movie;
      path_[without_movie_].after.movie_contents = boxes.movie_contents;
    }
  }
}

void TopBoxMemo::learn(std::uint64_t to, TopEnd end, const TopBoxes& walked) {
  for (Visit& v : path_) {
    // The last box, and the open one, lie at or after every box the walk stood at.
    if (v.at >= to) continue;
    v.after.open_box = walked.open_box;
    v.after.last_box = walked.last_box;
    v.after.last_media = walked.last_media;
    links_[v.at] = TopLink{to, end, v.after};
  }
  path_.clear();
  if (links_.size() > kMaxLinks) thin_links();
}

namespace {

// What one top-level box adds to a walk.
TopBoxes one_box(const BoxHeader& box, std::uint64_t pos, std::uint64_t box_end) {
  TopBoxes one;
  if (box.is("mdat") || box.is("idat")) one.media_contents = std::min(pos + box.header, box_end);
  one.metadata = box.is("moov") || box.is("moof") || box.is("meta");
  if (box.to_end) {
    one.open_box = pos;
  } else if (box.is("moov")) {
    one.movie = Stretch{pos, box_end};
    one.movie_contents = std::min(pos + box.header, box_end);
  }
  one.last_box = pos;
  one.last_media = box.is("mdat");
  return one;
}

// The box headers of a walk that jumps from box to box: from the walk's window where it shows
// them, else from a small buffer of the walk's own, read ahead from the header, further each
// time the walk comes past it. A run of small boxes past the window then costs one read for
// many, and a walk that reads one header there a sector.
class TopHeaders {
 public:
  explicit TopHeaders(WindowReader& window) : window_(window) {}

  // The header at pos, nullopt when the source has fewer than 8 bytes left there.
  Result<std::optional<BoxHeader>> at(std::uint64_t pos) {
    const std::uint64_t room = window_.source().size() - pos;
    const std::size_t want = std::min<std::uint64_t>(bytes_.size(), room);
    if (want < kBoxHeader) return std::optional<BoxHeader>{};
    std::span<const std::uint8_t> held = window_.held_at(pos);
    if (held.size() < want) held = ahead_at(pos);
    if (held.size() < want) {
      // The bytes ahead did not read: only the header's own may end the walk.
      return peek_box(window_, pos, room, true, bytes_);
    }
    std::copy_n(held.begin(), want, bytes_.begin());
    return box_header(std::span(bytes_).first(want), room);
  }

 private:
  static constexpr std::uint64_t kMaxAhead = 64 << 10;

  std::span<const std::uint8_t> ahead_at(std::uint64_t pos) {
    if (pos < ahead_from_ || pos - ahead_from_ >= ahead_.size()) {
      const std::uint64_t n = std::min(reach_, window_.source().size() - pos);
      reach_ = std::min(2 * reach_, kMaxAhead);
      ahead_.resize(n);
      ahead_from_ = pos;
      if (!window_.source().read_exact_at(pos, std::span(ahead_.data(), n))) ahead_.resize(0);
    }
    if (pos < ahead_from_ || pos - ahead_from_ >= ahead_.size()) return {};
    return std::span(ahead_).subspan(pos - ahead_from_);
  }

  WindowReader& window_;
  ReadBuffer ahead_;
  std::uint64_t ahead_from_ = 0;
  std::uint64_t reach_ = 512;
  std::array<std::uint8_t, 16> bytes_{};
};

// The walk of a file's top-level boxes from `pos` on, each ending within the cap counted from
// `start`, up to the first that stops it: where it stopped, and how. Its count of boxes is
// bounded by the source alone, and with a pass's memo each stretch of boxes is walked by one
// candidate rather than by every one whose boxes lead there.
Result<TopEnd> walk_top(WindowReader& window, std::uint64_t start, std::uint64_t cap,
                        TopBoxMemo* memo, std::uint64_t& pos, TopBoxes& walked) {
  const std::uint64_t size = window.source().size();
  std::optional<std::uint64_t> last;
  TopHeaders headers(window);
  for (;;) {
    if (memo != nullptr && ChainMemo::checkpoint(pos, last)) {
      last = pos;
      if (const TopLink* link = memo->visit(pos)) {
        // A box on the way ends past the cap, and nothing after it counts.
        if (link->to - start > cap) return TopEnd::Cap;
        walked.then(link->boxes);
        memo->pass(link->boxes);
        pos = link->to;
        if (link->end != TopEnd::Cap) return link->end;
        continue;
      }
    }
    last = pos;
    auto header = headers.at(pos);
    if (!header) return header.error();
    if (!header.value() || !is_top_level(*header.value())) return TopEnd::Clean;
    const BoxHeader& box = *header.value();
    if (box.length < kBoxHeader || box.length > size - pos) return TopEnd::Bad;
    const std::uint64_t box_end = pos + box.length;
    if (box_end - start > cap) return TopEnd::Cap;
    const TopBoxes one = one_box(box, pos, box_end);
    walked.then(one);
    if (memo != nullptr && (one.media_contents || one.metadata || one.movie)) memo->pass(one);
    pos = box_end;
  }
}

// The boxes of a walk that stopped at `pos` without a whole film, with the box there that
// runs past the source's end when that is what stopped it. Nullopt unless the source ended
// inside the film: the walk came to its end, or to a box that would reach past it.
Result<std::optional<TopBoxes>> boxes_to_source_end(WindowReader& window, std::uint64_t pos,
                                                    TopEnd end, TopBoxes walked) {
  const std::uint64_t size = window.source().size();
  if (end == TopEnd::Clean && size - pos < kBoxHeader) return std::optional<TopBoxes>{walked};
  if (end != TopEnd::Bad) return std::optional<TopBoxes>{};
  std::array<std::uint8_t, 16> bytes{};
  auto box = peek_box(window, pos, size - pos, true, bytes);
  if (!box) return box.error();
  const std::optional<BoxHeader>& b = box.value();
  if (!b || b->length < b->header || b->length <= size - pos) return std::optional<TopBoxes>{};
  walked.then(one_box(*b, pos, size));
  return std::optional<TopBoxes>{walked};
}

// The film a walk found, from `start` to `pos`: how far its boxes prove it and where what
// they do not account for begins.
Carved film_boxes(std::uint64_t start, std::uint64_t pos, std::optional<std::string_view> ext,
                  const TopBoxes& walked) {
  const std::uint64_t length = pos - start;
  // A box header where the box before it ends proves that box's length; nothing proves the
  // last box's. Nor does the walk account for what a media box holds: the file's own tables
  // point into it, and a deleted film's media data is where the photos taken after it go.
  const std::uint64_t media_contents = *walked.media_contents - start;
  std::optional<std::uint64_t> proven;
  std::uint64_t open_from = media_contents;
  if (walked.open_box) {
    proven = *walked.open_box - start;
  } else {
    open_from = std::min(media_contents, *walked.last_box + kBoxHeader - start);
  }
  // Nor does anything prove a last media box's size, which a recorder writes before the data
  // and fixes only once it is done: the film vouches for its bytes up to that box.
  std::optional<std::uint64_t> vouched;
  if (walked.last_media && !walked.open_box) vouched = *walked.last_box - start;
  // Nor a box that runs to the end of what holds it: a film whose last box is one holds the
  // pass only up to its header, and what it declares past that is an unproven tail.
  if (walked.open_box) vouched = *walked.open_box - start;
  Carved film{length, ext, proven, open_from};
  if (vouched && *vouched < length) film.vouched = vouched;
  return film;
}

// Whether the media data from `at` holds JPEG frames: a film of them has its first frame within
// its first few sectors, where the start of a JPEG is no chance in coded video.
Result<bool> holds_jpeg_frames(WindowReader& window, std::uint64_t at) {
  constexpr std::uint64_t kLook = 4096;
  const std::uint64_t size = window.source().size();
  if (at >= size) return false;
  std::array<std::uint8_t, kLook> head{};
  const auto bytes = std::span(head).first(static_cast<std::size_t>(std::min(kLook, size - at)));
  auto got = peek_into(window, at, bytes);
  if (!got) return got.error();
  if (!got.value()) return false;
  constexpr std::array<std::uint8_t, 3> kStart{0xFF, 0xD8, 0xFF};
  return std::search(bytes.begin(), bytes.end(), kStart.begin(), kStart.end()) != bytes.end();
}

// A film the source ends inside before its walk came to a movie box: no file, but what the
// walk found of it, for a caller that keeps it as far as the source holds it. Nothing names
// its parts, so its media data is open as a cut recording's unproven tail is. A film cut
// short past its movie box tells nothing: only its tables name its frames, and reading them
// for a film the pass does not keep would cost them again for every candidate whose walk
// comes there.
Result<Carved> film_cut_short(WindowReader& window, std::uint64_t start, std::uint64_t pos,
                              TopEnd end, const TopBoxes& walked) {
  if (walked.movie || end == TopEnd::Cap) return Carved{};
  auto boxes = boxes_to_source_end(window, pos, end, walked);
  if (!boxes) return boxes.error();
  const std::optional<TopBoxes>& cut = boxes.value();
  if (!cut || !cut->media_contents || cut->movie) return Carved{};
  // With nothing to name its frames, every frame of a film of JPEG frames would pass for a
  // photo, so such a film's media data stays its own.
  auto frames = holds_jpeg_frames(window, *cut->media_contents);
  if (!frames) return frames.error();
  if (frames.value()) return Carved{};
  Carved film = film_boxes(start, window.source().size(), std::nullopt, *cut);
  film.cut_short = true;
  return film;
}

}  // namespace

// A file is whole when its top-level boxes chain to a clean end and it holds both media data
// and the metadata that describes it.
CarveHit bmff_walk(WindowReader& window, std::uint64_t start, std::uint64_t cap, PassMemory* memory,
                   bool parts) {
  auto head = peek_bytes<12>(window, start);
  if (!head) return head.error();
  if (!head.value() || !is_type(std::span(*head.value()).subspan(4, 4), "ftyp")) return no_hit();
  const std::string_view ext = ext_for_brand(std::span(*head.value()).subspan(8, 4));

  TopBoxMemo* memo = memory != nullptr ? &memory->bmff_boxes : nullptr;
  if (memo != nullptr) memo->begin(start);
  std::uint64_t pos = start;
  TopBoxes walked;
  auto end = walk_top(window, start, cap, memo, pos, walked);
  if (!end) return end.error();
  if (memo != nullptr) memo->learn(pos, end.value(), walked);
  if (end.value() != TopEnd::Clean || !walked.media_contents || !walked.metadata) {
    return film_cut_short(window, start, pos, end.value(), walked);
  }
  Carved film = film_boxes(start, pos, ext, walked);
  const std::optional<Stretch>& movie = walked.movie;
  if (!movie) return film;
  // A header inside an earlier film whose boxes lead to that film's movie box is a piece of
  // it: its frames are the earlier film's, and its movie box need not be read again.
  if (memory != nullptr && memory->claimed.holds(movie->from)) return no_hit();
  // A movie box larger than any camera writes names no parts: the film stays open all the
  // same, and its frames may come back as files of their own.
  OwnParts own(start, *film.open_from);
  std::vector<std::uint64_t> tracks;
  if (parts && movie->to - walked.movie_contents <= kMaxMovieBox) {
    auto samples =
        movie_samples(window, *movie, walked.movie_contents, film.length, memory, own, tracks);
    if (!samples) return samples.error();
  }
  film.own_parts = own.take();
  film.structure = {movie->from - start};
  for (const std::uint64_t track : tracks) film.structure.push_back(track - start);
  return film;
}

std::string_view bmff_header_name(ByteView head) {
  if (head.size() < 12 || !is_type(head.subspan(4, 4), "ftyp")) return {};
  return ext_for_brand(head.subspan(8, 4));
}

CarveHit carve_bmff(WindowReader& window, const CarveAt& at) {
  return bmff_walk(window, at.start, at.cap, at.memory);
}

}  // namespace tsn
