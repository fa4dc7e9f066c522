// FAT32 card images of hostile shape, written straight to a sparse file: a chain of folders
// thousands deep, and a card of a million entries. Every file is one byte and all of them
// share one cluster, as a card crafted to cost the most memory per byte of its own would.
// Deterministic; shared by the tests and the benchmarks.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

namespace tsn::testing {

class Fat32Card {
 public:
  static constexpr std::uint32_t kSector = 512;
  static constexpr std::uint32_t kReserved = 32;
  static constexpr std::uint32_t kRoot = 2;
  static constexpr std::uint32_t kEnd = 0x0FFFFFFF;
  // 2021-07-04 09:05:30
  static constexpr std::uint32_t kStamp =
      ((41u << 9 | 7u << 5 | 4u) << 16) | (9u << 11 | 5u << 5 | 15u);

  Fat32Card(std::uint64_t bytes, std::uint32_t sectors_per_cluster)
      : total_sectors_(static_cast<std::uint32_t>(bytes / kSector)),
        sectors_per_cluster_(sectors_per_cluster) {
    const std::uint64_t clusters = total_sectors_ / sectors_per_cluster;
    fat_sectors_ = static_cast<std::uint32_t>(((clusters + 2) * 4 + kSector - 1) / kSector);
    cluster_count_ = static_cast<std::uint32_t>((total_sectors_ - kReserved - 2ull * fat_sectors_) /
                                                sectors_per_cluster);
    fat_.assign(cluster_count_ + 2, 0);
    fat_[0] = 0x0FFFFFF8;
    fat_[1] = kEnd;
  }

  std::uint32_t cluster_bytes() const { return kSector * sectors_per_cluster_; }

  // The next n clusters, chained.
  std::uint32_t take(std::uint64_t n) {
    const std::uint32_t first = next_;
    chain(first, n);
    next_ += static_cast<std::uint32_t>(n);
    return first;
  }

  // Chains n clusters from `first` on: a file written into the space of a deleted one.
  void chain(std::uint32_t first, std::uint64_t n) {
    for (std::uint64_t i = 0; i < n; ++i) {
      fat_.at(first + i) = i + 1 < n ? static_cast<std::uint32_t>(first + i + 1) : kEnd;
    }
  }

  // The next n clusters, left free in the table: the space of a deleted file.
  std::uint32_t skip(std::uint64_t n) {
    const std::uint32_t first = next_;
    next_ += static_cast<std::uint32_t>(n);
    return first;
  }

  std::uint64_t cluster_offset(std::uint32_t cluster) const { return offset_of(cluster); }
  std::uint64_t data_bytes() const { return std::uint64_t{cluster_count_} * cluster_bytes(); }

  // A directory's entries placed at `first`, taking the clusters it needs beyond that one.
  void put_dir(std::uint32_t first, std::vector<std::uint8_t> entries) {
    const std::uint64_t need =
        std::max<std::uint64_t>(1, (entries.size() + cluster_bytes() - 1) / cluster_bytes());
    std::vector<std::uint32_t> chain{first};
    if (need > 1) {
      const std::uint32_t more = take(need - 1);
      for (std::uint32_t c = more; c < more + need - 1; ++c) chain.push_back(c);
    }
    for (std::size_t i = 0; i + 1 < chain.size(); ++i) fat_.at(chain[i]) = chain[i + 1];
    fat_.at(chain.back()) = kEnd;
    entries.resize(chain.size() * cluster_bytes(), 0);
    for (std::size_t i = 0; i < chain.size(); ++i) {
      writes_.push_back({offset_of(chain[i]),
                         std::vector<std::uint8_t>(entries.begin() + i * cluster_bytes(),
                                                   entries.begin() + (i + 1) * cluster_bytes())});
    }
  }

  void put_data(std::uint32_t cluster, std::vector<std::uint8_t> bytes) {
    writes_.push_back({offset_of(cluster), std::move(bytes)});
  }

  // An 8.3 entry: base up to 8 characters, ext up to 3.
  static void add_entry(std::vector<std::uint8_t>& dir, std::string_view base, std::string_view ext,
                        bool folder, std::uint32_t first, std::uint32_t size) {
    std::array<std::uint8_t, 32> e{};
    std::fill_n(e.begin(), 11, ' ');
    std::copy_n(base.begin(), std::min<std::size_t>(base.size(), 8), e.begin());
    std::copy_n(ext.begin(), std::min<std::size_t>(ext.size(), 3), e.begin() + 8);
    e[11] = folder ? 0x10 : 0x20;
    put16(&e[20], first >> 16);
    put16(&e[22], kStamp & 0xFFFF);
    put16(&e[24], kStamp >> 16);
    put16(&e[26], first & 0xFFFF);
    put32(&e[28], size);
    dir.insert(dir.end(), e.begin(), e.end());
  }

  // An entry whose name the 8.3 form cannot hold: one long-name slot of up to 13 characters,
  // then its 8.3 entry. Deleting marks both slots.
  static void add_long_entry(std::vector<std::uint8_t>& dir, std::string_view name,
                             std::string_view base, std::string_view ext, bool deleted,
                             std::uint32_t first, std::uint32_t size) {
    std::vector<std::uint8_t> short_entry;
    add_entry(short_entry, base, ext, false, first, size);
    std::uint8_t sum = 0;
    for (int i = 0; i < 11; ++i) {
      sum = static_cast<std::uint8_t>(((sum & 1) << 7) + (sum >> 1) + short_entry[i]);
    }
    std::array<std::uint8_t, 32> part{};
    part[0] = deleted ? 0xE5 : 0x41;
    part[11] = 0x0F;
    part[13] = sum;
    static constexpr std::array<std::size_t, 13> kUnitAt = {1,  3,  5,  7,  9,  14, 16,
                                                            18, 20, 22, 24, 28, 30};
    for (std::size_t k = 0; k < kUnitAt.size(); ++k) {
      const std::uint32_t unit =
          k < name.size() ? static_cast<std::uint8_t>(name[k]) : (k == name.size() ? 0 : 0xFFFF);
      put16(&part[kUnitAt[k]], unit);
    }
    if (deleted) short_entry[0] = 0xE5;
    dir.insert(dir.end(), part.begin(), part.end());
    dir.insert(dir.end(), short_entry.begin(), short_entry.end());
  }

  // "." and ".." of a folder at `self` inside `parent` (0 for the root).
  static std::vector<std::uint8_t> dots(std::uint32_t self, std::uint32_t parent) {
    std::vector<std::uint8_t> dir;
    // Room for both entries up front, which also spares g++ 12 a false overflow warning about
    // growing an empty vector.
    dir.reserve(64);
    add_entry(dir, ".", "", true, self, 0);
    add_entry(dir, "..", "", true, parent == kRoot ? 0 : parent, 0);
    return dir;
  }

  bool write(const std::string& path) const {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    bool ok = ::ftruncate(fd, static_cast<off_t>(std::uint64_t{total_sectors_} * kSector)) == 0;
    lay_out([&](const std::vector<std::uint8_t>& bytes, std::uint64_t at) {
      ok = ok && write_all(fd, bytes, at);
    });
    return ::close(fd) == 0 && ok;
  }

  // The card's bytes in memory, for a card small enough to hold whole.
  std::vector<std::uint8_t> image() const {
    std::vector<std::uint8_t> out(std::uint64_t{total_sectors_} * kSector, 0);
    lay_out([&](const std::vector<std::uint8_t>& bytes, std::uint64_t at) {
      std::copy(bytes.begin(), bytes.end(), out.begin() + static_cast<std::ptrdiff_t>(at));
    });
    return out;
  }

 private:
  // Hands each stretch the card holds to `put`, with where it goes: the boot sector and its
  // backup, both FATs, then the data written, in that order.
  template <typename Put>
  void lay_out(Put put) const {
    const auto boot = boot_sector();
    put(boot, 0);
    put(boot, 6ull * kSector);
    std::vector<std::uint8_t> fat(fat_.size() * 4);
    for (std::size_t i = 0; i < fat_.size(); ++i) put32(&fat[4 * i], fat_[i]);
    for (std::uint64_t copy = 0; copy < 2; ++copy) {
      put(fat, (kReserved + copy * fat_sectors_) * std::uint64_t{kSector});
    }
    for (const auto& w : writes_) put(w.bytes, w.at);
  }

  struct Write {
    std::uint64_t at;
    std::vector<std::uint8_t> bytes;
  };

  static void put16(std::uint8_t* at, std::uint32_t v) {
    at[0] = static_cast<std::uint8_t>(v);
    at[1] = static_cast<std::uint8_t>(v >> 8);
  }
  static void put32(std::uint8_t* at, std::uint32_t v) {
    put16(at, v);
    put16(at + 2, v >> 16);
  }
  static bool write_all(int fd, const std::vector<std::uint8_t>& bytes, std::uint64_t at) {
    std::size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t w =
          ::pwrite(fd, bytes.data() + done, bytes.size() - done, static_cast<off_t>(at + done));
      if (w <= 0) return false;
      done += static_cast<std::size_t>(w);
    }
    return true;
  }

  std::uint64_t offset_of(std::uint32_t cluster) const {
    return (kReserved + 2ull * fat_sectors_) * kSector +
           std::uint64_t{cluster - 2} * cluster_bytes();
  }

  std::vector<std::uint8_t> boot_sector() const {
    std::vector<std::uint8_t> b(kSector, 0);
    const std::uint8_t jump[] = {0xEB, 0x58, 0x90, 'M', 'S', 'D', 'O', 'S', '5', '.', '0'};
    std::copy(std::begin(jump), std::end(jump), b.begin());
    put16(&b[11], kSector);
    b[13] = static_cast<std::uint8_t>(sectors_per_cluster_);
    put16(&b[14], kReserved);
    b[16] = 2;
    b[21] = 0xF8;
    put16(&b[24], 63);
    put16(&b[26], 255);
    put32(&b[32], total_sectors_);
    put32(&b[36], fat_sectors_);
    put32(&b[44], kRoot);
    put16(&b[48], 1);
    put16(&b[50], 6);
    b[64] = 0x80;
    b[66] = 0x29;
    put32(&b[67], 0x1D5EED01);
    std::copy_n("HOSTILE    FAT32   ", 19, b.begin() + 71);
    b[510] = 0x55;
    b[511] = 0xAA;
    return b;
  }

  std::uint32_t total_sectors_;
  std::uint32_t sectors_per_cluster_;
  std::uint32_t fat_sectors_ = 0;
  std::uint32_t cluster_count_ = 0;
  std::vector<std::uint32_t> fat_;
  std::vector<Write> writes_;
  std::uint32_t next_ = kRoot + 1;
};

// A 64 MiB card: folders "D" nested `depth` deep below the root, and `files` one-byte files
// "F0000000.TXT" ... at the bottom, all on one shared cluster.
inline bool write_deep_chain_card(const std::string& path, std::uint32_t depth,
                                  std::uint32_t files) {
  Fat32Card card(64ull << 20, 1);
  std::uint32_t parent = Fat32Card::kRoot;
  std::vector<std::uint8_t> dir;
  for (std::uint32_t level = 0; level < depth; ++level) {
    const std::uint32_t self = card.take(1);
    Fat32Card::add_entry(dir, "D", "", true, self, 0);
    card.put_dir(parent, std::move(dir));
    dir = Fat32Card::dots(self, parent);
    parent = self;
  }
  const std::uint32_t shared = card.take(1);
  card.put_data(shared, std::vector<std::uint8_t>(card.cluster_bytes(), 'x'));
  char base[16];
  for (std::uint32_t i = 0; i < files; ++i) {
    std::snprintf(base, sizeof base, "F%07u", i);
    Fat32Card::add_entry(dir, base, "TXT", false, shared, 1);
  }
  card.put_dir(parent, std::move(dir));
  return card.write(path);
}

// A 128 MiB card: `folders` folders "D0000000" ... in the root, each holding `per_folder`
// one-byte files, all on one shared cluster.
inline bool write_many_entries_card(const std::string& path, std::uint32_t folders,
                                    std::uint32_t per_folder) {
  Fat32Card card(128ull << 20, 2);
  const std::uint32_t shared = card.take(1);
  card.put_data(shared, std::vector<std::uint8_t>(card.cluster_bytes(), 'x'));
  std::vector<std::uint8_t> root;
  char base[16];
  for (std::uint32_t f = 0; f < folders; ++f) {
    const std::uint32_t self = card.take(1);
    std::snprintf(base, sizeof base, "D%07u", f);
    Fat32Card::add_entry(root, base, "", true, self, 0);
    std::vector<std::uint8_t> dir = Fat32Card::dots(self, Fat32Card::kRoot);
    for (std::uint32_t i = 0; i < per_folder; ++i) {
      std::snprintf(base, sizeof base, "F%07u", i);
      Fat32Card::add_entry(dir, base, "TXT", false, shared, 1);
    }
    card.put_dir(self, std::move(dir));
  }
  card.put_dir(Fat32Card::kRoot, std::move(root));
  return card.write(path);
}

}  // namespace tsn::testing
