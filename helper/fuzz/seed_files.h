// What the corpus makers of the reader and of the scan service share: their one argument,
// the corpus folder, and how they write a seed into it.
#pragma once

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <span>

namespace tsn::fuzz {

// The corpus folder named by the only argument, or none after the usage has been printed.
inline std::optional<std::filesystem::path> corpus_root(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <corpus folder>\n", argv[0]);
    return std::nullopt;
  }
  return std::filesystem::path(argv[1]);
}

inline void write_seed(const std::filesystem::path& path, std::span<const std::uint8_t> bytes) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()),
             static_cast<std::streamsize>(bytes.size()));
}

}  // namespace tsn::fuzz
