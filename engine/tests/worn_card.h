// A worn camera card for the scan tests: a FAT32 card of photos, films and a sound, quick-formatted
// or with its files deleted and their entries kept, read through a source that fails chosen
// ranges and counts its failing reads, and the check of what a scan of it found.
#pragma once

#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "engine/scan.h"
#include "engine/source.h"
#include "engine/tests/camera_files.h"
#include "engine/tests/carve_fixtures.h"
#include "engine/tests/deep_cards.h"
#include "engine/tests/scan_fixtures.h"

namespace tsn::worn_test {

using carve_test::append;
using carve_test::Film;
using carve_test::hex;
using carve_test::photo;
using carve_test::Recorder;
using carve_test::ScriptedSource;
using testing::Fat32Card;

constexpr std::uint64_t kKiB = 1024;
constexpr std::uint64_t kMiB = 1024 * kKiB;
constexpr std::uint64_t kCardBytes = 40 * kMiB;

// One file written to the card, and what the scan should make of it.
struct Planted {
  std::string name;
  std::string ext;
  Extent at;
  // Whether a scan that has its frames or pictures must not list them as files of their own.
  bool has_insides = false;
};

// A sound as a recorder that writes its notes last leaves it: its data, then a list chunk.
inline Bytes wav_with_notes(std::size_t samples) {
  Bytes w =
      hex("'RIFF' 00 00 00 00 'WAVE' 'fmt ' 10 00 00 00 01 00 01 00 44 AC 00 00 88 58 01 00 "
          "02 00 10 00 'data'");
  append(w, carve_test::le32_bytes(static_cast<std::uint32_t>(samples * 2)));
  append(w, carve_test::noise(samples * 2, 61));
  append(w, hex("'LIST' 0C 00 00 00 'INFO' 'ICMT' 00 00 00 00"));
  carve_test::put_le32(w, 4, static_cast<std::uint32_t>(w.size() - 8));
  return w;
}

// A motion-JPEG film whose movie box starts with a few KiB of room for notes, as cameras
// leave it: its sample tables lie sectors after its header.
inline Bytes mov_with_room() {
  Bytes film = carve_test::mjpeg_mov().bytes;
  const std::string moov = "moov";
  const auto at = static_cast<std::size_t>(
      std::search(film.begin(), film.end(), moov.begin(), moov.end()) - film.begin());
  constexpr std::uint32_t kRoom = 8192;
  Bytes room = carve_test::be32(kRoom);
  append(room, hex("'free'"));
  append(room, carve_test::noise(kRoom - 8, 62));
  film.insert(film.begin() + static_cast<std::ptrdiff_t>(at + 4), room.begin(), room.end());
  carve_test::put_be32(film, at - 4, static_cast<std::uint32_t>(film.size() - (at - 4)));
  return film;
}

// A quick-formatted FAT32 camera card: photos of about a megabyte, three camera films (one of
// them long enough to reach over two stretches of the pass), two motion-JPEG films and a
// sound, written one after another. With `entries`, the files were deleted one by one instead
// and their entries kept, so a walk of the folders names them.
struct Card {
  Bytes bytes;
  std::vector<Planted> files;
  std::uint64_t fat_offset = 0;
};

inline Card make_card(bool entries) {
  Fat32Card fat(kCardBytes, 1);
  std::vector<std::uint8_t> root;
  Card card;
  int shot = 0;
  const auto write = [&](const std::string& base, const std::string& ext, const Bytes& bytes,
                         bool insides) {
    const std::uint64_t clusters = (bytes.size() + fat.cluster_bytes() - 1) / fat.cluster_bytes();
    const std::uint32_t first = fat.skip(clusters);
    fat.put_data(first, bytes);
    if (entries) {
      Fat32Card::add_long_entry(root, base + "." + ext, base, ext, true, first,
                                static_cast<std::uint32_t>(bytes.size()));
    }
    std::string lower = ext;
    std::transform(lower.begin(), lower.end(), lower.begin(), ::tolower);
    card.files.push_back(
        {base + "." + ext, lower, {fat.cluster_offset(first), bytes.size()}, insides});
  };
  const auto photos = [&](int n) {
    for (int i = 0; i < n; ++i) {
      ++shot;
      write(fmt::format("IMG_{:04}", shot), "JPG", photo(2000 + shot, 700000 + 61234 * (shot % 7)),
            false);
    }
  };
  photos(6);
  write("MVI_0100", "MP4", carve_test::camera_mp4(10 * kMiB), false);
  photos(6);
  write("MVI_0101", "AVI", carve_test::mjpeg_avi().bytes, true);
  photos(2);
  write("MVI_0102", "MOV", mov_with_room(), true);
  photos(2);
  write("REC_0103", "WAV", wav_with_notes(150000), false);
  photos(3);
  write("MVI_0104", "MP4", carve_test::camera_mp4(1500 * kKiB), false);
  photos(5);
  write("MVI_0105", "MP4", carve_test::camera_mp4(900 * kKiB), false);
  photos(2);
  fat.put_dir(Fat32Card::kRoot, std::move(root));
  // Each test runs in a process of its own, at the same time as the others.
  const auto path = std::filesystem::path(::testing::TempDir()) /
                    fmt::format("worn-card-{}-{}.img", ::getpid(), entries ? "entries" : "quick");
  EXPECT_TRUE(fat.write(path.string()));
  std::ifstream in(path, std::ios::binary);
  card.bytes.assign(std::istreambuf_iterator<char>(in), {});
  std::filesystem::remove(path);
  EXPECT_EQ(card.bytes.size(), kCardBytes);
  card.fat_offset = Fat32Card::kReserved * Fat32Card::kSector;
  return card;
}

inline const Planted& file_named(const Card& card, const std::string& name) {
  for (const Planted& f : card.files) {
    if (f.name == name) return f;
  }
  ADD_FAILURE() << "no file " << name;
  return card.files.front();
}

// The index-th photo whose bytes reach over a boundary of the pass's 8 MiB stretches.
inline const Planted& photo_across_stretch(const Card& card, int index) {
  for (const Planted& f : card.files) {
    const bool across = f.at.offset / kDeepChunk != (f.at.offset + f.at.len - 1) / kDeepChunk;
    if (f.ext == "jpg" && across && index-- == 0) return f;
  }
  ADD_FAILURE() << "no such photo";
  return card.files.front();
}

inline const Planted& photo_within_stretch(const Card& card, std::uint64_t near) {
  for (const Planted& f : card.files) {
    const bool within = f.at.offset / kDeepChunk == (f.at.offset + f.at.len - 1) / kDeepChunk;
    if (f.ext == "jpg" && within && f.at.offset >= near) return f;
  }
  ADD_FAILURE() << "no such photo";
  return card.files.front();
}

// The 4 KiB that a card reader cannot read, on sectors.
struct Bad {
  std::uint64_t from;
  std::uint64_t to() const { return from + 4 * kKiB; }
};

inline std::uint64_t sector_down(std::uint64_t at) {
  return at / 512 * 512;
}

// The card read through a source that fails reads of the bad ranges, counting how often it was
// asked for them.
inline std::shared_ptr<carve_test::CountingSource> worn_source(Bytes bytes,
                                                               const std::vector<Bad>& bad) {
  auto card = std::make_shared<ScriptedSource>(std::move(bytes));
  for (const Bad& b : bad) card->fail_range(b.from, b.to());
  return std::make_shared<carve_test::CountingSource>(std::move(card));
}

inline bool overlaps_bad(const Extent& e, const std::vector<Bad>& bad) {
  return std::any_of(bad.begin(), bad.end(),
                     [&](const Bad& b) { return e.offset < b.to() && b.from < e.offset + e.len; });
}

struct ScanOutcome {
  Status status;
  std::vector<FoundFile> found;
  std::vector<std::uint64_t> progress;
};

inline ScanOutcome scan(const SharedSource& source, ScanPlan plan) {
  Recorder rec;
  ScanFlag stop{false};
  ScanFlag pause{false};
  const std::uint64_t from = plan.resume ? plan.resume_offset / 512 * 512 : 0;
  ScanOutcome run{scan_source(source, std::move(plan), stop, pause, rec.sink()), rec.found(),
                  rec.progress()};
  EXPECT_EQ(carve_test::grammar_error(rec.events, from), "");
  return run;
}

// What a scan found, checked against the card: every file clear of the bad ranges listed once,
// whole; one that holds a bad range at most once, from its start (exactly once on a card with
// no names, while its start reads), and as damaged unless its walk needed none of it (the pass
// comes to the bad range later) and it is listed whole;
// nothing listed from inside a file. With `named`, every deleted file is listed by its name as
// well.
inline void expect_card_found(const Card& card, const std::vector<Bad>& bad,
                              const std::vector<FoundFile>& found, bool named,
                              const std::string& what) {
  SCOPED_TRACE(what);
  for (const Planted& f : card.files) {
    const auto carved = std::count_if(found.begin(), found.end(), [&](const FoundFile& x) {
      return x.found_by == FoundBy::DeepScan && x.extents.at(0).offset == f.at.offset;
    });
    // Carved whole, or listed whole by its entry, which then stands for its carved copy.
    const auto whole = std::count_if(found.begin(), found.end(), [&](const FoundFile& x) {
      return x.extents == std::vector<Extent>{f.at} && x.size == f.at.len && x.ext == f.ext;
    });
    if (overlaps_bad(f.at, bad)) {
      EXPECT_LE(carved, 1) << f.name;
      // Never dropped while its start reads: a card with no names gives it back only carved.
      if (!named && !overlaps_bad({f.at.offset, 512}, bad)) {
        EXPECT_EQ(carved, 1) << f.name;
      }
      for (const FoundFile& x : found) {
        if (x.found_by == FoundBy::DeepScan && x.extents.at(0).offset == f.at.offset &&
            x.condition != Condition::Damaged) {
          EXPECT_EQ(x.extents.at(0), f.at) << f.name;
        }
      }
    } else {
      EXPECT_EQ(whole, 1) << f.name << " at " << f.at.offset;
      EXPECT_LE(carved, 1) << f.name;
    }
    if (named) {
      const auto by_name = std::count_if(found.begin(), found.end(), [&](const FoundFile& x) {
        return x.found_by == FoundBy::QuickScan && x.name == f.name;
      });
      EXPECT_EQ(by_name, 1) << f.name;
    }
  }
  for (const FoundFile& x : found) {
    if (x.found_by != FoundBy::DeepScan) continue;
    const std::uint64_t at = x.extents.at(0).offset;
    const bool inside = std::any_of(card.files.begin(), card.files.end(), [&](const Planted& f) {
      return at > f.at.offset && at < f.at.offset + f.at.len;
    });
    EXPECT_FALSE(inside) << x.name << " at " << at << " lies inside another file";
  }
}

}  // namespace tsn::worn_test
