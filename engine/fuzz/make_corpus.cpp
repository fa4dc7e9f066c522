// Writes one seed of the structure-check target: the selector byte of the file's extension,
// then the file. Used by tools/make-engine-corpus.sh.
//
//     engine_make_corpus FILE OUT
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

#include "engine/found_file.h"
#include "engine/fuzz/entries.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: engine_make_corpus FILE OUT\n");
    return 2;
  }
  const std::filesystem::path in_path(argv[1]);
  const auto selector =
      tsn::fuzz::structure_selector(tsn::extension_of(in_path.filename().string()));
  if (!selector) {
    std::fprintf(stderr, "engine_make_corpus: %s has no structure check\n", argv[1]);
    return 1;
  }
  std::ifstream in(in_path, std::ios::binary);
  const std::vector<char> bytes{std::istreambuf_iterator<char>(in),
                                std::istreambuf_iterator<char>()};
  std::ofstream out(argv[2], std::ios::binary);
  out.put(static_cast<char>(*selector));
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return out ? 0 : 1;
}
