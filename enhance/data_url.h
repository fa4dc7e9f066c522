// The pictures of enhancement events, carried inline as JPEG data URLs.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include "imaging/image.h"

namespace tsn {

// "data:image/jpeg;base64," and the standard Base64 text of the bytes of a JPEG file.
std::string jpeg_bytes_data_url(std::span<const std::uint8_t> jpeg);

// The image (8-bit RGB expected; others are converted) as a baseline JPEG at quality 80 with
// full-resolution colour, as a data URL; none when the encoder refuses it.
std::optional<std::string> jpeg_data_url(const Image& image);

// The size that fits width x height within box x box, proportions kept: each side scaled by
// the smaller ratio, rounded to the nearest pixel (halves away from zero), at least 1. A size
// already within the box is kept.
std::pair<std::uint32_t, std::uint32_t> fit_within(std::uint32_t width, std::uint32_t height,
                                                   std::uint32_t box);

// Any image fitted within box x box px (fit_within) through the triangle filter, then as
// jpeg_data_url.
std::optional<std::string> fitted_data_url(const Image& image, std::uint32_t box);

// fitted_data_url within 1000 px: the size of every photo an event shows.
std::optional<std::string> preview_data_url(const Image& image);

}  // namespace tsn
