// A 1 GiB card of mixed formats: the camera card, with the sample files of the carving tests
// (photos of every kind, a RAW file of each maker, HEIC and AVIF, movies, audio, documents,
// archives) planted again and again in its free space, for the deep pass to find among the
// camera's own files.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace tsn::bench {

struct MixedCard {
  std::filesystem::path image;
  // One line per kind of file on the card: how many, and their size in all.
  std::string description;
};

// Makes the card in dir the first time (the camera card first, then the sample sets with the
// fixture scripts of `source_dir`/tools/fixtures; a set whose tools are missing is left out,
// and said so); later calls find it there. Nothing when it cannot be made.
std::optional<MixedCard> mixed_card(const std::filesystem::path& dir,
                                    const std::filesystem::path& source_dir);

}  // namespace tsn::bench
