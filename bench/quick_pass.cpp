// How long the quick pass of a full FAT32 card takes through the scan service, and how much
// memory the scan holds meanwhile, against a plain read of the card's FAT and folders.
//
//     quick_pass_bench [DATA_DIR]
//
// Makes (once, deterministically) a sparse 64 GiB FAT32 card image holding 100,000 files in a
// few hundred folders: camera folders of short names, folders of long names, deleted files and
// folders, files whose first character was lost (some of them beyond guessing), fragmented
// files and folder chains. It is cached in DATA_DIR (build/bench-data by default). Each run is
// a child process, so its peak memory is its own: start_scan with the deep pass off and an
// emitter that keeps nothing, timed from the start to the final "done". Plain reads and scans
// alternate, best of five of each after one round that warms the page cache.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <random>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/scan/app_handle.h"
#include "app/scan/scan_commands.h"
#include "engine/source.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

// Bump when the layout changes, so an old cached image is not reused.
constexpr int kLayoutVersion = 2;
constexpr std::uint64_t kFiles = 100'000;

constexpr std::uint32_t kSector = 512;
constexpr std::uint32_t kSectorsPerCluster = 64;
constexpr std::uint32_t kClusterBytes = kSector * kSectorsPerCluster;
constexpr std::uint32_t kReservedSectors = 32;
constexpr std::uint64_t kTotalSectors = 64ull << 21;  // 64 GiB
constexpr std::uint32_t kFatSectors = 16'384;
constexpr std::uint32_t kClusterCount = static_cast<std::uint32_t>(
    (kTotalSectors - kReservedSectors - 2ull * kFatSectors) / kSectorsPerCluster);
static_assert((kClusterCount + 2ull) * 4 <= kFatSectors * std::uint64_t{kSector});
constexpr std::uint64_t kImageSize = kTotalSectors * kSector;
constexpr std::uint64_t kFatOffset = std::uint64_t{kReservedSectors} * kSector;
constexpr std::uint64_t kDataOffset = kFatOffset + 2ull * kFatSectors * kSector;
constexpr std::uint32_t kEndOfChain = 0x0FFFFFFF;

std::uint64_t cluster_offset(std::uint32_t cluster) {
  return kDataOffset + std::uint64_t{cluster - 2} * kClusterBytes;
}

void put16(std::uint8_t* at, std::uint32_t v) {
  at[0] = static_cast<std::uint8_t>(v);
  at[1] = static_cast<std::uint8_t>(v >> 8);
}
void put32(std::uint8_t* at, std::uint32_t v) {
  put16(at, v);
  put16(at + 2, v >> 16);
}

class Random {
 public:
  explicit Random(std::uint64_t seed) : rng_(seed) {}
  // Plain modulo rather than a distribution, whose results the standard leaves open.
  std::uint32_t below(std::uint32_t n) { return static_cast<std::uint32_t>(rng_() % n); }
  bool one_in(std::uint32_t n) { return below(n) == 0; }

 private:
  std::mt19937_64 rng_;
};

// One file or folder entry as it goes into its directory.
struct Entry {
  std::u16string long_name;  // empty: the short name only
  std::array<std::uint8_t, 11> short_name{};
  std::uint8_t attr = 0x20;
  std::uint32_t first_cluster = 0;
  std::uint32_t size = 0;
  std::uint32_t stamp = 0;
  bool deleted = false;
};

std::array<std::uint8_t, 11> short_name(std::string_view base, std::string_view ext) {
  std::array<std::uint8_t, 11> out;
  out.fill(' ');
  std::copy_n(base.begin(), std::min<std::size_t>(base.size(), 8), out.begin());
  std::copy_n(ext.begin(), std::min<std::size_t>(ext.size(), 3), out.begin() + 8);
  return out;
}

std::uint8_t checksum(const std::array<std::uint8_t, 11>& name) {
  std::uint8_t sum = 0;
  for (std::uint8_t c : name) sum = static_cast<std::uint8_t>(((sum & 1) << 7) + (sum >> 1) + c);
  return sum;
}

void append_entry(Bytes& dir, const Entry& e) {
  const std::size_t units = e.long_name.size();
  const std::size_t parts = (units + 12) / 13;
  const std::uint8_t sum = checksum(e.short_name);
  for (std::size_t p = parts; p >= 1; --p) {
    std::array<std::uint8_t, 32> slot{};
    slot[0] = static_cast<std::uint8_t>(p | (p == parts ? 0x40 : 0));
    if (e.deleted) slot[0] = 0xE5;
    slot[11] = 0x0F;
    slot[13] = sum;
    static constexpr std::array<int, 13> kAt = {1, 3, 5, 7, 9, 14, 16, 18, 20, 22, 24, 28, 30};
    for (std::size_t k = 0; k < 13; ++k) {
      const std::size_t i = (p - 1) * 13 + k;
      const std::uint32_t u = i < units ? e.long_name[i] : i == units ? 0x0000 : 0xFFFF;
      put16(&slot[kAt[k]], u);
    }
    dir.insert(dir.end(), slot.begin(), slot.end());
  }
  std::array<std::uint8_t, 32> slot{};
  std::copy(e.short_name.begin(), e.short_name.end(), slot.begin());
  if (e.deleted) slot[0] = 0xE5;
  slot[11] = e.attr;
  put16(&slot[20], e.first_cluster >> 16);
  put16(&slot[22], e.stamp & 0xFFFF);
  put16(&slot[24], e.stamp >> 16);
  put16(&slot[26], e.first_cluster & 0xFFFF);
  put32(&slot[28], e.size);
  dir.insert(dir.end(), slot.begin(), slot.end());
}

// A directory's bytes and the clusters they go to.
struct DirImage {
  std::vector<std::uint32_t> clusters;
  Bytes bytes;
};

// The card being laid out: FAT, directories, and where the next cluster comes from.
class Card {
 public:
  Card() : fat_(kClusterCount + 2, 0) {
    fat_[0] = 0x0FFFFFF8;
    fat_[1] = kEndOfChain;
  }

  // n clusters from the allocation point; a fragmented file leaves a gap after its first half.
  std::vector<std::uint32_t> take(std::uint32_t n, bool fragmented = false) {
    std::vector<std::uint32_t> out;
    for (std::uint32_t i = 0; i < n; ++i) {
      if (fragmented && i == n / 2) next_ += 3;
      out.push_back(next_++);
    }
    if (next_ > kClusterCount + 2) {
      std::fputs("quick_pass_bench: the card is full\n", stderr);
      std::exit(1);
    }
    return out;
  }

  void chain(const std::vector<std::uint32_t>& clusters) {
    for (std::size_t i = 0; i < clusters.size(); ++i) {
      fat_[clusters[i]] = i + 1 < clusters.size() ? clusters[i + 1] : kEndOfChain;
    }
  }

  // Lays out a directory whose first cluster is `first`: more clusters are taken now, after
  // everything its files took, as a camera grows a folder it keeps writing to.
  void add_dir(std::uint32_t first, Bytes bytes, bool deleted) {
    DirImage dir;
    dir.clusters = {first};
    const std::size_t need =
        std::max<std::size_t>(1, (bytes.size() + kClusterBytes - 1) / kClusterBytes);
    if (need > 1) {
      const auto more = take(static_cast<std::uint32_t>(need - 1));
      dir.clusters.insert(dir.clusters.end(), more.begin(), more.end());
    }
    if (!deleted) chain(dir.clusters);
    bytes.resize(dir.clusters.size() * kClusterBytes, 0);
    dir.bytes = std::move(bytes);
    dirs_.push_back(std::move(dir));
  }

  const std::vector<std::uint32_t>& fat() const { return fat_; }
  const std::vector<DirImage>& dirs() const { return dirs_; }

 private:
  std::vector<std::uint32_t> fat_;
  std::vector<DirImage> dirs_;
  std::uint32_t next_ = 2;
};

std::uint32_t stamp_of(Random& r) {
  const std::uint32_t date =
      ((2015 + r.below(9) - 1980) << 9) | ((1 + r.below(12)) << 5) | (1 + r.below(28));
  const std::uint32_t time = (r.below(24) << 11) | (r.below(60) << 5) | r.below(30);
  // A few stamps are impossible, as cards written by broken clocks have.
  return r.one_in(50) ? 0 : (date << 16) | time;
}

std::u16string ascii16(std::string_view text) {
  return std::u16string(text.begin(), text.end());
}

std::string upper(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 32 : c);
  return out;
}

// What kind of files a folder holds and how they are named.
// What kind of files a folder holds and how they are named. An emptied folder is a camera
// folder of another make whose pictures were all deleted: none of its lost first characters
// can be guessed from a live name.
enum class Style { Camera, Emptied, Documents, Music, Mixed };

class Planner {
 public:
  explicit Planner(Card& card) : card_(card) {}

  std::uint64_t files() const { return files_; }

  // Every file of a folder, then the folder's own directory. Deleted folders keep their
  // entries but free their clusters, so their files are found as deleted.
  void folder(std::uint32_t first, std::uint32_t parent, Style style, std::uint32_t count,
              bool deleted, std::vector<Entry> subfolders, Bytes& into) {
    if (first != 0) {
      Entry dot;
      dot.short_name = short_name(".", "");
      dot.attr = 0x10;
      dot.first_cluster = first;
      append_entry(into, dot);
      dot.short_name = short_name("..", "");
      dot.first_cluster = parent;
      append_entry(into, dot);
    }
    for (const Entry& sub : subfolders) append_entry(into, sub);
    for (std::uint32_t i = 0; i < count; ++i) append_entry(into, file(style, i, deleted));
  }

 private:
  Entry file(Style style, std::uint32_t i, bool in_deleted_folder) {
    Entry e;
    e.stamp = stamp_of(random_);
    const std::uint32_t serial = ++serial_;
    bool long_name = false;
    std::string base, ext;
    std::uint32_t clusters = 1;
    if (style == Style::Emptied) {
      ext = "JPG";
      base = "DSC_" + std::to_string(1000 + (serial % 9000));
      clusters = 4 + random_.below(17);
    } else if (style == Style::Camera || (style == Style::Mixed && i % 2 == 0)) {
      static constexpr std::array<const char*, 4> kExt = {"JPG", "JPG", "CR2", "MOV"};
      ext = kExt[random_.below(4)];
      base = (ext == "MOV" ? "MVI_" : "IMG_") + std::to_string(1000 + (serial % 9000));
      long_name = !in_deleted_folder && random_.one_in(3);
      clusters = ext == "MOV" ? 20 + random_.below(20) : 4 + random_.below(17);
      if (long_name) {
        e.long_name = ascii16(base.substr(0, 4) + "20" + std::to_string(150101 + serial) + "_" +
                              std::to_string(100000 + random_.below(900000)) + "." + ext);
      }
    } else if (style == Style::Documents || style == Style::Mixed) {
      static constexpr std::array<const char*, 5> kExt = {"docx", "pdf", "xlsx", "txt", "odt"};
      static constexpr std::array<const char*, 5> kStem = {
          "Quarterly report", "Meeting notes", "Budget", "Letter to the landlord", "Scan"};
      ext = kExt[random_.below(5)];
      std::string name = std::string(kStem[random_.below(5)]) + " " + std::to_string(serial) +
                         (random_.one_in(4) ? " (final version, reviewed)" : "") + "." + ext;
      e.long_name = ascii16(name);
      // Some names carry letters outside ASCII, as names typed in other languages do.
      if (random_.one_in(10)) e.long_name[1] = u'\u00e9';
      long_name = true;
      clusters = 1 + random_.below(6);
    } else {
      ext = random_.one_in(4) ? "flac" : "mp3";
      e.long_name = ascii16(std::to_string(1 + i % 20) + " - Song number " +
                            std::to_string(serial) + " of the album." + ext);
      long_name = true;
      clusters = 100 + random_.below(60);
    }
    if (long_name) {
      char sfn[16];
      std::snprintf(sfn, sizeof sfn, "%06X~1", serial & 0xFFFFFF);
      e.short_name = short_name(sfn, upper(ext));
    } else {
      e.short_name = short_name(base, ext);
    }
    e.size = (clusters - 1) * kClusterBytes + 1 + random_.below(kClusterBytes);
    e.deleted = !in_deleted_folder && (style == Style::Emptied || random_.one_in(8));
    const bool fragmented = !e.deleted && clusters >= 4 && random_.one_in(30);
    if (e.deleted && last_live_ != 0 && random_.one_in(10)) {
      // Part of this deleted file's space went to a later file.
      e.first_cluster = last_live_;
    } else {
      const auto run = card_.take(clusters, fragmented);
      e.first_cluster = run.front();
      if (!e.deleted && !in_deleted_folder) {
        card_.chain(run);
        last_live_ = run.front();
      }
    }
    files_ += 1;
    return e;
  }

  Card& card_;
  Random random_{20240611};
  std::uint32_t serial_ = 0;
  std::uint32_t last_live_ = 0;
  std::uint64_t files_ = 0;
};

Entry folder_entry(std::string_view name, std::uint32_t first, bool deleted, Random& r) {
  Entry e;
  e.attr = 0x10;
  e.first_cluster = first;
  e.deleted = deleted;
  e.stamp = stamp_of(r);
  if (name.size() <= 8 && upper(name) == name) {
    e.short_name = short_name(name, "");
  } else {
    e.long_name = ascii16(name);
    char sfn[16];
    std::snprintf(sfn, sizeof sfn, "D%05X~1", static_cast<unsigned>(first & 0xFFFFF));
    e.short_name = short_name(sfn, "");
  }
  return e;
}

// A folder of files only, under `parent`; answers its entry for the parent's directory.
Entry leaf(Card& card, Planner& plan, Random& r, std::string_view name, std::uint32_t parent,
           Style style, std::uint32_t count, bool deleted) {
  const std::uint32_t first = card.take(1).front();
  Bytes bytes;
  plan.folder(first, parent, style, count, deleted, {}, bytes);
  card.add_dir(first, std::move(bytes), deleted);
  return folder_entry(name, first, deleted, r);
}

// A folder of `count` folders under the root, the nth made by child(n, this folder's cluster).
template <class Child>
Entry parent(Card& card, Planner& plan, Random& r, std::string_view name, std::uint32_t count,
             Child child) {
  const std::uint32_t first = card.take(1).front();
  std::vector<Entry> children;
  for (std::uint32_t n = 0; n < count; ++n) children.push_back(child(n, first));
  Bytes bytes;
  plan.folder(first, 0, Style::Mixed, 0, false, std::move(children), bytes);
  card.add_dir(first, std::move(bytes), false);
  return folder_entry(name, first, false, r);
}

// The whole card. The counts add up to kFiles found files: 264 camera folders (four of them
// deleted, ten emptied), 30 folders of documents, 10 albums and the root's own files.
Card plan_card(std::uint64_t& files) {
  Card card;
  Planner plan(card);
  Random r(7);
  const std::uint32_t root = card.take(1).front();
  std::vector<Entry> top;

  top.push_back(parent(card, plan, r, "DCIM", 264, [&](std::uint32_t n, std::uint32_t dcim) {
    const bool deleted = n % 66 == 65;
    const Style style = n % 26 == 20 ? Style::Emptied : Style::Camera;
    return leaf(card, plan, r, std::to_string(100 + n) + "CANON", dcim, style, deleted ? 300 : 340,
                deleted);
  }));
  top.push_back(parent(card, plan, r, "Documents", 30, [&](std::uint32_t n, std::uint32_t docs) {
    return leaf(card, plan, r, "Project " + std::to_string(n + 1) + " (shared)", docs,
                Style::Documents, 250, false);
  }));
  top.push_back(parent(card, plan, r, "Music", 10, [&](std::uint32_t n, std::uint32_t music) {
    return leaf(card, plan, r, "Some band - Album " + std::to_string(n + 1), music, Style::Music,
                250, false);
  }));

  Entry label;
  label.short_name = short_name("BENCHCARD", "");
  label.attr = 0x08;
  top.insert(top.begin(), label);
  Bytes root_bytes;
  const std::uint64_t so_far = plan.files();
  plan.folder(0, 0, Style::Mixed, static_cast<std::uint32_t>(kFiles - so_far), false,
              std::move(top), root_bytes);
  card.add_dir(root, std::move(root_bytes), false);
  files = plan.files();
  return card;
}

Bytes boot_sector() {
  Bytes b(kSector, 0);
  const std::uint8_t jump[] = {0xEB, 0x58, 0x90, 'T', 'S', 'N', 'B', 'E', 'N', 'C', 'H'};
  std::memcpy(b.data(), jump, sizeof jump);
  put16(&b[11], kSector);
  b[13] = kSectorsPerCluster;
  put16(&b[14], kReservedSectors);
  b[16] = 2;
  b[21] = 0xF8;
  put16(&b[24], 63);
  put16(&b[26], 255);
  put32(&b[32], static_cast<std::uint32_t>(kTotalSectors));
  put32(&b[36], kFatSectors);
  put32(&b[44], 2);  // the root, the first cluster taken
  put16(&b[48], 1);
  put16(&b[50], 6);
  b[64] = 0x80;
  b[66] = 0x29;
  put32(&b[67], 0x5EED0001);
  std::memcpy(&b[71], "BENCHCARD  FAT32   ", 19);
  b[510] = 0x55;
  b[511] = 0xAA;
  return b;
}

bool write_all(int fd, const std::uint8_t* data, std::size_t n, std::uint64_t at) {
  while (n > 0) {
    const ssize_t w = ::pwrite(fd, data, n, static_cast<off_t>(at));
    if (w <= 0) return false;
    data += w;
    n -= static_cast<std::size_t>(w);
    at += static_cast<std::uint64_t>(w);
  }
  return true;
}

// Writes under a name of its own and renames, so a run cut short leaves no half image.
bool write_image(const fs::path& path) {
  std::uint64_t files = 0;
  const Card card = plan_card(files);
  const fs::path part = path.string() + ".part";
  const int fd = ::open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  bool ok = ::ftruncate(fd, static_cast<off_t>(kImageSize)) == 0;
  const Bytes boot = boot_sector();
  ok = ok && write_all(fd, boot.data(), boot.size(), 0) &&
       write_all(fd, boot.data(), boot.size(), 6 * kSector);
  Bytes fat(card.fat().size() * 4);
  for (std::size_t i = 0; i < card.fat().size(); ++i) put32(&fat[4 * i], card.fat()[i]);
  for (std::uint64_t copy = 0; copy < 2 && ok; ++copy) {
    ok = write_all(fd, fat.data(), fat.size(), kFatOffset + copy * kFatSectors * kSector);
  }
  for (const DirImage& dir : card.dirs()) {
    for (std::size_t i = 0; i < dir.clusters.size() && ok; ++i) {
      ok = write_all(fd, dir.bytes.data() + i * kClusterBytes, kClusterBytes,
                     cluster_offset(dir.clusters[i]));
    }
  }
  ok = ::close(fd) == 0 && ok;
  if (!ok || files != kFiles) return false;
  std::error_code ec;
  fs::rename(part, path, ec);
  return !ec;
}

// The bytes the walk must read at least: the first FAT and every directory cluster.
std::vector<std::pair<std::uint64_t, std::uint64_t>> metadata_ranges() {
  std::uint64_t files = 0;
  const Card card = plan_card(files);
  std::vector<std::pair<std::uint64_t, std::uint64_t>> ranges;
  ranges.emplace_back(kFatOffset, std::uint64_t{kFatSectors} * kSector);
  for (const DirImage& dir : card.dirs()) {
    for (std::uint32_t c : dir.clusters) ranges.emplace_back(cluster_offset(c), kClusterBytes);
  }
  return ranges;
}

double seconds_since(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

// Notes the final phase and counts the files sent; keeps nothing else.
class EndEmitter final : public tsn::EventEmitter {
 public:
  void emit(std::string_view name, std::string payload) override {
    if (name == "scan-found") {
      std::uint64_t n = 0;
      for (auto at = payload.find("{\"id\":"); at != std::string::npos;
           at = payload.find("{\"id\":", at + 1)) {
        ++n;
      }
      std::lock_guard lock(mutex_);
      found_ += n;
      last_found_ = Clock::now();
      return;
    }
    if (name != "scan-progress") return;
    const bool last = payload.find("\"phase\":\"done\"") != std::string::npos ||
                      payload.find("\"phase\":\"stopped\"") != std::string::npos ||
                      payload.find("\"phase\":\"error\"") != std::string::npos;
    if (!last) return;
    std::lock_guard lock(mutex_);
    ended_ = Clock::now();
    failed_ = payload.find("\"phase\":\"done\"") == std::string::npos;
    changed_.notify_all();
  }

  void wait_for_end() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return ended_ != Clock::time_point{}; });
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  Clock::time_point ended_{}, last_found_{};
  std::uint64_t found_ = 0;
  bool failed_ = false;
};

class BenchFolders final : public tsn::AppFolders {
 public:
  explicit BenchFolders(fs::path root) : root_(std::move(root)) {}
  tsn::TextResult<fs::path> data_dir() const override { return root_ / "data"; }
  tsn::TextResult<fs::path> cache_dir() const override { return root_ / "cache"; }

 private:
  fs::path root_;
};

struct ScanFigures {
  double done_s = 0;
  double last_found_s = 0;
  std::uint64_t found = 0;
  bool ok = false;
};

// In a child process: one scan as the application runs it, deep pass off.
ScanFigures scan_once(const fs::path& image) {
  ScanFigures out;
  std::string root = (fs::temp_directory_path() / "tsn-quick-XXXXXX").string();
  if (::mkdtemp(root.data()) == nullptr) return out;
  auto events = std::make_shared<EndEmitter>();
  tsn::AppHandle app;
  app.events = events;
  app.folders = std::make_shared<BenchFolders>(root);
  app.deep_pass = false;
  tsn::AppState state;
  const auto t0 = Clock::now();
  tsn::start_scan(state, app, {tsn::ScanTarget::Type::Image, "", "", image.string()});
  events->wait_for_end();
  std::lock_guard lock(events->mutex_);
  out.done_s = std::chrono::duration<double>(events->ended_ - t0).count();
  out.last_found_s = std::chrono::duration<double>(events->last_found_ - t0).count();
  out.found = events->found_;
  out.ok = !events->failed_;
  std::error_code ec;
  fs::remove_all(root, ec);
  return out;
}

// In a child process: the FAT and every folder read once, the least any walk must read.
double plain_read_once(const fs::path& image) {
  const auto ranges = metadata_ranges();
  auto opened = tsn::open_file_source(image.string());
  if (!opened) return -1;
  const auto& source = *opened.value();
  Bytes buffer(std::uint64_t{kFatSectors} * kSector);
  const auto t0 = Clock::now();
  for (const auto& [at, len] : ranges) {
    if (!source.read_exact_at(at, std::span(buffer).first(len))) return -1;
  }
  return seconds_since(t0);
}

// Runs `body` in a child and answers what it wrote back and the child's peak memory in MB.
template <class T>
bool in_child(const std::function<T()>& body, T& result, double& peak_mb) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return false;
  const pid_t pid = ::fork();
  if (pid < 0) return false;
  if (pid == 0) {
    ::close(fds[0]);
    const T value = body();
    const bool sent = ::write(fds[1], &value, sizeof value) == static_cast<ssize_t>(sizeof value);
    ::_exit(sent ? 0 : 1);
  }
  ::close(fds[1]);
  const bool got = ::read(fds[0], &result, sizeof result) == static_cast<ssize_t>(sizeof result);
  ::close(fds[0]);
  int status = 0;
  rusage usage{};
  if (::wait4(pid, &status, 0, &usage) != pid) return false;
  peak_mb = static_cast<double>(usage.ru_maxrss) * 1024.0 / 1e6;
  return got && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  const fs::path dir = argc > 1 ? argv[1] : "build/bench-data";
  fs::create_directories(dir);
  const fs::path image = dir / ("quick_pass_v" + std::to_string(kLayoutVersion) + ".img");
  std::error_code ec;
  if (!fs::exists(image, ec) || fs::file_size(image, ec) != kImageSize) {
    std::printf("making %s (once)\n", image.c_str());
    std::fflush(stdout);
    bool made = false;
    double unused = 0;
    // In a child, so the layout's memory is never part of the parent the scans fork from.
    if (!in_child<bool>([&] { return write_image(image); }, made, unused) || !made) {
      std::fprintf(stderr, "quick_pass_bench: cannot make %s\n", image.c_str());
      return 1;
    }
  }

  double read_best = 1e9, scan_best = 1e9, last_found_best = 1e9, peak_low = 1e9, peak_high = 0;
  std::uint64_t found = 0;
  const std::function<double()> read = [&] { return plain_read_once(image); };
  const std::function<ScanFigures()> scan = [&] { return scan_once(image); };
  // The first round warms the page cache and is not counted.
  for (int run = 0; run < 6; ++run) {
    double read_s = 0, read_peak = 0, scan_peak = 0;
    ScanFigures figures;
    if (!in_child(read, read_s, read_peak) || read_s < 0 || !in_child(scan, figures, scan_peak) ||
        !figures.ok) {
      std::fputs("quick_pass_bench: a run failed\n", stderr);
      return 1;
    }
    if (run == 0) continue;
    found = figures.found;
    read_best = std::min(read_best, read_s);
    scan_best = std::min(scan_best, figures.done_s);
    last_found_best = std::min(last_found_best, figures.last_found_s);
    peak_low = std::min(peak_low, scan_peak);
    peak_high = std::max(peak_high, scan_peak);
  }
  const double metadata_mb =
      static_cast<double>(metadata_ranges().size() - 1) * kClusterBytes / 1e6 +
      static_cast<double>(kFatSectors) * kSector / 1e6;
  std::printf(
      "quick pass of a %llu GiB FAT32 card, %llu of %llu files found, warm page cache, "
      "best of 5\n",
      static_cast<unsigned long long>(kImageSize >> 30), static_cast<unsigned long long>(found),
      static_cast<unsigned long long>(kFiles));
  std::printf("plain read of FAT and folders (%.1f MB): %8.3f s\n", metadata_mb, read_best);
  std::printf("scan to the last scan-found:          %8.3f s\n", last_found_best);
  std::printf("scan to the final \"done\":             %8.3f s   (goal 1.000 s)\n", scan_best);
  std::printf("peak memory of the scan:              %8.1f MB  (goal 150 MB; %.1f-%.1f)\n",
              peak_low, peak_low, peak_high);
  return found == kFiles ? 0 : 1;
}
