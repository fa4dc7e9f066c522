// The scan driver's contract: event order, check points, failure runs, ids and resumption.
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <new>
#include <set>
#include <sstream>
#include <thread>

#include <fmt/ranges.h>

#include <gtest/gtest.h>

#include "engine/scan.h"
#include "engine/tests/carve_fixtures.h"
#include "engine/tests/fs_fixture.h"
#include "engine/tests/scan_fixtures.h"
#include "engine/volumes.h"
#include "testing/passes.h"

namespace tsn {
namespace {

using carve_test::append;
using carve_test::be16;
using carve_test::grammar_error;
using carve_test::hex;
using carve_test::Recorder;
using carve_test::ScriptedSource;
using carve_test::tiny_jpeg;
using Shape = std::vector<std::string>;

constexpr std::uint64_t kChunk = kDeepChunk;

// A whole JPEG of `total` bytes whose comment segment carries other bytes at chosen offsets,
// where no marker walk looks at them.
Bytes jpeg_holding(std::size_t total, const std::vector<std::pair<std::size_t, Bytes>>& inside) {
  const std::size_t comment_end = total - 300;
  Bytes j = hex("FF D8 FF E0 00 04 00 00 FF FE");
  append(j, be16(static_cast<std::uint16_t>(comment_end - 12 + 2)));
  j.resize(comment_end, 0x20);
  for (const auto& [at, bytes] : inside) std::copy(bytes.begin(), bytes.end(), j.begin() + at);
  append(j, hex("FF DA 00 08 00 00 00 00 00 00"));
  j.resize(total - 2, 0x11);
  append(j, hex("FF D9"));
  return j;
}

void place(Bytes& image, std::uint64_t at, const Bytes& bytes) {
  if (image.size() < at + bytes.size()) image.resize(at + bytes.size());
  std::copy(bytes.begin(), bytes.end(), image.begin() + at);
}

struct ScanRun {
  Recorder rec;
  Status status;
};

struct Flags {
  ScanFlag stop{false};
  ScanFlag pause{false};
};

ScanRun run_scan(const SharedSource& source, ScanPlan plan, Flags& flags,
                 std::function<void(const ScanEvent&)> on_event = {}) {
  ScanRun run;
  run.rec.on_event = std::move(on_event);
  run.status = scan_source(source, std::move(plan), flags.stop, flags.pause, run.rec.sink());
  return run;
}

ScanRun run_scan(const SharedSource& source, ScanPlan plan = {}) {
  Flags flags;
  return run_scan(source, std::move(plan), flags);
}

std::vector<Extent> carved_extents(const Recorder& rec) {
  std::vector<Extent> out;
  for (const FoundFile& f : rec.found()) out.push_back(f.extents.at(0));
  return out;
}

TEST(ScanDriver, EmptySource) {
  ScanRun run = run_scan(std::make_shared<VecSource>(Bytes{}));
  ASSERT_TRUE(run.status.ok());
  EXPECT_EQ(run.rec.shape(), (Shape{"S0", "F0", "S1", "F1"}));
}

TEST(ScanDriver, PlanSwitches) {
  auto source = std::make_shared<VecSource>(Bytes(1024, 0));
  ScanPlan deep_only;
  deep_only.quick = false;
  EXPECT_EQ(run_scan(source, deep_only).rec.shape(), (Shape{"S1", "P", "F1"}));
  ScanPlan quick_only;
  quick_only.deep = false;
  EXPECT_EQ(run_scan(source, quick_only).rec.shape(), (Shape{"S0", "F0"}));
}

// 8 MiB + 100 bytes: two chunks; the second chunk's offset 0 is a candidate and nothing
// else in it is.
TEST(ScanDriver, ChunksAndTheirCandidates) {
  Bytes image(kChunk + 100, 0);
  place(image, kChunk, tiny_jpeg(40));
  auto source = std::make_shared<VecSource>(image);
  ScanRun run = run_scan(source);
  ASSERT_TRUE(run.status.ok());
  EXPECT_EQ(grammar_error(run.rec.events), "");
  EXPECT_EQ(run.rec.progress(), (std::vector<std::uint64_t>{kChunk, kChunk + 100}));
  EXPECT_EQ(carved_extents(run.rec), (std::vector<Extent>{{kChunk, 40}}));

  const FoundFile f = run.rec.found().at(0);
  EXPECT_EQ(f.id, 1u);
  EXPECT_EQ(f.name, "Recovered 00001.jpg");
  EXPECT_EQ(f.ext, "jpg");
  EXPECT_EQ(f.kind, FileKind::Photo);
  EXPECT_EQ(f.size, 40u);
  EXPECT_TRUE(f.folder.empty());
  EXPECT_FALSE(f.has_original_folder);
  EXPECT_TRUE(f.deleted);
  EXPECT_EQ(f.found_by, FoundBy::DeepScan);
  EXPECT_EQ(f.modified, std::nullopt);
  EXPECT_EQ(f.condition, Condition::Unchecked);
  EXPECT_FALSE(f.likely_overwritten);
}

TEST(ScanDriver, AShortLastChunkIsReadAndReported) {
  Bytes image(kChunk + 10, 0);
  place(image, kChunk, hex("FF D8 FF E0 00 10"));
  ScanRun run = run_scan(std::make_shared<VecSource>(image));
  ASSERT_TRUE(run.status.ok());
  EXPECT_EQ(run.rec.shape(), (Shape{"S0", "F0", "S1", "P", "P", "F1"}));
  EXPECT_EQ(run.rec.progress(), (std::vector<std::uint64_t>{kChunk, kChunk + 10}));
}

// A file that lies across two chunks is carved whole from the first.
TEST(ScanDriver, AFileAcrossTwoChunks) {
  Bytes image(2 * kChunk, 0);
  const Bytes big = tiny_jpeg(300000);
  place(image, kChunk - 4096, big);
  ScanRun run = run_scan(std::make_shared<VecSource>(image));
  ASSERT_TRUE(run.status.ok());
  EXPECT_EQ(carved_extents(run.rec), (std::vector<Extent>{{kChunk - 4096, 300000}}));
  EXPECT_EQ(run.rec.shape(), (Shape{"S0", "F0", "S1", "+", "P", "P", "F1"}));
}

// After a file of 3,000 bytes at 4,096 the boundaries 4,608 to 6,656 are not tested (each
// holds a JPEG of its own inside the first one's comment), 7,168 is.
TEST(ScanDriver, NothingIsTestedInsideACarvedFile) {
  const Bytes outer = jpeg_holding(3000, {{512, tiny_jpeg(30)}, {2560, tiny_jpeg(30)}});

  Bytes image(16384, 0);
  place(image, 4096, outer);
  place(image, 7168, tiny_jpeg(30));
  ScanRun run = run_scan(std::make_shared<VecSource>(image));
  ASSERT_TRUE(run.status.ok());
  EXPECT_EQ(carved_extents(run.rec), (std::vector<Extent>{{4096, 3000}, {7168, 30}}));
  EXPECT_EQ(grammar_error(run.rec.events), "");
}

// A film whose last box claims the rest of the card (the camera lost power while recording)
// is carved to the end, but the photos taken after it are still searched for.
TEST(ScanDriver, AFilmCutOffByPowerLossHidesNoLaterPhotos) {
  Bytes film = hex("00 00 00 18 'ftyp' 'mp42' 00 00 00 00 'isom' 'mp41'");
  append(film, hex("00 00 00 10 'moov' 00 00 00 00 00 00 00 00"));
  append(film, hex("00 00 00 00 'mdat'"));
  Bytes image(3 * kChunk, 0x33);
  place(image, 4096, film);
  place(image, kChunk / 2, tiny_jpeg(700));
  place(image, 2 * kChunk + 8192, tiny_jpeg(900));
  ScanRun run = run_scan(std::make_shared<VecSource>(image));
  ASSERT_TRUE(run.status.ok());
  EXPECT_EQ(carved_extents(run.rec),
            (std::vector<Extent>{
                {4096, 3 * kChunk - 4096}, {kChunk / 2, 700}, {2 * kChunk + 8192, 900}}));
  const auto found = run.rec.found();
  ASSERT_EQ(found.size(), 3u);
  EXPECT_EQ(found[0].name, "Recovered 00001.mp4");
  EXPECT_EQ(found[2].name, "Recovered 00003.jpg");
}

FoundFile saved_record(std::uint64_t id, FoundBy by, std::vector<Extent> extents) {
  FoundFile f;
  f.id = id;
  f.name = by == FoundBy::DeepScan ? carved_name(id, "jpg") : "IMG_" + std::to_string(id) + ".JPG";
  f.ext = "jpg";
  f.kind = FileKind::Photo;
  f.found_by = by;
  f.extents = std::move(extents);
  f.size = f.extents.empty() ? 0 : f.extents[0].len;
  return f;
}

// Files already reported are not carved again at their start, nor is a file that lies wholly
// inside a live one (a thumbnail, an EXIF block): it is part of that file. A deleted file's
// extents are only a guess from its first cluster, which may have been written again since:
// what lies there is carved, and reported unless it is the deleted file itself, ending in its
// last cluster, whatever its name says.
TEST(ScanDriver, ReportedFilesAreNotCarvedAgain) {
  struct Case {
    const char* name;
    bool deleted;
    const char* ext;
    Extent extent;
    std::vector<Extent> carved;
  };
  const Case cases[] = {
      {"a live photo", false, "jpg", {2048, 3000}, {}},
      {"a deleted photo", true, "jpg", {2048, 3000}, {}},
      {"a deleted photo under another name", true, "thm", {2048, 3000}, {}},
      {"a deleted film where a photo now starts", true, "mov", {2048, 9000}, {{2048, 3000}}},
      {"a live file around the photo", false, "mov", {1024, 8192}, {}},
      {"a deleted file around the photo", true, "mov", {1024, 8192}, {{2048, 3000}}},
  };
  Bytes image(16384, 0);
  place(image, 2048, jpeg_holding(3000, {{1024, tiny_jpeg(100)}}));
  for (const Case& c : cases) {
    ScanPlan plan;
    FoundFile walked = saved_record(1, FoundBy::QuickScan, {c.extent});
    walked.deleted = c.deleted;
    walked.ext = c.ext;
    plan.resume = std::vector<FoundFile>{walked};
    ScanRun run = run_scan(std::make_shared<VecSource>(image), plan);
    ASSERT_TRUE(run.status.ok());
    std::vector<Extent> carved;
    for (const FoundFile& f : run.rec.found()) {
      if (f.found_by == FoundBy::DeepScan) carved.push_back(f.extents.at(0));
    }
    EXPECT_EQ(carved, c.carved) << c.name;
  }
}

// A hit is part of a walked file only when one extent holds all of it: one that runs past the
// extent's end, or starts in one fragment and goes on into bytes of another, is a file.
TEST(ScanDriver, OnlyHitsWhollyInsideAWalkedExtentArePartOfIt) {
  struct Case {
    const char* name;
    std::vector<Extent> extents;
    bool carved;
  };
  const Case cases[] = {
      {"inside", {{2048, 3000}}, false},
      {"ends exactly at the extent's end", {{2048, 1124}}, false},
      {"runs one byte past the extent", {{2048, 1123}}, true},
      {"across two fragments", {{2048, 1100}, {3148, 24}}, true},
      {"inside the second fragment", {{2048, 500}, {3000, 200}}, false},
  };
  Bytes image(16384, 0);
  place(image, 2048, jpeg_holding(3000, {{1024, tiny_jpeg(100)}}));
  for (const Case& c : cases) {
    ScanPlan plan;
    plan.resume = std::vector<FoundFile>{saved_record(1, FoundBy::QuickScan, c.extents)};
    ScanRun run = run_scan(std::make_shared<VecSource>(image), plan);
    ASSERT_TRUE(run.status.ok());
    std::vector<Extent> carved;
    for (const FoundFile& f : run.rec.found()) {
      if (f.found_by == FoundBy::DeepScan) carved.push_back(f.extents.at(0));
    }
    // The walked file starts where the outer photo does, so only the inner one is looked at.
    std::vector<Extent> want;
    if (c.carved) want.push_back({3072, 100});
    EXPECT_EQ(carved, want) << c.name;
  }
}

// A camera card: the EXIF blocks of live and deleted photos start on sector boundaries, and
// none comes back as a file of its own; the photo written, without an entry, over a deleted
// note that a live file has since partly taken is still found.
TEST(ScanDriver, WalkedPhotosGiveNoCarvedExifBlocks) {
  SharedSource card = testing::open_fixture("fat32-camera");
  ASSERT_NE(card, nullptr);
  ScanRun run = run_scan(card);
  ASSERT_TRUE(run.status.ok()) << run.status.error().text();
  std::vector<std::string> walked, carved;
  for (const FoundFile& f : run.rec.found()) {
    if (f.found_by == FoundBy::QuickScan) {
      walked.push_back(f.name + (f.likely_overwritten ? " overwritten" : ""));
    } else {
      carved.push_back(f.name);
    }
  }
  std::sort(walked.begin(), walked.end());
  // The deleted note's first letter is lost with its entry.
  EXPECT_EQ(walked, (std::vector<std::string>{"IMG_0001.JPG", "IMG_0002.JPG", "TODO.TXT",
                                              "_OTE.TXT overwritten"}));
  EXPECT_EQ(carved, (std::vector<std::string>{"Recovered 00001.jpg"}));
}

TEST(ScanDriver, ResumeContinuesNamesIdsAndPosition) {
  Bytes image(64 * 1024, 0);
  place(image, 4096, tiny_jpeg(50));  // before the resume point: not looked at again
  place(image, 8192, tiny_jpeg(50));
  std::vector<FoundFile> saved;
  for (std::uint64_t i = 1; i <= 7; ++i) {
    saved.push_back(saved_record(i + 3, FoundBy::DeepScan, {{100000 + i * 512, 60}}));
  }
  saved.push_back(saved_record(2, FoundBy::QuickScan, {}));
  saved.push_back(saved_record(12, FoundBy::QuickScan, {{8192, 50}}));
  saved.push_back(saved_record(11, FoundBy::QuickScan, {{20000, 50}}));
  place(image, 20480, tiny_jpeg(50));

  ScanPlan plan;
  plan.resume = saved;
  plan.resume_offset = 5000;
  ScanRun run = run_scan(std::make_shared<VecSource>(image), plan);
  ASSERT_TRUE(run.status.ok());
  EXPECT_EQ(grammar_error(run.rec.events, 4608), "");
  const auto found = run.rec.found();
  ASSERT_EQ(found.size(), saved.size() + 1);
  for (std::size_t i = 0; i < saved.size(); ++i) EXPECT_EQ(found[i], saved[i]);
  const FoundFile& next = found.back();
  EXPECT_EQ(next.extents, (std::vector<Extent>{{20480, 50}}));  // 8,192 was reported already
  EXPECT_EQ(next.name, "Recovered 00008.jpg");
  EXPECT_EQ(next.id, 13u);
  EXPECT_EQ(run.rec.progress(), (std::vector<std::uint64_t>{64 * 1024}));
}

TEST(ScanDriver, ResumePositionIsBoundedAndAligned) {
  struct Case {
    std::uint64_t size;
    std::uint64_t resume_offset;
    Shape shape;
  };
  const Case cases[] = {
      {4096, 100000, {"S0", "F0", "S1", "F1"}},             // past the end: nothing left to read
      {4096 + 700, 100000, {"S0", "F0", "S1", "P", "F1"}},  // the last partial sector
      {4096, 4095, {"S0", "F0", "S1", "P", "F1"}},
  };
  for (const Case& c : cases) {
    ScanPlan plan;
    plan.resume = std::vector<FoundFile>{};
    plan.resume_offset = c.resume_offset;
    auto source = std::make_shared<ScriptedSource>(Bytes(c.size, 0));
    ScanRun run = run_scan(source, plan);
    ASSERT_TRUE(run.status.ok());
    EXPECT_EQ(run.rec.shape(), c.shape) << c.size << " from " << c.resume_offset;
    // Volume discovery reads the first sectors; the deep pass's one chunk read comes last.
    const std::uint64_t from = std::min(c.resume_offset, c.size) / 512 * 512;
    if (from < c.size) {
      EXPECT_EQ(source->reads().back(), from);
    }
  }
}

// Only the sectors that do not read are stepped over, whatever chunks they lie in and however
// long their run, while the card reads again after it; a run to the source's end is a drive
// that no longer reads, and ends the scan with its error.
TEST(ScanDriver, UnreadableRuns) {
  struct Case {
    const char* name;
    // Unreadable stretches, [from, to).
    std::vector<std::pair<std::uint64_t, std::uint64_t>> bad;
    bool ok;
  };
  const Case cases[] = {
      {"a bad sector in each of four chunks in a row",
       {{kChunk + 4096, kChunk + 4608},
        {2 * kChunk + 4096, 2 * kChunk + 4608},
        {3 * kChunk + 4096, 3 * kChunk + 4608},
        {4 * kChunk + 4096, 4 * kChunk + 4608}},
       true},
      {"three chunks' worth in a row", {{kChunk + 4096, 4 * kChunk + 4096}}, true},
      {"a sector more than three chunks' worth", {{kChunk + 4096, 4 * kChunk + 4608}}, true},
      {"all but the last sector from the second chunk on", {{kChunk, 6 * kChunk - 512}}, true},
      {"the last two chunks", {{4 * kChunk, 6 * kChunk}}, false},
      {"every sector from the second chunk on", {{kChunk, 6 * kChunk}}, false},
  };
  for (const Case& c : cases) {
    auto source = std::make_shared<ScriptedSource>(Bytes{}, 6 * kChunk);
    for (const auto& [from, to] : c.bad) source->fail_range(from, to);
    ScanRun run = run_scan(source);
    EXPECT_EQ(run.status.ok(), c.ok) << c.name;
    EXPECT_EQ(grammar_error(run.rec.events), "") << c.name;
    if (c.ok) {
      // One progress event a chunk at most, and the last at the end.
      EXPECT_LE(run.rec.progress().size(), 6u) << c.name;
      EXPECT_EQ(run.rec.progress().back(), 6 * kChunk) << c.name;
    } else {
      EXPECT_EQ(run.status.error().os_error(), 5) << c.name;
      EXPECT_NE(run.rec.shape().back(), "F1") << c.name;
      // Saved progress never passes where reading failed.
      for (const std::uint64_t done : run.rec.progress()) {
        EXPECT_LE(done, c.bad.front().first) << c.name;
      }
    }
  }
}

TEST(ScanDriver, ASourceShorterThanItSaysEndsTheScan) {
  auto source = std::make_shared<ScriptedSource>(Bytes{}, 3 * kChunk);
  source->end_at(kChunk + 1000);
  ScanRun run = run_scan(source);
  ASSERT_FALSE(run.status.ok());
  EXPECT_EQ(run.status.error().text(), "read past the end of the source");
  EXPECT_EQ(run.rec.shape(), (Shape{"S0", "F0", "S1", "P"}));
}

// A walk that needs a sector that does not read costs that candidate alone: the pass goes on,
// and the photo after it is found.
TEST(ScanDriver, ACarverReadErrorCostsOnlyItsCandidate) {
  Bytes image(kChunk + 64 * 1024, 0);
  place(image, kChunk - 512, hex("FF D8 FF E0 00 04 00 00 FF DA 00 08 00 00 00 00 00 00 11 11"));
  const Bytes after = tiny_jpeg(5000);
  place(image, kChunk + 32 * 1024, after);
  auto source = std::make_shared<ScriptedSource>(image, 2 * kChunk);
  source->fail_range(kChunk + 100, kChunk + 101);
  ScanRun run = run_scan(source);
  ASSERT_TRUE(run.status.ok()) << run.status.error().text();
  const auto found = run.rec.found();
  EXPECT_TRUE(std::any_of(found.begin(), found.end(), [&](const FoundFile& f) {
    return f.extents.at(0) == Extent{kChunk + 32 * 1024, after.size()};
  }));
  EXPECT_EQ(run.rec.shape().back(), "F1");
}

// A first sector that does not read hides only what it holds: the scan finds no volume and
// searches the whole source, as it does one with no file system.
TEST(ScanDriver, AnUnreadableFirstSectorLeavesTheDeepPass) {
  Bytes image(2 * kChunk, 0);
  const Bytes photo = tiny_jpeg(5000);
  place(image, kChunk / 2, photo);
  auto source = std::make_shared<ScriptedSource>(image);
  source->fail_range(0, 512);
  ScanRun run = run_scan(source);
  ASSERT_TRUE(run.status.ok()) << run.status.error().text();
  EXPECT_EQ(run.rec.shape(), (Shape{"S0", "F0", "S1", "+", "P", "P", "F1"}));
  EXPECT_EQ(run.rec.found().at(0).extents.at(0), (Extent{kChunk / 2, photo.size()}));
}

TEST(ScanDriver, StopBeforeTheDeepPass) {
  Flags flags;
  flags.stop = true;
  ScanRun run = run_scan(std::make_shared<VecSource>(Bytes(4096, 0)), {}, flags);
  ASSERT_TRUE(run.status.ok());
  EXPECT_EQ(run.rec.shape(), (Shape{"S0", "F0"}));
}

TEST(ScanDriver, StopDuringTheDeepPassFinishesThePhase) {
  auto source = std::make_shared<ScriptedSource>(Bytes{}, 4 * kChunk);
  Flags flags;
  ScanRun run = run_scan(source, {}, flags, [&](const ScanEvent& e) {
    if (std::holds_alternative<scan_event::Progress>(e)) flags.stop = true;
  });
  ASSERT_TRUE(run.status.ok());
  EXPECT_EQ(run.rec.shape(), (Shape{"S0", "F0", "S1", "P", "F1"}));
}

// Pause holds the pass before its next chunk; stop while paused ends it cleanly.
TEST(ScanDriver, PauseHoldsThePassAndStopReleasesIt) {
  auto source = std::make_shared<ScriptedSource>(Bytes{}, 4 * kChunk);
  Flags flags;
  testing::Passes polls;
  ScanPlan plan;
  plan.on_pause_poll = polls.hook();
  std::atomic<std::size_t> reads_at_pause{0};
  std::thread controller;
  ScanRun run = run_scan(source, plan, flags, [&](const ScanEvent& e) {
    if (!std::holds_alternative<scan_event::Progress>(e) || flags.pause) return;
    flags.pause = true;
    reads_at_pause = source->reads().size();
    controller = std::thread([&] {
      // Looked at its flags twice while paused, so it went round at least once without reading.
      EXPECT_TRUE(polls.wait_total(2)) << "never held";
      EXPECT_EQ(source->reads().size(), reads_at_pause.load()) << "read while paused";
      flags.stop = true;
    });
  });
  controller.join();
  ASSERT_TRUE(run.status.ok());
  EXPECT_EQ(run.rec.shape(), (Shape{"S0", "F0", "S1", "P", "F1"}));
}

TEST(ScanDriver, ResumingFromPauseReadsOn) {
  auto source = std::make_shared<ScriptedSource>(Bytes{}, 3 * kChunk);
  Flags flags;
  testing::Passes polls;
  ScanPlan plan;
  plan.on_pause_poll = polls.hook();
  std::thread controller;
  ScanRun run = run_scan(source, plan, flags, [&](const ScanEvent& e) {
    if (!std::holds_alternative<scan_event::Progress>(e) || controller.joinable()) return;
    flags.pause = true;
    controller = std::thread([&] {
      EXPECT_TRUE(polls.wait_total(1)) << "never held";
      flags.pause = false;
    });
  });
  controller.join();
  ASSERT_TRUE(run.status.ok());
  EXPECT_EQ(run.rec.progress(), (std::vector<std::uint64_t>{kChunk, 2 * kChunk, 3 * kChunk}));
}

// A memory card end to end: the walk's files first, then the deep pass, which leaves the
// walk's files alone and finds the photos that no directory entry points at any more. Stop
// set before the first volume ends the scan right there.
TEST(ScanDriver, AMemoryCardEndToEnd) {
  SharedSource card = testing::open_fixture("fat32");
  ASSERT_NE(card, nullptr);

  Flags stopped;
  stopped.stop = true;
  ScanRun early = run_scan(card, {}, stopped);
  ASSERT_TRUE(early.status.ok());
  EXPECT_EQ(early.rec.shape(), (Shape{"V", "S0"}));

  ScanRun run = run_scan(card);
  ASSERT_TRUE(run.status.ok()) << run.status.error().text();
  EXPECT_EQ(grammar_error(run.rec.events), "");
  const Shape shape = run.rec.shape();
  ASSERT_GE(shape.size(), 4u);
  EXPECT_EQ(Shape(shape.begin(), shape.begin() + 2), (Shape{"V", "S0"}));

  std::set<std::uint64_t> walked;
  std::vector<std::string> carved;
  for (const FoundFile& f : run.rec.found()) {
    if (f.found_by == FoundBy::QuickScan) {
      if (!f.extents.empty()) walked.insert(f.extents[0].offset);
    } else {
      EXPECT_EQ(walked.count(f.extents.at(0).offset), 0u) << f.name << " was carved again";
      carved.push_back(f.ext);
    }
  }
  EXPECT_FALSE(walked.empty());
  EXPECT_NE(std::find(carved.begin(), carved.end(), "jpg"), carved.end());
  EXPECT_NE(std::find(carved.begin(), carved.end(), "png"), carved.end());
}

// ---- damaged cards ----------------------------------------------------------------------

// Lets the address space grow by at most `bytes` from here on, and ends the process at the
// first allocation that does not fit: a caught bad_alloc would hide the attempt.
void limit_growth(std::uint64_t bytes) {
  std::ifstream statm("/proc/self/statm");
  std::uint64_t pages = 0;
  statm >> pages;
  const rlim_t cap = pages * static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE)) + bytes;
  const rlimit limit{cap, cap};
  ::setrlimit(RLIMIT_AS, &limit);
  std::set_new_handler([] {
    std::fputs("an allocation went past the ceiling\n", stderr);
    std::_Exit(2);
  });
}

bool inside_a_volume(const Extent& x, const std::vector<Volume>& volumes) {
  return std::any_of(volumes.begin(), volumes.end(), [&](const Volume& v) {
    return x.offset >= v.offset && x.len <= v.size && x.offset - v.offset <= v.size - x.len;
  });
}

struct DamagedScan {
  std::string faults;
  std::vector<Volume> volumes;
  std::vector<FoundFile> walked;
};

// A whole scan of a damaged card, checked: the walks read no more than the card's volumes
// hold, every walked extent lies inside a volume, and the deep pass runs to the end.
DamagedScan scan_damaged(const std::shared_ptr<testing::RecordingSource>& card) {
  DamagedScan out;
  std::uint64_t quick_bytes = 0;
  Flags flags;
  ScanRun run = run_scan(card, {}, flags, [&](const ScanEvent& e) {
    if (auto* s = std::get_if<scan_event::PhaseStarted>(&e); s && s->deep) {
      card->armed = false;
      quick_bytes = card->bytes_read;
    }
  });
  std::ostringstream faults;
  if (!run.status.ok()) faults << "the scan failed: " << run.status.error().text() << "\n";
  const Shape shape = run.rec.shape();
  if (std::find(shape.begin(), shape.end(), "S1") == shape.end() || shape.back() != "F1") {
    faults << "the deep pass did not run to its end\n";
  }
  std::uint64_t held = 0;
  for (const ScanEvent& e : run.rec.events) {
    if (auto* v = std::get_if<scan_event::Volume>(&e)) {
      out.volumes.push_back(v->volume);
      held += v->volume.size;
    }
  }
  // Discovery's few sectors come on top of what the walks may read.
  if (quick_bytes > held + (1 << 20)) {
    faults << "the walks read " << quick_bytes << " bytes of volumes holding " << held << "\n";
  }
  for (const FoundFile& f : run.rec.found()) {
    if (f.found_by != FoundBy::QuickScan) continue;
    for (const Extent& x : f.extents) {
      if (!inside_a_volume(x, out.volumes)) {
        faults << f.name << " has an extent of " << x.len << " bytes at " << x.offset
               << " outside its volume\n";
      }
    }
    out.walked.push_back(f);
  }
  out.faults = faults.str();
  return out;
}

std::vector<std::string> sorted_names(const std::vector<FoundFile>& files) {
  std::vector<std::string> names;
  for (const FoundFile& f : files) names.push_back(f.name);
  std::sort(names.begin(), names.end());
  return names;
}

// Cards whose boot sectors claim more than the volume holds (though not more than the source),
// run where an allocation beyond the volume's size ends the process: the walks list what the
// volume really holds, each directory cluster once, and the deep pass still runs.
TEST(ScanDriver, DamagedCardsCostNoMoreThanTheirVolumes) {
  std::vector<std::string> overlapping = {"IMG_0001.JPG", "readme.txt"};
  for (int k = 0; k < 16; ++k) overlapping.push_back(fmt::format("f{:02}.txt", k));
  std::sort(overlapping.begin(), overlapping.end());
  struct Case {
    const char* fixture;
    std::vector<std::string> walked;
  };
  const Case cases[] = {
      // A cluster count of billions, and a readme claiming 3 TiB in one run.
      {"exfat-huge-file", {"IMG_0001.JPG"}},
      // A cluster count and FAT length that run past the partition into the rest of the disk.
      {"exfat-fat-past-volume", {"IMG_0001.JPG", "readme.txt"}},
      // A cluster count of billions, and a deleted file claiming 4 GiB.
      {"fat32-huge-deleted", {"IMG_0001.JPG", "readme.txt"}},
      // Total and FAT sizes that put the data area past the partition.
      {"fat32-fat-past-volume", {}},
      // Sixteen folders over one run of sixteen clusters, each cluster holding one file.
      {"exfat-overlapping-dirs", overlapping},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fixture);
    SharedSource image = testing::open_fixture(c.fixture);
    ASSERT_NE(image, nullptr);
    std::uint64_t ceiling = 32 << 20;
    if (auto volumes = find_volumes(*image); volumes.ok()) {
      for (const Volume& v : volumes.value()) ceiling += v.size;
    }
    EXPECT_EXIT(
        {
          limit_growth(ceiling);
          const DamagedScan scan = scan_damaged(std::make_shared<testing::RecordingSource>(image));
          std::string faults = scan.faults;
          if (sorted_names(scan.walked) != c.walked) {
            faults += "walked " + fmt::format("{}", fmt::join(sorted_names(scan.walked), ", "));
          }
          std::fputs(faults.c_str(), stderr);
          std::_Exit(faults.empty() ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
  }
}

// A walk that throws, as one running out of memory does, costs only that volume: the other
// volume is walked, the label read that threw leaves the volume without a label, and the deep
// pass runs.
TEST(ScanDriver, AWalkThatThrowsIsDropped) {
  SharedSource disk = testing::open_fixture("mbr");
  ASSERT_NE(disk, nullptr);
  auto volumes = find_volumes(*disk);
  ASSERT_TRUE(volumes.ok());
  ASSERT_EQ(volumes.value().size(), 2u);
  for (std::size_t broken = 0; broken < 2; ++broken) {
    SCOPED_TRACE(broken);
    const Volume& v = volumes.value()[broken];
    auto card = std::make_shared<testing::RecordingSource>(disk);
    // Past the boot sector and the sectors discovery looks at for other signatures.
    card->throw_begin = v.offset + 2048;
    card->throw_end = v.offset + v.size;
    DamagedScan scan;
    ASSERT_NO_THROW(scan = scan_damaged(card));
    EXPECT_EQ(scan.faults, "");
    ASSERT_EQ(scan.volumes.size(), 2u);
    EXPECT_EQ(scan.walked.size(), 2u);
    EXPECT_EQ(scan.volumes[broken].label.has_value(), broken == 0) << "only exFAT reads a label";
    const Volume& whole = scan.volumes[1 - broken];
    for (const FoundFile& f : scan.walked) {
      EXPECT_TRUE(inside_a_volume(f.extents.at(0), {whole})) << f.name;
    }
  }
}

// A partition table that lists one card many times is walked once: the card's files are
// reported once each, whichever table lists it and however often.
TEST(ScanDriver, ACardListedManyTimesIsScannedOnce) {
  std::vector<std::string> first;
  for (const char* kind : {"gpt-same1", "gpt-same8", "mbr-same4"}) {
    SCOPED_TRACE(kind);
    SharedSource disk = testing::open_fixture(kind);
    ASSERT_NE(disk, nullptr);
    ScanRun run = run_scan(disk);
    ASSERT_TRUE(run.status.ok()) << run.status.error().text();
    EXPECT_EQ(grammar_error(run.rec.events), "");
    const Shape shape = run.rec.shape();
    EXPECT_EQ(std::count(shape.begin(), shape.end(), "V"), 1);
    const std::vector<std::string> lines = testing::golden_lines(run.rec.found());
    if (first.empty()) {
      first = lines;
      EXPECT_GT(first.size(), 10u);
    } else {
      EXPECT_EQ(lines, first);
    }
  }
}

// A card whose first partition entry, and the file system in it, still claim the space a
// second partition was later made in, and whose table lists that second volume by its backup
// boot sector too: the files of both keep their names and folders, and each is found once.
TEST(ScanDriver, EveryFileSystemOfATableIsWalkedOnceWhateverItsRangesClaim) {
  SharedSource disk = testing::open_fixture("mbr-overclaim");
  ASSERT_NE(disk, nullptr);
  ScanRun run = run_scan(disk);
  ASSERT_TRUE(run.status.ok()) << run.status.error().text();
  EXPECT_EQ(grammar_error(run.rec.events), "");
  const Shape shape = run.rec.shape();
  EXPECT_EQ(std::count(shape.begin(), shape.end(), "V"), 2);
  std::vector<std::string> walked;
  std::vector<std::string> carved_photos;
  for (const FoundFile& f : run.rec.found()) {
    if (f.found_by == FoundBy::DeepScan) {
      if (f.ext == "jpg") carved_photos.push_back(f.name);
      continue;
    }
    std::string path;
    for (const auto& part : f.folder.names()) path += part + "/";
    walked.push_back(path + f.name);
  }
  std::sort(walked.begin(), walked.end());
  EXPECT_EQ(walked, (std::vector<std::string>{"DCIM/IMG_0001.JPG", "Holiday/Day 2/Hills.jpg",
                                              "Holiday/Sea.jpg", "first.txt", "second.txt"}));
  // A photo whose volume was not walked would be found again by its bytes, without its name.
  EXPECT_EQ(carved_photos, std::vector<std::string>{});
}

}  // namespace
}  // namespace tsn
