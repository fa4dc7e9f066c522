// Small builders and sources shared by the carving and scan tests.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <map>
#include <mutex>
#include <ostream>
#include <random>
#include <set>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/internal/carve.h"
#include "engine/source.h"

namespace tsn {

// Readable failure messages for the carving values.
inline void PrintTo(const SniffClass& cls, std::ostream* os) {
  *os << "class " << int{cls.kind} << " sub " << int{cls.sub};
}
inline void PrintTo(const OwnPart& part, std::ostream* os) {
  *os << part.len << " bytes at " << part.at;
}
inline void PrintTo(const Carved& c, std::ostream* os) {
  if (c.found()) {
    *os << c.length << " bytes of " << *c.ext;
  } else {
    *os << "no hit";
  }
}

}  // namespace tsn

namespace tsn::carve_test {

inline Bytes padded(Bytes b, std::size_t size) {
  b.resize(std::max(b.size(), size), 0);
  return b;
}

// By hand rather than vector::insert, which g++ 12 at -O3 wrongly warns about for small
// vectors.
inline void append(Bytes& to, std::span<const std::uint8_t> more) {
  const std::size_t at = to.size();
  to.resize(at + more.size());
  if (!more.empty()) std::memcpy(to.data() + at, more.data(), more.size());
}
inline void append(Bytes& to, const char* text, std::size_t n) {
  append(to, {reinterpret_cast<const std::uint8_t*>(text), n});
}

// Bytes from a compact notation: hex pairs ("FF D8") and quoted text ('ftyp'), separated by
// blanks outside the quotes.
inline Bytes hex(std::string_view shape) {
  Bytes out;
  for (std::size_t i = 0; i < shape.size();) {
    const char c = shape[i];
    if (c == ' ') {
      ++i;
    } else if (c == '\'') {
      const std::size_t close = shape.find('\'', i + 1);
      if (close == std::string_view::npos) throw std::invalid_argument("unclosed quote");
      append(out, shape.data() + i + 1, close - i - 1);
      i = close + 1;
    } else {
      out.push_back(
          static_cast<std::uint8_t>(std::stoi(std::string(shape.substr(i, 2)), nullptr, 16)));
      i += 2;
    }
  }
  return out;
}

inline void put_be32(Bytes& b, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (24 - 8 * i));
}

inline Bytes be32(std::uint32_t v) {
  Bytes b(4);
  put_be32(b, 0, v);
  return b;
}

inline Bytes be16(std::uint16_t v) {
  return {static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)};
}

// Deterministic noise, the same on every machine.
inline Bytes noise(std::size_t n, std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  Bytes b(n);
  for (std::size_t i = 0; i < n; i += 8) {
    const std::uint64_t v = rng();
    std::memcpy(b.data() + i, &v, std::min<std::size_t>(8, n - i));
  }
  return b;
}

// An ISO media box of the given type around `contents`.
inline Bytes boxed(const char* type, std::span<const std::uint8_t> contents) {
  Bytes b = be32(static_cast<std::uint32_t>(contents.size() + 8));
  append(b, type, 4);
  append(b, contents);
  return b;
}

// Where one track's samples lie: chunk offsets from the file's start, runs of chunks that hold
// the same number of samples (the run's first chunk, counted from 1, and that number), and
// each sample's size.
struct SampleTable {
  std::vector<std::uint32_t> chunks;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> runs;
  std::vector<std::uint32_t> sizes;
};

inline Bytes be32_table(std::size_t skip, std::span<const std::uint32_t> values) {
  Bytes b(skip + 4 + 4 * values.size(), 0);
  put_be32(b, skip, static_cast<std::uint32_t>(values.size()));
  for (std::size_t i = 0; i < values.size(); ++i) put_be32(b, skip + 4 + 4 * i, values[i]);
  return b;
}

// A movie box with one video track whose sample table is `t`.
inline Bytes movie_box(const SampleTable& t) {
  std::vector<std::uint32_t> runs;
  for (const auto& [first, samples] : t.runs) runs.insert(runs.end(), {first, samples, 1});
  Bytes stsc = be32_table(4, runs);
  put_be32(stsc, 4, static_cast<std::uint32_t>(t.runs.size()));
  Bytes stbl = boxed("stsc", stsc);
  append(stbl, boxed("stsz", be32_table(8, t.sizes)));
  append(stbl, boxed("stco", be32_table(4, t.chunks)));
  Bytes moov = boxed("mvhd", Bytes(100, 0));
  append(moov, boxed("trak", boxed("mdia", boxed("minf", boxed("stbl", stbl)))));
  return boxed("moov", moov);
}

// A whole JPEG of exactly `total` bytes (at least 22): SOI, APP0, a scan, EOI.
inline Bytes tiny_jpeg(std::size_t total) {
  Bytes j = hex("FF D8 FF E0 00 04 00 00 FF DA 00 08 00 00 00 00 00 00");
  j.resize(total - 2, 0x11);
  append(j, hex("FF D9"));
  return j;
}

// A PNG as far as the deep pass reads one: its image header, `pixels` bytes of compressed
// data and its end. The data's checksums are left to verification, which the carver never asks.
inline Bytes tiny_png(std::size_t pixels) {
  Bytes p = hex("89 'PNG' 0D 0A 1A 0A 00 00 00 0D 'IHDR' 00 00 00 40 00 00 00 30 08 02 00 00 00");
  append(p, hex("00 00 00 00"));
  append(p, be32(static_cast<std::uint32_t>(pixels)));
  append(p, hex("'IDAT'"));
  append(p, noise(pixels, 34));
  append(p, hex("00 00 00 00 00 00 00 00 'IEND' AE 42 60 82"));
  return p;
}

// An MP4 as a camera writes it: ftyp, a large mdat, then moov.
inline Bytes camera_mp4(std::size_t media) {
  Bytes m = hex("00 00 00 18 'ftyp' 'mp42' 00 00 00 00 'isom' 'mp42'");
  append(m, be32(static_cast<std::uint32_t>(media + 8)));
  append(m, hex("'mdat'"));
  append(m, noise(media, 33));
  append(m, hex("00 00 00 10 'moov' 00 00 00 00 00 00 00 00"));
  return m;
}

// A large source that is zeros except where bytes were placed, so limits of hundreds of MiB
// can be tested without holding them in memory.
class PatchSource final : public Source {
 public:
  explicit PatchSource(std::uint64_t size) : size_(size) {}
  void place(std::uint64_t offset, const Bytes& bytes) { patches_[offset] = bytes; }

  std::uint64_t size() const override { return size_; }
  Result<std::size_t> read_at(std::uint64_t offset, std::span<std::uint8_t> buf) const override {
    if (offset >= size_ || buf.empty()) return std::size_t{0};
    const std::size_t n = std::min<std::uint64_t>(buf.size(), size_ - offset);
    std::memset(buf.data(), 0, n);
    for (const auto& [at, bytes] : patches_) {
      const std::uint64_t lo = std::max(at, offset);
      const std::uint64_t hi = std::min(at + bytes.size(), offset + n);
      if (lo < hi) std::memcpy(buf.data() + (lo - offset), bytes.data() + (lo - at), hi - lo);
    }
    return n;
  }

 private:
  std::uint64_t size_;
  std::map<std::uint64_t, Bytes> patches_;
};

// A source over bytes in memory that plays a failing or shrinking drive: reads touching a
// bad range fail with an ordinary I/O error, and past `real_end` the data simply stops,
// although size() still reports the full length. Every read is recorded.
class ScriptedSource final : public Source {
 public:
  ScriptedSource(Bytes bytes, std::uint64_t size)
      : bytes_(std::move(bytes)), size_(size), real_end_(size) {}
  explicit ScriptedSource(Bytes bytes) : ScriptedSource(bytes, bytes.size()) {}

  void fail_range(std::uint64_t from, std::uint64_t to) { bad_.push_back({from, to}); }
  void end_at(std::uint64_t end) { real_end_ = end; }
  // Plays a card pulled out of its reader: the read in flight fails, and every read after it
  // answers no bytes at all.
  void pull_at_first_failure() { pull_ = true; }

  std::uint64_t size() const override { return size_; }
  Result<std::size_t> read_at(std::uint64_t offset, std::span<std::uint8_t> buf) const override {
    {
      std::lock_guard lock(mu_);
      reads_.push_back(offset);
    }
    if (offset >= size_ || buf.empty()) return std::size_t{0};
    const std::uint64_t n = std::min<std::uint64_t>(buf.size(), size_ - offset);
    if (pulled_.load()) return std::size_t{0};
    for (const auto& [from, to] : bad_) {
      if (offset < to && offset + n > from) {
        if (pull_) pulled_ = true;
        return IoError::from_errno(5);
      }
    }
    if (offset >= real_end_) return std::size_t{0};
    const std::uint64_t got = std::min(n, real_end_ - offset);
    const std::uint64_t have =
        offset < bytes_.size() ? std::min<std::uint64_t>(got, bytes_.size() - offset) : 0;
    if (have > 0) std::memcpy(buf.data(), bytes_.data() + offset, have);
    std::memset(buf.data() + have, 0, got - have);
    return static_cast<std::size_t>(got);
  }

  std::vector<std::uint64_t> reads() const {
    std::lock_guard lock(mu_);
    return reads_;
  }

 private:
  struct Range {
    std::uint64_t from;
    std::uint64_t to;
  };
  Bytes bytes_;
  std::uint64_t size_;
  std::uint64_t real_end_;
  std::vector<Range> bad_;
  bool pull_ = false;
  mutable std::atomic<bool> pulled_{false};
  mutable std::mutex mu_;
  mutable std::vector<std::uint64_t> reads_;
};

// Another source seen through, keeping where each read of it was asked and which failed: the
// failing reads are what a worn card's reader takes seconds over. Safe on several threads.
class CountingSource final : public Source {
 public:
  explicit CountingSource(SharedSource inner) : inner_(std::move(inner)) {}

  std::uint64_t size() const override { return inner_->size(); }
  Result<std::size_t> read_at(std::uint64_t offset, std::span<std::uint8_t> buf) const override {
    auto n = inner_->read_at(offset, buf);
    std::lock_guard lock(mu_);
    reads_.push_back({offset, offset + buf.size()});
    if (!n) failed_.push_back(reads_.back());
    return n;
  }

  std::vector<Stretch> reads() const {
    std::lock_guard lock(mu_);
    return reads_;
  }
  std::vector<Stretch> failed() const {
    std::lock_guard lock(mu_);
    return failed_;
  }
  std::uint64_t failed_reads() const {
    std::lock_guard lock(mu_);
    return failed_.size();
  }
  // How many failing reads asked again one that had failed already, at the same offset and size.
  std::uint64_t failed_again() const {
    std::lock_guard lock(mu_);
    std::set<std::pair<std::uint64_t, std::uint64_t>> asked;
    for (const Stretch& f : failed_) asked.emplace(f.from, f.to);
    return failed_.size() - asked.size();
  }

 private:
  SharedSource inner_;
  mutable std::mutex mu_;
  mutable std::vector<Stretch> reads_;
  mutable std::vector<Stretch> failed_;
};

// Another source seen through as the kernel serves a long read of a file: in requests of at most
// `request` bytes, asked in turn. A read whose first request fails fails; one whose later
// request fails comes back short, with what the requests before it gave, and the caller is the
// one to ask for the rest. Safe on several threads.
class SplitReads final : public Source {
 public:
  SplitReads(SharedSource inner, std::uint64_t request)
      : inner_(std::move(inner)), request_(request) {}

  std::uint64_t size() const override { return inner_->size(); }
  Result<std::size_t> read_at(std::uint64_t offset, std::span<std::uint8_t> buf) const override {
    std::size_t got = 0;
    while (got < buf.size()) {
      const auto piece = buf.subspan(
          got, static_cast<std::size_t>(std::min<std::uint64_t>(request_, buf.size() - got)));
      auto n = inner_->read_at(offset + got, piece);
      if (!n) {
        if (got == 0) return n.error();
        break;
      }
      got += n.value();
      if (n.value() < piece.size()) break;
    }
    return got;
  }

 private:
  SharedSource inner_;
  std::uint64_t request_;
};

}  // namespace tsn::carve_test
