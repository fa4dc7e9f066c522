// A 1 GiB card image as a camera and a phone leave it, with no file system left: camera-sized
// JPEGs, large PNGs, RAW photos, videos and documents, one after another at sector boundaries
// with stretches of noise and zeros between them, for the deep pass to carve.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "imaging/image.h"

namespace tsn::bench {

struct PlantedFile {
  std::string ext;
  std::uint64_t offset = 0;
  std::uint64_t size = 0;
  // Megapixels of a photo, 0 for anything else.
  double megapixels = 0;
};

struct CameraCard {
  std::filesystem::path image;
  std::vector<PlantedFile> planted;
};

// Makes the image in dir the first time (deterministically, on several threads; about a
// minute), with a list of what it planted beside it; later calls read that list back.
// Nothing when the image cannot be written.
std::optional<CameraCard> camera_card(const std::filesystem::path& dir);

// A photo-like picture: broad soft colour fields, finer texture, and sensor noise of up to
// +-noise per sample, which is what keeps an encoder from squeezing it to nothing, as in a
// real photo.
Image camera_picture(std::uint32_t width, std::uint32_t height, std::uint64_t seed, int noise);

// One line per kind of file planted: how many, their size in all, and the photos' sizes.
std::string describe_planted(const std::vector<PlantedFile>& planted);

}  // namespace tsn::bench
