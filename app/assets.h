// The interface files built into the program: Brotli streams behind a perfect-hash table,
// and the script hashes the content policy names.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tsn {

// The hash both the generator and the lookup use. FNV-1a over the key, mixed with a seed.
std::uint64_t asset_key_hash(std::string_view key, std::uint64_t seed);

// A minimal perfect hash over a fixed key set, hash-and-displace: the key's bucket picks a
// seed, and the seed's hash picks the slot. Every key has its own slot, and there are exactly
// as many slots as keys.
struct PerfectHash {
  std::vector<std::uint32_t> seeds;  // one per bucket

  static std::size_t bucket_count(std::size_t keys) { return keys / 4 + 1; }
  static std::size_t slot(std::span<const std::uint32_t> seeds, std::size_t slots,
                          std::string_view key);
};

// Builds the table for keys that are all different; none when a bucket finds no seed, which
// does not happen for distinct keys in practice (the seed search is wide).
std::optional<PerfectHash> build_perfect_hash(std::span<const std::string> keys);

struct EmbeddedFile {
  std::string_view key;  // "/index.html": with the leading "/", exact case
  const unsigned char* data;
  std::size_t size;  // of the Brotli stream
};

class AssetTable {
 public:
  // files[i] sits in slot i of the perfect hash made with seeds.
  AssetTable(std::span<const std::uint32_t> seeds, std::span<const EmbeddedFile> files,
             std::span<const std::string_view> script_hashes)
      : seeds_(seeds), files_(files), script_hashes_(script_hashes) {}

  // The file's bytes, decompressed on every call; none for a key outside the table or a
  // stream that does not decompress.
  std::optional<std::string> get(std::string_view key) const;
  std::span<const EmbeddedFile> files() const { return files_; }
  // The script hashes a page is served with: the global script hash, then the page's own
  // (the built-in page has none).
  std::vector<std::string> csp_hashes(std::string_view key) const;

 private:
  std::span<const std::uint32_t> seeds_;
  std::span<const EmbeddedFile> files_;
  // "'sha256-...'" of each built script, as served.
  std::span<const std::string_view> script_hashes_;
};

// The table generated from the built interface at build time.
const AssetTable& embedded_assets();

// The content type a built-in file is served with, from its extension.
std::string_view content_type_for(std::string_view key);

// Decompresses one whole Brotli stream; none when it is corrupt or cut short.
std::optional<std::string> brotli_decompress(const unsigned char* data, std::size_t size);

}  // namespace tsn
