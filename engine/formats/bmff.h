// ISO base media files: HEIF photos, camera RAW of the newer kind, and films: the format's row of
// the table, the functions of bmff.cpp it names, and what the walks of their top-level boxes
// remember across the candidates of one deep pass.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <vector>

#include "engine/internal/formats.h"

namespace tsn {

bool sniff_bmff(ByteView b);
CarveHit carve_bmff(WindowReader& window, const CarveAt& at);
std::string_view bmff_header_name(ByteView head);

inline constexpr ExtFacts kBmffExts[] = {boxed("heic", FileKind::Photo, ImageToolUse::Verdict),
                                         boxed("heif", FileKind::Photo, ImageToolUse::Verdict),
                                         boxed("avif", FileKind::Photo, ImageToolUse::Verdict),
                                         boxed("cr3", FileKind::Photo, ImageToolUse::Preview),
                                         boxed("mp4", FileKind::Video),
                                         boxed("mov", FileKind::Video),
                                         boxed("m4v", FileKind::Video),
                                         boxed("3gp", FileKind::Video),
                                         boxed("insv", FileKind::Video),
                                         boxed("lrv", FileKind::Video)};
// The box type "ftyp" follows the 4-byte box size.
inline constexpr Format kBmffFormat = with_header_name(
    format_row({SniffClass::Bmff}, kBmffExts, kBmffCap, 12, 4, sniff_bmff, carve_bmff, {4, "ftt"}),
    bmff_header_name);

// What a run of top-level boxes holds that decides whether a file is whole and how it is open,
// in absolute offsets on the source.
struct TopBoxes {
  // Where the first media box's contents start.
  std::optional<std::uint64_t> media_contents;
  // A movie, fragment or metadata box is among them.
  bool metadata = false;
  // The first movie box that does not run to the end of the source, and where its contents
  // start.
  std::optional<Stretch> movie;
  std::uint64_t movie_contents = 0;
  // The box whose size runs to the end of the source; it is always the last.
  std::optional<std::uint64_t> open_box;
  std::optional<std::uint64_t> last_box;
  // The last box is a media box, whose size no box after it proves.
  bool last_media = false;

  // The boxes that follow these.
  void then(const TopBoxes& after);
};

// How a walk of top-level boxes stopped where it did.
enum class TopEnd : std::uint8_t {
  // A box the walk does not know, or the end of the source: the file ends here.
  Clean,
  // A box too short or too long for the source: there is no file.
  Bad,
  // A box that passes the walk's cap: a walk from further on may go on.
  Cap,
};

// Where a walk that stood at a box went on to, and what the boxes on the way hold. Every step
// was decided by the bytes and the source's size alone, so a later walk that comes to the
// same box takes the same steps, as long as its cap reaches `to`.
struct TopLink {
  std::uint64_t to = 0;
  TopEnd end = TopEnd::Clean;
  TopBoxes boxes;
};

// The links of the top-level box walks of one deep pass, for positions ahead of it. A card
// with a file header at every sector whose boxes all chain on to the same far end would
// otherwise cost each candidate a walk to that end.
//
// A walk looks up and records only the first box it stands at in each sector: two walks that
// meet go on together, so the later one finds the earlier one's link by the next sector.
class TopBoxMemo {
 public:
  // More links than this are not kept, nor more checkpoints of one walk.
  static constexpr std::size_t kMaxLinks = std::size_t{1} << 15;

  // Starts a walk from `start`; links behind it are of no further use and go.
  void begin(std::uint64_t start);
  // The link at a checkpoint (ChainMemo::checkpoint); the checkpoint is kept as part of the
  // walk.
  const TopLink* visit(std::uint64_t at);
  // The walk has passed boxes that hold `boxes`, with nothing after them yet.
  void pass(const TopBoxes& boxes);
  // The walk stopped at `to` having passed `walked`: every checkpoint it kept learns where it
  // went.
  void learn(std::uint64_t to, TopEnd end, const TopBoxes& walked);

 private:
  struct Visit {
    std::uint64_t at = 0;
    // What the walk has passed since, as far as it decides a later walk from here.
    TopBoxes after;
  };

  void thin_path();
  void thin_links();

  // By position, so that those behind the pass go in one step.
  std::map<std::uint64_t, TopLink> links_;
  std::vector<Visit> path_;
  // Checkpoints the walk has come to, and of them the nth kept.
  std::uint64_t visits_ = 0;
  std::uint64_t stride_ = 1;
  // The first visits that have not yet seen a media, metadata or movie box after them.
  std::size_t without_media_ = 0;
  std::size_t without_metadata_ = 0;
  std::size_t without_movie_ = 0;
};

}  // namespace tsn
