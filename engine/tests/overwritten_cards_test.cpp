// Cards whose photos were written over the space of an earlier file, the way a camera writes
// them: into the freed clusters of a deleted film, whose entry or header survives. Each photo
// is found whole, and neither the earlier file, however many parts of its own it names, nor a
// deleted entry at the photo's start that is not the photo's hides them.
#include <algorithm>
#include <filesystem>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/text.h"
#include "engine/scan.h"
#include "engine/source.h"
#include "engine/tests/camera_files.h"
#include "engine/tests/carve_fixtures.h"
#include "engine/tests/deep_cards.h"
#include "engine/tests/fs_fixture.h"
#include "engine/tests/scan_fixtures.h"
#include "engine/tests/tiff_fixtures.h"

namespace tsn {
namespace {

using carve_test::append;
using carve_test::be32;
using carve_test::Film;
using carve_test::hex;
using carve_test::mjpeg_avi;
using carve_test::mjpeg_mov;
using carve_test::photo;
using carve_test::put_be32;
using testing::Fat32Card;

constexpr int kPhotos = 10;

struct Card {
  std::string path;
  // Where each photo was written, and its bytes.
  std::vector<Extent> photos;
};

// A FAT32 card of 512-byte clusters; `story` writes its files and gives back its root entries.
Card make_card(const std::string& name,
               const std::function<void(Fat32Card&, std::vector<std::uint8_t>&, Card&)>& story) {
  Card card;
  card.path = (std::filesystem::path(::testing::TempDir()) / (name + ".img")).string();
  Fat32Card fat(64ull << 20, 1);
  std::vector<std::uint8_t> root;
  story(fat, root, card);
  fat.put_dir(Fat32Card::kRoot, std::move(root));
  EXPECT_TRUE(fat.write(card.path));
  return card;
}

// Ten photos of different sizes written one after another from `first` on.
void take_photos(Fat32Card& fat, std::uint32_t first, Card& card) {
  std::uint32_t at = first;
  for (int i = 0; i < kPhotos; ++i) {
    const Bytes p = photo(100 + i, 20000 + 7919 * i);
    const std::uint64_t clusters = (p.size() + fat.cluster_bytes() - 1) / fat.cluster_bytes();
    card.photos.push_back({fat.cluster_offset(at), p.size()});
    fat.put_data(at, p);
    at += static_cast<std::uint32_t>(clusters);
  }
}

// The photos' own entries were deleted and their slots given to new files, which live
// elsewhere on the card.
void reuse_slots(Fat32Card& fat, std::vector<std::uint8_t>& root) {
  for (int i = 0; i < kPhotos; ++i) {
    const std::uint32_t c = fat.take(1);
    fat.put_data(c, Bytes(fat.cluster_bytes(), static_cast<std::uint8_t>('a' + i)));
    Fat32Card::add_entry(root, "NOTE_00" + std::to_string(i), "TXT", false, c, 100);
  }
}

constexpr std::uint32_t kFilmBytes = 2 << 20;

// The film recorded and deleted, its entry kept; the ten photos taken into its clusters from
// its first one on.
void camera(Fat32Card& fat, std::vector<std::uint8_t>& root, Card& card) {
  const std::uint32_t first = fat.skip(kFilmBytes / fat.cluster_bytes() + 64);
  fat.put_data(first, carve_test::camera_mp4(kFilmBytes - 64));
  take_photos(fat, first, card);
  Fat32Card::add_entry(root, "\xE5OV_0001", "MOV", false, first, kFilmBytes);
  reuse_slots(fat, root);
}

// One deleted entry at the first data cluster, sized to the whole data area; the table clear.
void cover(Fat32Card& fat, std::vector<std::uint8_t>& root, Card& card) {
  const std::uint32_t first = fat.skip(8192);
  take_photos(fat, first, card);
  Fat32Card::add_entry(root, "\xE5IG", "BIN", false, first,
                       static_cast<std::uint32_t>(fat.data_bytes() - fat.cluster_bytes()));
}

// As camera, but the photos start one cluster on, so the film's header survives, and its
// entry has lost its size: the film's boxes still declare it whole.
void stale(Fat32Card& fat, std::vector<std::uint8_t>& root, Card& card) {
  const std::uint32_t first = fat.skip(kFilmBytes / fat.cluster_bytes() + 64);
  fat.put_data(first, carve_test::camera_mp4(kFilmBytes - 64));
  take_photos(fat, first + 1, card);
  Fat32Card::add_entry(root, "\xE5OV_0001", "MOV", false, first, 0);
  reuse_slots(fat, root);
}

struct Scanned {
  std::vector<FoundFile> carved;
  // The files the walk of the card's folders found.
  std::vector<FoundFile> walked;
  int photos_found = 0;
};

Scanned scan_for_photos(const SharedSource& source, const std::vector<Extent>& photos) {
  Scanned out;
  for (const FoundFile& f : carve_test::scan_found(source)) {
    if (f.found_by != FoundBy::DeepScan) {
      out.walked.push_back(f);
      continue;
    }
    out.carved.push_back(f);
    for (const Extent& p : photos) {
      if (f.extents.at(0) == p && f.ext == "jpg") ++out.photos_found;
    }
  }
  return out;
}

Scanned scan_card(const Card& card) {
  auto source = open_file_source(card.path);
  EXPECT_TRUE(source.ok());
  if (!source.ok()) return {};
  return scan_for_photos(source.value(), card.photos);
}

TEST(OverwrittenCards, PhotosWrittenOverAnEarlierFileAreFound) {
  struct Case {
    const char* name;
    std::function<void(Fat32Card&, std::vector<std::uint8_t>&, Card&)> story;
    // Besides the photos: the film carved from its surviving header, with its declared length.
    std::size_t others;
  };
  const Case cases[] = {
      {"camera", camera, 0},
      {"cover", cover, 0},
      {"stale", stale, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Card card = make_card(c.name, c.story);
    ASSERT_EQ(card.photos.size(), static_cast<std::size_t>(kPhotos));
    const Scanned scanned = scan_card(card);
    EXPECT_EQ(scanned.photos_found, kPhotos);
    EXPECT_EQ(scanned.carved.size(), kPhotos + c.others);
    std::filesystem::remove(card.path);
  }
}

// Each film's media has a photo written over it `past` bytes on from the start of the fifth of
// its frames that start on a sector, leaving whole frames after it.
void expect_photos_over_frames(const std::string& name, std::uint64_t past) {
  const Film films[] = {mjpeg_avi(), mjpeg_mov()};
  std::vector<std::uint64_t> film_offsets;
  const Card card = make_card(name, [&](Fat32Card& fat, std::vector<std::uint8_t>&, Card& c) {
    for (int f = 0; f < 2; ++f) {
      const Film& film = films[f];
      // Both would mean nothing if few of their frames could be taken for photos.
      EXPECT_GE(film.aligned.size(), 5u);
      const std::uint32_t first = fat.skip(film.bytes.size() / fat.cluster_bytes() + 8);
      film_offsets.push_back(fat.cluster_offset(first));
      fat.put_data(first, film.bytes);
      const std::uint64_t at = film.aligned.at(4) + past;
      const Bytes p = photo(900 + f, 3000);
      const auto cluster = static_cast<std::uint32_t>(first + at / fat.cluster_bytes());
      fat.put_data(cluster, p);
      c.photos.push_back({fat.cluster_offset(cluster), p.size()});
      EXPECT_LT(at + p.size(), film.aligned.back());
    }
  });
  const Scanned scanned = scan_card(card);
  EXPECT_EQ(scanned.photos_found, 2);
  std::vector<std::string> films_found;
  for (const FoundFile& f : scanned.carved) {
    if (f.ext == "jpg") continue;
    films_found.push_back(f.ext);
    EXPECT_TRUE(f.extents.at(0).offset == film_offsets[0] ||
                f.extents.at(0).offset == film_offsets[1]);
  }
  EXPECT_EQ(films_found, (std::vector<std::string>{"avi", "mov"}));
  EXPECT_EQ(scanned.carved.size(), 4u) << "a frame was carved as a photo";
  std::filesystem::remove(card.path);
}

TEST(OverwrittenCards, FramesOfAFilmStayItsOwnAndAPhotoOverItIsFound) {
  expect_photos_over_frames("frames", 512);
}

// A photo taken into a deleted film's clusters may begin just where one of its frames did: it
// is a picture of its own size, not that frame.
TEST(OverwrittenCards, APhotoWrittenWhereAFrameBeganIsFound) {
  expect_photos_over_frames("frame-start", 0);
}

// Media data with photos written over it, and where they lie.
struct Overwritten {
  Bytes bytes;
  std::vector<Extent> photos;
};

constexpr int kFilmPhotos = 20;

Bytes film_photo(int i) {
  return photo(700 + i, 6000 + 1500 * i);
}

std::uint64_t whole_sectors(std::uint64_t bytes) {
  return (bytes + 511) / 512 * 512;
}

// A QuickTime film whose one track names `samples` samples, each starting on a sector of its
// own, 64 to a chunk; twenty of them, spread through the media, are long, and a photo was
// written a sector into each of those.
Overwritten film_of_samples(std::uint32_t samples) {
  constexpr std::uint32_t kPerChunk = 64;
  const std::uint32_t spacing = samples / (kFilmPhotos + 1);
  carve_test::SampleTable table;
  table.runs.push_back({1, kPerChunk});
  if (samples % kPerChunk != 0)
    table.runs.push_back({samples / kPerChunk + 1, samples % kPerChunk});
  std::vector<std::uint64_t> photo_at;
  std::uint64_t at = 512;
  for (std::uint32_t s = 0; s < samples; ++s) {
    if (s % kPerChunk == 0) table.chunks.push_back(static_cast<std::uint32_t>(at));
    std::uint64_t size = 512;
    if (s % spacing == 0 && s > 0 && photo_at.size() < kFilmPhotos) {
      photo_at.push_back(at + 512);
      size += whole_sectors(film_photo(static_cast<int>(photo_at.size() - 1)).size());
    }
    table.sizes.push_back(static_cast<std::uint32_t>(size));
    at += size;
  }
  Overwritten film;
  Bytes& m = film.bytes;
  m = hex("00 00 00 14 'ftyp' 'qt  ' 00 00 00 00 'qt  '");
  append(m, be32(static_cast<std::uint32_t>(at - m.size())));
  append(m, hex("'mdat'"));
  m.resize(512, 0);
  append(m, carve_test::noise(at - 512, 74));
  for (std::size_t i = 0; i < photo_at.size(); ++i) {
    const Bytes p = film_photo(static_cast<int>(i));
    std::copy(p.begin(), p.end(), m.begin() + static_cast<std::ptrdiff_t>(photo_at[i]));
    film.photos.push_back({photo_at[i], p.size()});
  }
  append(m, carve_test::movie_box(table));
  return film;
}

// Past the number of parts of its own that a film may name, the photos written over it are
// still found: a file's parts never hide what was written over it.
TEST(OverwrittenCards, PhotosOverAFilmOfManySamplesAreFound) {
  for (const std::uint32_t samples : {65536u, 65537u}) {
    SCOPED_TRACE(samples);
    const Overwritten film = film_of_samples(samples);
    ASSERT_EQ(film.photos.size(), static_cast<std::size_t>(kFilmPhotos));
    const Scanned scanned = scan_for_photos(std::make_shared<VecSource>(film.bytes), film.photos);
    EXPECT_EQ(scanned.photos_found, kFilmPhotos);
    ASSERT_FALSE(scanned.carved.empty());
    EXPECT_EQ(scanned.carved[0].extents.at(0), (Extent{0, film.bytes.size()}));
    EXPECT_EQ(scanned.carved[0].ext, "mov");
  }
}

// A TIFF of 65,538 strips, the last of them long, with ten photos written over it from its
// second sector on.
Overwritten tiff_of_strips() {
  using carve_test::lng;
  constexpr std::uint32_t kStrips = 65538;
  const std::uint32_t offsets = 128;
  const std::uint32_t counts = offsets + 4 * kStrips;
  const std::uint32_t strips = counts + 4 * kStrips;
  const auto last = static_cast<std::uint32_t>(whole_sectors(strips + 8 * (kStrips - 1)));
  Overwritten tiff;
  std::vector<Bytes> photos;
  std::uint64_t at = last + 512;
  for (int i = 0; i < kPhotos; ++i) {
    photos.push_back(photo(800 + i, 9000 + 2000 * i));
    tiff.photos.push_back({at, photos.back().size()});
    at += whole_sectors(photos.back().size());
  }
  std::vector<std::uint32_t> starts;
  for (std::uint32_t i = 0; i + 1 < kStrips; ++i) starts.push_back(strips + 8 * i);
  starts.push_back(last);
  std::vector<std::uint32_t> sizes(kStrips - 1, 8);
  sizes.push_back(static_cast<std::uint32_t>(at - last));
  carve_test::Tiff t;
  t.first(8).dir(8, {carve_test::width(), lng(273, offsets, kStrips), carve_test::shrt(278, 1),
                     lng(279, counts, kStrips)});
  t.longs(offsets, starts).longs(counts, sizes).data_to(at);
  tiff.bytes = t.bytes();
  for (int i = 0; i < kPhotos; ++i) {
    std::copy(photos[i].begin(), photos[i].end(),
              tiff.bytes.begin() + static_cast<std::ptrdiff_t>(tiff.photos[i].offset));
  }
  return tiff;
}

TEST(OverwrittenCards, PhotosOverATiffOfManyStripsAreFound) {
  const Overwritten tiff = tiff_of_strips();
  const Scanned scanned = scan_for_photos(std::make_shared<VecSource>(tiff.bytes), tiff.photos);
  EXPECT_EQ(scanned.photos_found, kPhotos);
  ASSERT_FALSE(scanned.carved.empty());
  EXPECT_EQ(scanned.carved[0].extents.at(0), (Extent{0, tiff.bytes.size()}));
  EXPECT_EQ(scanned.carved[0].ext, "tif");
}

// A file whose entry was deleted is found twice over: by that entry, from its first cluster,
// and carved there by the deep pass. It is listed once when the entry's copy is that file: the
// copy holds it whole, and it ends in the entry's last cluster, which its size shows whatever
// name it was given, or it is of the format the entry's extension names, as a motion photo is,
// whose film follows the picture. Otherwise the entry is another file's, and the file at its
// first cluster, written since, is listed too: a photo is not a RAW, nor a picture a film.
TEST(OverwrittenCards, ADeletedFileIsListedOnce) {
  const Bytes p = photo(77, 30000);
  const auto size = static_cast<std::uint32_t>(p.size());
  // A writer that pads the file to a round size stays inside its last cluster.
  const auto padded =
      static_cast<std::uint32_t>(std::min<std::uint64_t>(size + 12, whole_sectors(size)));
  ASSERT_GT(padded, size);
  // An older entry that ends in the photo's last cluster, short of the photo's end.
  const auto shorter = static_cast<std::uint32_t>((size - 1) / 512 * 512 + 1);
  ASSERT_LT(shorter, size);
  const Bytes film = carve_test::camera_mp4(40000);
  const auto motion = static_cast<std::uint32_t>(size + film.size());
  const Bytes newer_photo = photo(78, 100000);
  const Bytes picture = carve_test::tiny_png(3000);
  const Bytes avi = mjpeg_avi().bytes;
  struct Case {
    const char* ext;
    std::uint32_t entry_size;
    // The file at the entry's first cluster, and what the entry's clusters hold after it.
    const Bytes& file;
    Bytes after;
    // Whether the deep pass lists the file beside the entry.
    bool carved_too;
  };
  const Case cases[] = {
      {"THM", size, p, {}, false},
      {"MPO", size, p, {}, false},
      {"HIF", size, p, {}, false},
      {"M4A", size, p, {}, false},
      {"JPG", size, p, {}, false},
      {"JPG", padded, p, {}, false},
      {"JPG", motion, p, film, false},
      {"JPG", size + 3 * 512, p, {}, false},
      {"JPG", 1, p, {}, true},
      {"JPG", 4096, p, {}, true},
      {"JPG", shorter, p, {}, true},
      {"MOV", 3 * size, p, {}, true},
      {"MOV", motion, p, film, true},
      {"CR2", 600 << 10, newer_photo, {}, true},
      {"HEIC", 1 << 20, picture, {}, true},
      {"MP4", 4 << 20, avi, {}, true},
  };
  for (const Case& c : cases) {
    const std::string name = fmt::format("listed-{}-{}", c.ext, c.entry_size);
    SCOPED_TRACE(name);
    Extent file_at;
    const Card card = make_card(name, [&](Fat32Card& fat, std::vector<std::uint8_t>& root, Card&) {
      const std::uint32_t first = fat.skip(4 * whole_sectors(motion) / fat.cluster_bytes());
      Bytes data = c.file;
      append(data, c.after);
      fat.put_data(first, data);
      file_at = {fat.cluster_offset(first), c.file.size()};
      const std::string_view ext = c.ext;
      if (ext.size() <= 3) {
        Fat32Card::add_entry(root, "\xE5MG_0001", ext, false, first, c.entry_size);
      } else {
        Fat32Card::add_long_entry(root, fmt::format("IMG_0001.{}", ext), "IMG_00~1",
                                  ext.substr(0, 3), true, first, c.entry_size);
      }
    });
    const Scanned scanned = scan_card(card);
    std::vector<std::string> walked;
    for (const FoundFile& f : scanned.walked) {
      if (f.extents.at(0).offset == file_at.offset) walked.push_back(f.ext);
    }
    EXPECT_EQ(walked, std::vector<std::string>{lower(c.ext)});
    std::vector<Extent> carved;
    for (const FoundFile& f : scanned.carved) {
      if (f.extents.at(0).offset == file_at.offset) carved.push_back(f.extents.at(0));
    }
    EXPECT_EQ(carved, c.carved_too ? std::vector<Extent>{file_at} : std::vector<Extent>{});
    std::filesystem::remove(card.path);
  }
}

// A deleted exFAT entry whose chain was kept is read along that chain, so its copy holds, of
// what starts at its first cluster, only as much as the chain's first run: a newer photo there
// that runs past that run is not the entry's, though the entry is as large and a photo too.
TEST(OverwrittenCards, ADeletedEntryAlongItsChainHoldsOnlyItsFirstRun) {
  const SharedSource source = testing::open_fixture("exfat-kept-chain");
  ASSERT_TRUE(source);
  const std::vector<FoundFile> found = carve_test::scan_found(source);
  struct Case {
    const char* name;
    bool carved_too;
  };
  for (const Case& c : {Case{"split.jpg", true}, Case{"whole.jpg", false}}) {
    SCOPED_TRACE(c.name);
    const auto entry = std::find_if(found.begin(), found.end(), [&](const FoundFile& f) {
      return f.found_by == FoundBy::QuickScan && f.name == c.name;
    });
    ASSERT_NE(entry, found.end());
    ASSERT_TRUE(entry->deleted);
    ASSERT_EQ(entry->extents.size(), 2u) << "the chain is kept in two runs";
    std::size_t carved = 0;
    for (const FoundFile& f : found) {
      if (f.found_by != FoundBy::DeepScan || f.extents.at(0).offset != entry->extents[0].offset) {
        continue;
      }
      EXPECT_EQ(f.ext, "jpg");
      EXPECT_LE(f.size, entry->size);
      ++carved;
    }
    EXPECT_EQ(carved, c.carved_too ? 1u : 0u);
  }
}

// A camera's card after some use: photos, films with their thumbnails, a motion-JPEG film,
// photos and a film deleted, and new photos taken into the deleted film's clusters, the
// film's entry left behind. Every file whose bytes are still on the card comes back whole,
// once, and nothing inside a file is listed as a file of its own.
TEST(OverwrittenCards, ACameraCardGivesBackEveryFileWhole) {
  const std::string path = (std::filesystem::path(::testing::TempDir()) / "camera.img").string();
  Fat32Card fat(64ull << 20, 8);
  std::vector<std::uint8_t> root;
  // Where each file whose bytes survive lies, and how long it is.
  std::vector<Extent> whole;
  int shot = 0;
  const auto write = [&](std::string_view base, std::string_view ext, const Bytes& bytes,
                         bool deleted) {
    const std::uint64_t clusters = (bytes.size() + fat.cluster_bytes() - 1) / fat.cluster_bytes();
    const std::uint32_t first = deleted ? fat.skip(clusters) : fat.take(clusters);
    fat.put_data(first, bytes);
    std::string name(base);
    if (deleted) name[0] = '\xE5';
    Fat32Card::add_entry(root, name, ext, false, first, static_cast<std::uint32_t>(bytes.size()));
    return Extent{fat.cluster_offset(first), bytes.size()};
  };
  const auto take_photo = [&](bool deleted) {
    ++shot;
    const Bytes p = photo(1000 + shot, 18000 + 5231 * (shot % 7));
    whole.push_back(write(fmt::format("IMG_{:04}", shot), "JPG", p, deleted));
  };
  for (int i = 0; i < 8; ++i) take_photo(false);
  for (int clip = 0; clip < 2; ++clip) {
    ++shot;
    const std::string base = fmt::format("MVI_{:04}", shot);
    whole.push_back(write(base, "MOV", carve_test::camera_mp4(700000 + 90000 * clip), false));
    whole.push_back(write(base, "THM", photo(1100 + shot, 9000), false));
  }
  ++shot;
  whole.push_back(write(fmt::format("MVI_{:04}", shot), "AVI", mjpeg_avi().bytes, false));
  for (int i = 0; i < 4; ++i) take_photo(i % 2 == 0);
  // A film and its thumbnail deleted; the photos after it go into the film's clusters, the
  // first at its first cluster, and its entry stays.
  ++shot;
  const Bytes film = carve_test::camera_mp4(1500000);
  const std::uint64_t film_clusters = (film.size() + fat.cluster_bytes() - 1) / fat.cluster_bytes();
  const std::uint32_t film_first = fat.skip(film_clusters);
  fat.put_data(film_first, film);
  Fat32Card::add_entry(root, fmt::format("\xE5VI_{:04}", shot), "MOV", false, film_first,
                       static_cast<std::uint32_t>(film.size()));
  whole.push_back(write(fmt::format("MVI_{:04}", shot), "THM", photo(1100 + shot, 9000), true));
  const std::uint32_t after_film = fat.skip(0);
  std::uint32_t at = film_first;
  for (int i = 0; i < 10; ++i) {
    ++shot;
    const Bytes p = photo(1000 + shot, 18000 + 5231 * (shot % 7));
    const std::uint64_t clusters = (p.size() + fat.cluster_bytes() - 1) / fat.cluster_bytes();
    ASSERT_LE(at + clusters, after_film);
    fat.chain(at, clusters);
    fat.put_data(at, p);
    Fat32Card::add_entry(root, fmt::format("IMG_{:04}", shot), "JPG", false, at,
                         static_cast<std::uint32_t>(p.size()));
    whole.push_back({fat.cluster_offset(at), p.size()});
    at += static_cast<std::uint32_t>(clusters);
  }
  fat.put_dir(Fat32Card::kRoot, std::move(root));
  ASSERT_TRUE(fat.write(path));

  auto source = open_file_source(path);
  ASSERT_TRUE(source.ok());
  const std::vector<FoundFile> found = carve_test::scan_found(source.value());
  for (const Extent& file : whole) {
    const auto listed = std::count_if(found.begin(), found.end(), [&](const FoundFile& f) {
      return f.extents.size() == 1 && f.extents[0] == file && f.size == file.len;
    });
    EXPECT_EQ(listed, 1) << file.len << " bytes at " << file.offset;
  }
  for (const FoundFile& f : found) {
    const Extent& e = f.extents.at(0);
    const bool inside_another = std::any_of(whole.begin(), whole.end(), [&](const Extent& w) {
      return e.offset > w.offset && e.offset < w.offset + w.len;
    });
    EXPECT_FALSE(inside_another) << f.name << " lies inside another file";
  }
  std::filesystem::remove(path);
}

// A scan stopped inside a film and resumed from its session finds what one pass over the card
// finds: the film it stopped inside still owns its frames, which are not photos.
TEST(OverwrittenCards, AScanResumedInsideAFilmFindsWhatOnePassFinds) {
  const Film films[] = {mjpeg_avi(), mjpeg_mov()};
  for (const Film& film : films) {
    SCOPED_TRACE(film.aligned.size());
    const std::uint64_t film_at = 64 * 512;
    Bytes card = carve_test::noise(film_at + whole_sectors(film.bytes.size()) + 64 * 1024, 78);
    const Bytes first = photo(801, 9000);
    const Bytes last = photo(802, 12000);
    std::copy(first.begin(), first.end(), card.begin() + 8 * 512);
    std::copy(film.bytes.begin(), film.bytes.end(), card.begin() + film_at);
    const std::uint64_t last_at = film_at + whole_sectors(film.bytes.size());
    std::copy(last.begin(), last.end(), card.begin() + static_cast<std::ptrdiff_t>(last_at));
    const SharedSource source = std::make_shared<VecSource>(std::move(card));

    std::vector<Extent> one_pass;
    for (const FoundFile& f : carve_test::scan_found(source)) one_pass.push_back(f.extents.at(0));
    ASSERT_EQ(one_pass,
              (std::vector<Extent>{
                  {8 * 512, first.size()}, {film_at, film.bytes.size()}, {last_at, last.size()}}));

    // Stopped where the film's second frame on a sector starts, the film and the photo before
    // it reported.
    ScanPlan plan;
    plan.resume_offset = film_at + film.aligned.at(1);
    plan.resume = std::vector<FoundFile>{};
    for (const FoundFile& f : carve_test::scan_found(source)) {
      if (f.extents.at(0).offset < plan.resume_offset) plan.resume->push_back(f);
    }
    carve_test::Recorder rec;
    ScanFlag stop{false};
    ScanFlag pause{false};
    ASSERT_TRUE(scan_source(source, std::move(plan), stop, pause, rec.sink()).ok());
    std::vector<Extent> resumed;
    for (const FoundFile& f : rec.found()) resumed.push_back(f.extents.at(0));
    EXPECT_EQ(resumed, one_pass);
  }
}

}  // namespace
}  // namespace tsn
