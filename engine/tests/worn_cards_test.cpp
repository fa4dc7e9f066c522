// Worn cards: a few sectors no longer read, as a failing card reader answers them. Each
// unreadable sector costs only the file it lies in: the scan goes on past it, and every file
// clear of it is found whole, in one pass or in a pass resumed after a stop.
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
#include "engine/tests/worn_card.h"

namespace tsn {
namespace {

using namespace worn_test;

struct WornCase {
  const char* name;
  // The card with its files deleted and their entries kept, rather than quick-formatted.
  bool entries;
  std::vector<Bad> (*bad)(const Card&);
};

const WornCase kCases[] = {
    {"no bad sector", false, [](const Card&) { return std::vector<Bad>{}; }},
    {"in a photo, past the stretch it reaches over", false,
     [](const Card& c) {
       const Planted& p = photo_across_stretch(c, 0);
       const std::uint64_t boundary = (p.at.offset / kDeepChunk + 1) * kDeepChunk;
       return std::vector<Bad>{{boundary + 8 * kKiB}};
     }},
    {"in a photo wholly inside one stretch", false,
     [](const Card& c) {
       const Planted& p = photo_within_stretch(c, 2 * kDeepChunk);
       return std::vector<Bad>{{sector_down(p.at.offset + p.at.len / 2)}};
     }},
    {"the last 4 KiB of a film that starts two stretches earlier", false,
     [](const Card& c) {
       const Planted& film = file_named(c, "MVI_0100.MP4");
       return std::vector<Bad>{{sector_down(film.at.offset + film.at.len - 1) + 512 - 4 * kKiB}};
     }},
    {"64 KiB past the end of a photo that reaches over a stretch", false,
     [](const Card& c) {
       const Planted& p = photo_across_stretch(c, 1);
       return std::vector<Bad>{{sector_down(p.at.offset + p.at.len + 64 * kKiB)}};
     }},
    {"three, in photos a quarter, half and three quarters in", false,
     [](const Card& c) {
       std::vector<Bad> bad;
       for (std::uint64_t at : {kCardBytes / 4, kCardBytes / 2, 3 * kCardBytes / 4}) {
         const Planted& p = photo_within_stretch(c, at);
         bad.push_back({sector_down(p.at.offset + p.at.len / 3)});
       }
       return bad;
     }},
    {"the boot sector", false, [](const Card&) { return std::vector<Bad>{{0}}; }},
    {"a sound's notes, and the sector after it", false,
     [](const Card& c) {
       const Planted& w = file_named(c, "REC_0103.WAV");
       return std::vector<Bad>{{sector_down(w.at.offset + w.at.len + 511)}};
     }},
    {"the chunk headers of a motion-JPEG AVI", false,
     [](const Card& c) {
       const Planted& a = file_named(c, "MVI_0101.AVI");
       return std::vector<Bad>{{sector_down(a.at.offset + a.at.len / 2)}};
     }},
    {"the sample tables of a motion-JPEG film", false,
     [](const Card& c) {
       const Planted& m = file_named(c, "MVI_0102.MOV");
       return std::vector<Bad>{{sector_down(m.at.offset + m.at.len - 1) + 512 - 4 * kKiB}};
     }},
    {"three in a photo, past the stretch it reaches over", false,
     [](const Card& c) {
       const Planted& p = photo_across_stretch(c, 0);
       const std::uint64_t boundary = (p.at.offset / kDeepChunk + 1) * kDeepChunk;
       return std::vector<Bad>{
           {boundary + 4 * kKiB}, {boundary + 12 * kKiB}, {boundary + 20 * kKiB}};
     }},
    {"the first 4 KiB of the first FAT, files deleted with their entries kept", true,
     [](const Card& c) { return std::vector<Bad>{{c.fat_offset}}; }},
};

TEST(WornCards, AnUnreadableSectorCostsOnlyTheFileItLiesIn) {
  const Card quick = make_card(false);
  const Card deleted = make_card(true);
  for (const WornCase& c : kCases) {
    const Card& card = c.entries ? deleted : quick;
    const std::vector<Bad> bad = c.bad(card);
    const auto source = worn_source(card.bytes, bad);
    const ScanOutcome run = scan(source, {});
    ASSERT_TRUE(run.status.ok()) << c.name << ": " << run.status.error().text();
    expect_card_found(card, bad, run.found, c.entries, c.name);
    ASSERT_FALSE(run.progress.empty()) << c.name;
    EXPECT_EQ(run.progress.back(), kCardBytes) << c.name;

    // Stopped halfway and resumed from its session: the same files.
    ScanPlan plan;
    plan.resume_offset = kCardBytes / 2 + 3 * kDeepChunk / 8;
    plan.resume = std::vector<FoundFile>{};
    for (const FoundFile& f : run.found) {
      if (f.found_by == FoundBy::QuickScan || f.extents.at(0).offset < plan.resume_offset) {
        plan.resume->push_back(f);
      }
    }
    const ScanOutcome resumed = scan(source, std::move(plan));
    ASSERT_TRUE(resumed.status.ok()) << c.name << ": " << resumed.status.error().text();
    expect_card_found(card, bad, resumed.found, c.entries, std::string(c.name) + ", resumed");
  }
}

// A bad patch is found once, in a few failing reads, however often the chunk reads, the walks
// and their windows come to it.
TEST(WornCards, ABadPatchCostsAFewFailingReads) {
  const Card card = make_card(false);
  struct Case {
    const char* name;
    std::vector<Bad> bad;
    std::uint64_t most_failed;
  };
  const Planted& across = photo_across_stretch(card, 0);
  const std::uint64_t boundary = (across.at.offset / kDeepChunk + 1) * kDeepChunk;
  const Case cases[] = {
      {"one patch", {{boundary + 8 * kKiB}}, 6},
      {"a patch a walk meets before the chunk read does", {{boundary + 4 * kKiB}}, 6},
      {"a patch off the card's pages", {{boundary + 4 * kKiB + 1536}}, 6},
      {"a patch the chunk read meets first", {{sector_down(3 * kCardBytes / 4)}}, 6},
  };
  for (const Case& c : cases) {
    const auto source = worn_source(card.bytes, c.bad);
    const ScanOutcome run = scan(source, {});
    ASSERT_TRUE(run.status.ok()) << c.name;
    EXPECT_LE(source->failed_reads(), c.most_failed) << c.name;
  }
}

// A card that stops reading altogether, as one pulled out does, ends the scan with the read's
// error after a bounded number of failing reads; the progress it saved never passes where
// reading failed, so the card put back and the scan resumed finds every file.
TEST(WornCards, ACardPulledOutEndsTheScanAndResumesWhole) {
  const Card card = make_card(false);
  for (const std::uint64_t pulled : {3 * kMiB + 7 * 512, kDeepChunk + 7 * kMiB}) {
    SCOPED_TRACE(pulled);
    std::vector<Bad> gone;
    for (std::uint64_t at = pulled; at < kCardBytes; at += 4 * kKiB) gone.push_back({at});
    const auto source = worn_source(card.bytes, gone);
    const ScanOutcome run = scan(source, {});
    ASSERT_FALSE(run.status.ok());
    EXPECT_EQ(run.status.error().os_error(), 5);
    EXPECT_LE(source->failed_reads(), 80u);
    const std::uint64_t saved = run.progress.empty() ? 0 : run.progress.back();
    EXPECT_LE(saved, pulled);

    ScanPlan plan;
    plan.resume_offset = saved;
    plan.resume = run.found;
    const ScanOutcome resumed = scan(std::make_shared<VecSource>(card.bytes), std::move(plan));
    ASSERT_TRUE(resumed.status.ok());
    expect_card_found(card, {}, resumed.found, false, "put back");
  }
}

// A long run of unreadable sectors in the middle of a card that reads again after it, starting
// inside a photo: the scan goes on past the run and finds every file after it, and the photo
// is listed once, damaged, as far as it reads: its walk read the run as zeros, which prove
// nothing of it past a hole.
TEST(WornCards, ALongRunOfUnreadableSectorsCostsOnlyWhatItHolds) {
  const Card card = make_card(false);
  const Planted& p = photo_within_stretch(card, 4 * kMiB);
  const std::uint64_t from = sector_down(p.at.offset + p.at.len / 3);
  for (const std::uint64_t run : {2 * kMiB, 16 * kMiB, 24 * kMiB, 30 * kMiB}) {
    SCOPED_TRACE(run);
    ASSERT_LT(from + run, kCardBytes);
    std::vector<Bad> bad;
    for (std::uint64_t at = from; at < from + run; at += 4 * kKiB) bad.push_back({at});
    const auto source = worn_source(card.bytes, bad);
    const ScanOutcome run_out = scan(source, {});
    ASSERT_TRUE(run_out.status.ok()) << run_out.status.error().text();
    expect_card_found(card, bad, run_out.found, false, "past the run");
    const auto listed =
        std::count_if(run_out.found.begin(), run_out.found.end(), [&](const FoundFile& x) {
          return x.extents.at(0).offset == p.at.offset && x.condition == Condition::Damaged &&
                 x.size == from - p.at.offset && x.ext == "jpg";
        });
    EXPECT_EQ(listed, 1) << "the photo the run begins in, as far as it reads";
    ASSERT_FALSE(run_out.progress.empty());
    EXPECT_EQ(run_out.progress.back(), kCardBytes);
  }
}

// A card that is dead from some point to its end still ends the scan with the read's error,
// after a bounded number of failing reads, however far the dead stretch runs.
TEST(WornCards, ADeadSecondHalfEndsTheScan) {
  const Card card = make_card(false);
  std::vector<Bad> gone;
  for (std::uint64_t at = kCardBytes / 2; at < kCardBytes; at += 4 * kKiB) gone.push_back({at});
  const auto source = worn_source(card.bytes, gone);
  const ScanOutcome run = scan(source, {});
  ASSERT_FALSE(run.status.ok());
  EXPECT_EQ(run.status.error().os_error(), 5);
  EXPECT_LE(source->failed_reads(), 40u);
  // Every file before the dead half is found whole; the one it cuts is left for the scan resumed
  // once the card reads again.
  for (const Planted& f : card.files) {
    if (f.at.offset + f.at.len > kCardBytes / 2) continue;
    const auto whole = std::count_if(run.found.begin(), run.found.end(), [&](const FoundFile& x) {
      return x.extents == std::vector<Extent>{f.at} && x.ext == f.ext;
    });
    EXPECT_EQ(whole, 1) << f.name;
  }
}

// A deleted film with photos written over its data since, and one sector of its data that does
// not read, which the film's walk never needs: its boxes' sizes carry it past. The photos over
// it are found wherever the bad sector lies, in the pass's stretch the film starts in or in the
// next; the film is listed damaged.
TEST(WornCards, PhotosOverAFilmWithABadSectorInItsDataAreFound) {
  for (const std::uint64_t film_at : {1 * kMiB, 5 * kMiB}) {
    SCOPED_TRACE(film_at);
    Fat32Card fat(kCardBytes, 1);
    const std::uint32_t first = fat.skip(film_at / fat.cluster_bytes() - 64);
    const Bytes film = carve_test::camera_mp4(6 * kMiB);
    fat.put_data(first, film);
    std::vector<Extent> photos;
    for (int i = 1; i <= 3; ++i) {
      const Bytes shot = photo(500 + i, 300000 + 7919 * i);
      const std::uint64_t at = fat.cluster_offset(first) + static_cast<std::uint64_t>(i) * kMiB;
      fat.put_data(static_cast<std::uint32_t>(first + i * kMiB / fat.cluster_bytes()), shot);
      photos.push_back({at, shot.size()});
    }
    const auto path = std::filesystem::path(::testing::TempDir()) /
                      fmt::format("worn-film-{}-{}.img", ::getpid(), film_at);
    ASSERT_TRUE(fat.write(path.string()));
    std::ifstream in(path, std::ios::binary);
    Bytes bytes(std::istreambuf_iterator<char>(in), {});
    std::filesystem::remove(path);
    const std::uint64_t film_start = fat.cluster_offset(first);
    const std::vector<Bad> bad = {{film_start + 5 * kMiB}};
    const auto source = worn_source(bytes, bad);
    const ScanOutcome run = scan(source, {});
    ASSERT_TRUE(run.status.ok());
    for (const Extent& shot : photos) {
      const auto found = std::count_if(run.found.begin(), run.found.end(), [&](const FoundFile& x) {
        return x.extents == std::vector<Extent>{shot} && x.ext == "jpg";
      });
      EXPECT_EQ(found, 1) << "the photo at " << shot.offset;
    }
    const auto film_listed =
        std::count_if(run.found.begin(), run.found.end(), [&](const FoundFile& x) {
          return x.extents.at(0).offset == film_start && x.condition == Condition::Damaged;
        });
    EXPECT_EQ(film_listed, 1);
  }
}

// A card with a deleted camera film on it, `film_at` in and exactly 4 MiB long, as a camera
// leaves it (its movie box last), and three photos written over its media data since, 1, 2
// and 3 MiB into it, as the camera gave out the film's clusters again.
struct FilmUnderPhotos {
  Bytes bytes;
  Extent film;
  std::vector<Extent> photos;
};

FilmUnderPhotos film_under_photos(std::uint64_t film_at) {
  Fat32Card fat(kCardBytes, 1);
  const Bytes film = carve_test::camera_mp4(4 * kMiB - 48);
  // The clusters before the film's were given out and freed again: they read as empty.
  const std::uint64_t data_start = fat.cluster_offset(fat.skip(0));
  fat.skip((film_at - data_start) / fat.cluster_bytes());
  const std::uint32_t first =
      fat.skip((film.size() + fat.cluster_bytes() - 1) / fat.cluster_bytes());
  fat.put_data(first, film);
  FilmUnderPhotos card;
  card.film = {fat.cluster_offset(first), film.size()};
  for (int i = 1; i <= 3; ++i) {
    const Bytes shot = photo(500 + i, 300000 + 7919 * i);
    fat.put_data(static_cast<std::uint32_t>(first + i * kMiB / fat.cluster_bytes()), shot);
    card.photos.push_back({card.film.offset + static_cast<std::uint64_t>(i) * kMiB, shot.size()});
  }
  card.bytes = fat.image();
  return card;
}

// The sectors of [from, from + len) that do not read, 4 KiB at a time.
std::vector<Bad> bad_run(std::uint64_t from, std::uint64_t len) {
  std::vector<Bad> bad;
  for (std::uint64_t at = sector_down(from); at < from + len; at += 4 * kKiB) bad.push_back({at});
  return bad;
}

// A deleted film whose walk meets a stretch that does not read where it needs it: a hole over
// its movie box, a run longer than a hole from inside its media data over its movie box, or
// one from where it ends, where the walk looks for a box after its last. The film is kept as
// far as it reads, and what its walk found before the stretch still tells where its media
// data lies: the photos written over that are found, each once and whole, and nothing inside
// them; the film is listed once, damaged.
TEST(WornCards, PhotosOverAFilmWhoseWalkMeetsAStretchThatDoesNotReadAreFound) {
  struct Case {
    const char* name;
    std::vector<Bad> (*bad)(const FilmUnderPhotos&);
  };
  const Case cases[] = {
      {"64 KiB over its movie box",
       [](const FilmUnderPhotos& c) {
         const std::uint64_t movie = c.film.offset + c.film.len - 16;
         return bad_run(movie - 32 * kKiB, 64 * kKiB);
       }},
      {"1.5 MiB from 3.5 MiB into it",
       [](const FilmUnderPhotos& c) {
         return bad_run(c.film.offset + 3 * kMiB + kMiB / 2, kMiB + kMiB / 2);
       }},
      {"1.5 MiB from its end",
       [](const FilmUnderPhotos& c) {
         return bad_run(c.film.offset + c.film.len, kMiB + kMiB / 2);
       }},
  };
  // The pass's stretch the film starts in holds all of it, or it reaches into the next.
  for (const std::uint64_t film_at : {1 * kMiB, 5 * kMiB}) {
    const FilmUnderPhotos card = film_under_photos(film_at);
    for (const Case& c : cases) {
      SCOPED_TRACE(fmt::format("{}, the film {} MiB in", c.name, film_at / kMiB));
      const auto source = worn_source(card.bytes, c.bad(card));
      const ScanOutcome run = scan(source, {});
      ASSERT_TRUE(run.status.ok()) << run.status.error().text();
      for (const Extent& shot : card.photos) {
        const auto whole =
            std::count_if(run.found.begin(), run.found.end(), [&](const FoundFile& x) {
              return x.extents == std::vector<Extent>{shot} && x.ext == "jpg";
            });
        EXPECT_EQ(whole, 1) << "the photo at " << shot.offset;
        for (const FoundFile& x : run.found) {
          const std::uint64_t at = x.extents.at(0).offset;
          EXPECT_FALSE(at > shot.offset && at < shot.offset + shot.len)
              << x.name << " at " << at << " lies inside the photo at " << shot.offset;
        }
      }
      const auto film = std::count_if(run.found.begin(), run.found.end(), [&](const FoundFile& x) {
        return x.extents.at(0).offset == card.film.offset;
      });
      EXPECT_EQ(film, 1);
      const auto damaged =
          std::count_if(run.found.begin(), run.found.end(), [&](const FoundFile& x) {
            return x.extents.at(0).offset == card.film.offset && x.condition == Condition::Damaged;
          });
      EXPECT_EQ(damaged, 1);
    }
  }
}

// A deleted film of JPEG frames whose movie box does not read: nothing names its frames, and
// each of them looks like a photo, so none is listed as one; the film is listed, damaged.
TEST(WornCards, FramesOfAFilmWhoseMovieBoxDoesNotReadAreNotListedAsPhotos) {
  Fat32Card fat(kCardBytes, 1);
  const carve_test::Film film = carve_test::mjpeg_mov();
  const std::uint32_t first = fat.skip(2 * kMiB / fat.cluster_bytes());
  fat.put_data(first, film.bytes);
  const std::uint64_t at = fat.cluster_offset(first);
  const Bytes bytes = fat.image();
  // The media box's size, at its header after the 20 bytes of the file type box, ends it.
  const std::uint64_t media_end =
      20 + (std::uint64_t{film.bytes[20]} << 24 | std::uint64_t{film.bytes[21]} << 16 |
            std::uint64_t{film.bytes[22]} << 8 | film.bytes[23]);
  const auto source = worn_source(bytes, {{sector_down(at + media_end)}});
  const ScanOutcome run = scan(source, {});
  ASSERT_TRUE(run.status.ok()) << run.status.error().text();
  for (const std::size_t frame : film.aligned) {
    if (frame == 0) continue;
    for (const FoundFile& x : run.found) {
      EXPECT_NE(x.extents.at(0).offset, at + frame) << "a frame listed as " << x.name;
    }
  }
  const auto listed = std::count_if(run.found.begin(), run.found.end(), [&](const FoundFile& x) {
    return x.extents.at(0).offset == at && x.condition == Condition::Damaged;
  });
  EXPECT_EQ(listed, 1);
}

}  // namespace
}  // namespace tsn
