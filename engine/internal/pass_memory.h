// What the walks of one deep pass remember for the candidates after their own. Candidates
// come in rising order, and on a card made of repeated headers each candidate's walk follows
// much the same way as the one before it; without this memory every candidate would walk it
// again, and the pass would grow with the square of the card's size.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <unordered_map>
#include <vector>

#include "engine/formats/bmff.h"
#include "engine/internal/carve.h"

namespace tsn {

// Where a walk that stood at a position went on to before it stopped, for a later walk that
// comes to the same position: every step between was decided by the bytes alone, so the later
// walk takes the same steps, as long as its own bound reaches at least as far.
struct ChainLink {
  // The position the walk stopped at; whatever stopped it there is looked at again.
  std::uint64_t to = 0;
  // The walk's bound: the link holds only for walks bounded at or beyond it.
  std::uint64_t end = 0;
  // Counted steps (the segments that have a limit) and scans passed on the way.
  std::uint32_t steps = 0;
  std::uint32_t scans = 0;
};

// One walk's state at a position, as the walk records it while it goes.
struct ChainVisit {
  std::uint64_t at = 0;
  std::uint32_t steps = 0;
  std::uint32_t scans = 0;
};

// The links of one kind of walk, for positions ahead of the pass.
//
// A walk looks up and records only the first position it stands at in each sector: two walks
// that meet go on together, so the later one finds the earlier one's link by the next sector
// at the latest, and a walk that creeps through bytes one marker at a time costs a lookup per
// sector rather than per marker.
class ChainMemo {
 public:
  // More links than this are not kept: the ones furthest ahead go first.
  static constexpr std::size_t kMaxLinks = std::size_t{1} << 18;
  static constexpr std::uint64_t kStride = 512;

  // Starts a walk from `start`; links behind it are of no further use.
  void begin(std::uint64_t start);
  // Whether the walk, now at `at` after standing at `last`, should consult and feed the memo.
  static bool checkpoint(std::uint64_t at, std::optional<std::uint64_t> last) {
    return !last || at / kStride != *last / kStride;
  }
  // The link at a checkpoint that holds for a walk bounded by `end`; the checkpoint is kept as
  // part of the walk.
  const ChainLink* visit(const ChainVisit& visit, std::uint64_t end);
  // The walk ended at `stopped` without a file: every checkpoint it kept learns where it went.
  void learn(const ChainVisit& stopped, std::uint64_t end);

 private:
  void trim();

  std::unordered_map<std::uint64_t, ChainLink> links_;
  std::vector<ChainVisit> path_;
  std::uint64_t floor_ = 0;
};

// A stretch of a JPEG's entropy-coded data known to hold no marker: no FF in [from, to) is
// followed by a byte that ends the data. When `marker` is set, the FF at `to` does.
struct MarkerFreeSpan {
  std::uint64_t from = 0;
  std::uint64_t to = 0;
  bool marker = false;
};

// The carved files the pass is inside, and where each one's walk read the structure that names
// its parts. The walk of a header inside such a file that arrives where that structure starts
// is following that file rather than a file of its own, so it can stop there instead of
// reading the structure again; one whose own structure merely lies inside it is a file of its
// own.
//
// No writer nests files deeply: a camera's photos lie inside a deleted film, at most a clip
// with photos of its own inside a deleted film. So the pass goes no deeper than kMaxDepth
// files, and nothing starts deeper than that. That bounds by the card, not by a budget per
// file, everything the pass does inside files: the files reported cover any byte a few times
// at most, and what is looked up at every candidate is a few files' structure.
//
// A file counts towards that depth only as far as its structure vouches for its bytes. What it
// declares beyond (a recording cut off by power loss declares the size it meant to reach) is
// an unproven tail, in which the camera went on writing the files after it, each perhaps cut
// off in turn. A recorder that declares the card's free space leaves every cut recording's
// tail open to the card's end, so tails add up over the card's whole life: they never stop the
// pass. Only the files that open one are bounded, each by the files like it met before it.
//
// A long one, whose declared extent reaches kTailSpacing or more past its start, is judged by
// its run: the long files that open a tail met one after another, each within kTailSpacing of
// the one before, taken or not. A file written whole that long puts the next one at least that
// far on, so only recordings cut off early run together, and a device writes one of those, or
// a few, where its power failed: the first kTakenInRun of a run are taken wherever they lie,
// and each later one is refused where it starts before the furthest end the run declared,
// which every one does, as each file of a run declares an end past the next one's start. So a
// run lists kTakenInRun files at most and runs lie kTailSpacing apart, however crafted, and a
// camera, which writes recordings megabytes apart, is never refused; the file saved after the
// power failed a fifth time in a row may be: that is the bound's price. Short files play no
// part in a run: the few short files a recorder saves after a power cut would otherwise carry
// the cut recording's run, and the end it declared, to the long file saved after them.
//
// A short one (a sound effect, a short clip) is taken where it starts inside the declared
// extent of the short file met before it while that run of overlapping short files holds at
// most kTakenInRun: the file saved after a short recording cut off, or one saved in the gap
// between the first cluster of another and the rest. Any other short one is taken while the
// pass is inside fewer than kMaxTails tails, or where it starts at or past the declared end of
// the last short one taken, so that no more overlap.
//
// The pass holds at most kMaxHeld files at once: past that it lets go of the oldest tail,
// which lies behind it with all of its structure.
class ClaimedStructure {
 public:
  static constexpr std::size_t kMaxDepth = 4;
  static constexpr std::size_t kMaxTails = 64 - kMaxDepth;
  static constexpr std::size_t kMaxHeld = 64;
  static constexpr std::uint64_t kTailSpacing = 64 << 10;
  static constexpr std::size_t kTakenInRun = 4;

  // Whether the pass is as deep as it goes: it takes in no further file.
  bool full() const { return depth_ >= kMaxDepth; }
  // Whether a file at `at` whose declared extent ends at `end` and that opens a tail may be
  // taken; it is met either way.
  bool take_tail(std::uint64_t at, std::uint64_t end);
  // A file the pass is inside for its depth until `vouched` and in all until `end`, its
  // structure's starts absolute. Ignored when full(): nothing was carved.
  void enter(std::uint64_t vouched, std::uint64_t end, std::vector<std::uint64_t> structure);
  // The pass has come to `at`: the files and proven parts that end at or before it are left
  // behind.
  void leave(std::uint64_t at);
  // Whether `at` is where the structure of a file the pass is inside starts.
  bool holds(std::uint64_t at) const;

 private:
  struct File {
    std::uint64_t vouched = 0;
    std::uint64_t end = 0;
    // Sorted, so one search answers holds().
    std::vector<std::uint64_t> structure;
  };

  void count();
  bool take_long(std::uint64_t at, std::uint64_t end);
  bool take_short(std::uint64_t at, std::uint64_t end);

  std::vector<File> files_;
  // Where the pass is, and the files it is inside there, by how.
  std::uint64_t at_ = 0;
  std::size_t depth_ = 0;
  std::size_t tails_ = 0;
  // The nearest position at which a count changes.
  std::uint64_t next_change_ = UINT64_MAX;
  // Where the last long file that opened a tail was met, taken or not; how many of its run were
  // met up to it, up to kTakenInRun; and the furthest end they declared.
  std::optional<std::uint64_t> last_long_;
  std::size_t long_run_ = 0;
  std::uint64_t long_run_end_ = 0;
  // The declared end of the last short file met that opened a tail, and how many short files
  // its run of overlapping ones holds up to it, up to one past kTakenInRun.
  std::uint64_t last_short_end_ = 0;
  std::size_t short_run_ = 0;
  // The declared end of the last short file taken that opened a tail.
  std::uint64_t short_end_ = 0;
};

// Everything the carvers keep across the candidates of one pass, owned by the pass.
struct PassMemory {
  // The files the pass is inside, and what they read as their structure.
  ClaimedStructure claimed;
  // The JPEG marker walk and the walk over its leading segments for the picture index.
  ChainMemo jpeg_markers;
  ChainMemo jpeg_segments;
  // The last entropy-coded data searched: segments of many candidates may point into it.
  std::optional<MarkerFreeSpan> jpeg_scan;
  // The walks of films' top-level boxes.
  TopBoxMemo bmff_boxes;
  // The AVI chunk walks, one a level: a form's top level, its movie lists, the 'rec ' lists in
  // those. The level decides what a walk does with each chunk, so a link holds only for walks
  // at the level that learned it.
  std::array<ChainMemo, 3> riff_chunks;
};

}  // namespace tsn
