/*
 * Serves the built-in interface files: a key's bucket hash picks a seed, the seed's hash picks one
 * slot of the file table, and that slot's Brotli stream is decompressed on each lookup.
 * build_perfect_hash searches for the seeds, and PerfectHash::slot repeats the same two hash steps
 * at lookup. Both must use asset_key_hash and a slot count equal to the key count.
 */
#include "app/assets.h"

#include <brotli/decode.h>

#include <algorithm>
#include <numeric>

namespace tsn {

std::uint64_t asset_key_hash(std::string_view key, std::uint64_t seed) {
  std::uint64_t h = 0xcbf29ce484222325ULL ^ (seed * 0x9e3779b97f4a7c15ULL);
  for (unsigned char c : key) {
    h ^= c;
    h *= 0x100000001b3ULL;
  }
  // A final mix so that seeds differing in one bit give unrelated slots.
  h ^= h >> 33;
  h *= 0xff51afd7ed558ccdULL;
  h ^= h >> 33;
  return h;
}

std::size_t PerfectHash::slot(std::span<const std::uint32_t> seeds, std::size_t slots,
                              std::string_view key) {
  if (seeds.empty() || slots == 0) return 0;
  const std::size_t bucket = asset_key_hash(key, 0) % seeds.size();
  // Seeds are hashed as seed+1, so a slot hash never repeats the bucket hash, which uses seed 0;
  // build_perfect_hash adds the same 1.
  return asset_key_hash(key, std::uint64_t{seeds[bucket]} + 1) % slots;
}

std::optional<PerfectHash> build_perfect_hash(std::span<const std::string> keys) {
  const std::size_t n = keys.size();
  PerfectHash table;
  // One bucket per four keys, plus one: 10 keys give 3 buckets, and no keys still give one, so the
  // modulo below never divides by zero.
  table.seeds.assign(PerfectHash::bucket_count(n), 0);
  std::vector<std::vector<std::size_t>> buckets(table.seeds.size());
  for (std::size_t i = 0; i < n; ++i) {
    buckets[asset_key_hash(keys[i], 0) % buckets.size()].push_back(i);
  }
  // Biggest buckets first, while most slots are still free.
  std::vector<std::size_t> order(buckets.size());
  std::iota(order.begin(), order.end(), 0);
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    return buckets[a].size() > buckets[b].size();
  });
  std::vector<bool> taken(n, false);
  std::vector<std::size_t> slots;
  for (std::size_t b : order) {
    if (buckets[b].empty()) continue;
    bool placed = false;
    // Seeds are tried in order until every key of the bucket lands in a free slot that no other
    // key of the bucket took. Two equal keys always collide, so a duplicate key fails the whole
    // build.
    for (std::uint32_t seed = 0; seed < 10'000'000 && !placed; ++seed) {
      slots.clear();
      placed = true;
      for (std::size_t k : buckets[b]) {
        std::size_t s = asset_key_hash(keys[k], std::uint64_t{seed} + 1) % n;
        if (taken[s] || std::find(slots.begin(), slots.end(), s) != slots.end()) {
          placed = false;
          break;
        }
        slots.push_back(s);
      }
      if (placed) {
        table.seeds[b] = seed;
        for (std::size_t s : slots) taken[s] = true;
      }
    }
    if (!placed) return std::nullopt;
  }
  return table;
}

std::optional<std::string> brotli_decompress(const unsigned char* data, std::size_t size) {
  BrotliDecoderState* state = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (!state) return std::nullopt;
  // The first capacity is the stored length; the buffer grows as the stream demands.
  std::string out;
  // The buffer starts at no less than 64 bytes. Each NEEDS_MORE_OUTPUT doubles it (64, 128, 256,
  // …), and decoding resumes where it stopped.
  out.resize(std::max<std::size_t>(size, 64));
  std::size_t produced = 0;
  std::size_t available_in = size;
  const std::uint8_t* next_in = data;
  BrotliDecoderResult result;
  for (;;) {
    std::size_t available_out = out.size() - produced;
    auto* next_out = reinterpret_cast<std::uint8_t*>(out.data()) + produced;
    result = BrotliDecoderDecompressStream(state, &available_in, &next_in, &available_out,
                                           &next_out, nullptr);
    produced = out.size() - available_out;
    // NEEDS_MORE_INPUT also ends the loop: all input was already given, so the stream was cut
    // short and fails below.
    if (result != BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) break;
    out.resize(out.size() * 2);
  }
  BrotliDecoderDestroyInstance(state);
  // Bytes after the end of the stream are as bad as a stream cut short.
  if (result != BROTLI_DECODER_RESULT_SUCCESS || available_in != 0) return std::nullopt;
  out.resize(produced);
  return out;
}

std::optional<std::string> AssetTable::get(std::string_view key) const {
  if (files_.empty()) return std::nullopt;
  // The empty check above keeps this from indexing an empty span. Any key hashes to some slot, so
  // the stored key must be compared next.
  const EmbeddedFile& file = files_[PerfectHash::slot(seeds_, files_.size(), key)];
  if (file.key != key) return std::nullopt;
  return brotli_decompress(file.data, file.size);
}

std::vector<std::string> AssetTable::csp_hashes(std::string_view key) const {
  (void)key;  // no page carries hashes of its own: the page has no inline script
  return {script_hashes_.begin(), script_hashes_.end()};
}

std::string_view content_type_for(std::string_view key) {
  struct Row {
    std::string_view ext, type;
  };
  static constexpr Row rows[] = {
      {".html", "text/html"},        {".js", "text/javascript"}, {".css", "text/css"},
      {".svg", "image/svg+xml"},     {".png", "image/png"},      {".ico", "image/x-icon"},
      {".json", "application/json"}, {".woff2", "font/woff2"},   {".txt", "text/plain"},
  };
  for (const Row& row : rows) {
    // Suffix match, case-sensitive: "/app.js" gives text/javascript, while "/LOGO.PNG" falls
    // through to the default.
    if (key.size() >= row.ext.size() && key.substr(key.size() - row.ext.size()) == row.ext) {
      return row.type;
    }
  }
  return "application/octet-stream";
}

}  // namespace tsn
