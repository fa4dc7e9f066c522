// Small pictures made straight from a large one's samples, without a full-size copy: a check
// conversion wants 64 pixels of a 20 MP photo, and every full-size step costs it the whole
// photo's memory and time once more.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "imaging/image.h"

namespace tsn::imgtool {

// The largest whole factor by which side can shrink and still be at least px.
inline std::uint32_t shrink_factor(std::uint32_t side, std::uint32_t px) {
  return px == 0 ? 1 : std::max<std::uint32_t>(1, side / px);
}

// 8-bit RGB rows (stride bytes apart) averaged over k x k blocks; the last row and column of
// blocks take what is left. Nullopt when the memory cannot be had.
inline std::optional<Image> box_reduce_rgb(const std::uint8_t* rows, std::size_t stride,
                                           std::uint32_t width, std::uint32_t height,
                                           std::uint32_t k) {
  const std::uint32_t out_w = (width + k - 1) / k;
  const std::uint32_t out_h = (height + k - 1) / k;
  auto made = Image::blank(out_w, out_h, PixelLayout::Rgb, SampleDepth::U8);
  if (!made) return std::nullopt;
  Image out = std::move(made).value();
  std::vector<std::uint32_t> sums(std::size_t{out_w} * 3);
  for (std::uint32_t by = 0; by < out_h; ++by) {
    std::fill(sums.begin(), sums.end(), 0);
    const std::uint32_t y_end = std::min(height, (by + 1) * k);
    for (std::uint32_t y = by * k; y < y_end; ++y) {
      const std::uint8_t* row = rows + std::size_t{y} * stride;
      for (std::uint32_t x = 0; x < width; ++x) {
        std::uint32_t* s = &sums[std::size_t{x / k} * 3];
        s[0] += row[3 * std::size_t{x}];
        s[1] += row[3 * std::size_t{x} + 1];
        s[2] += row[3 * std::size_t{x} + 2];
      }
    }
    std::uint8_t* dst = out.pixels.data() + std::size_t{by} * out.row_bytes();
    const std::uint32_t rows_in = y_end - by * k;
    for (std::uint32_t bx = 0; bx < out_w; ++bx) {
      const std::uint32_t count = rows_in * (std::min(width, (bx + 1) * k) - bx * k);
      for (int c = 0; c < 3; ++c) {
        dst[3 * std::size_t{bx} + c] =
            static_cast<std::uint8_t>((sums[3 * std::size_t{bx} + c] + count / 2) / count);
      }
    }
  }
  return out;
}

// A colour-filter sensor's samples as a raw decoder leaves them, with what it takes to
// render them: which colour each sample is, where black and full scale lie, the white
// balance and the camera-to-sRGB matrix.
struct Mosaic {
  const std::uint16_t* samples = nullptr;
  std::size_t pitch = 0;                                   // samples from one row to the next
  std::uint32_t top = 0, left = 0, width = 0, height = 0;  // the visible area
  std::uint32_t filters = 0;  // 2 bits a position, 8 rows of 2 columns; 3 is the second green
  float black[4] = {};        // per colour, before the pattern below
  std::vector<std::uint16_t> black_pattern;  // extra black, pattern_h rows of pattern_w
  std::uint32_t pattern_h = 0, pattern_w = 0;
  float maximum = 0;
  float multipliers[4] = {};  // white balance per colour
  float to_rgb[3][3] = {};    // camera colours to linear sRGB
  int flip = 0;               // 1 mirror columns, 2 mirror rows, 4 swap the axes first
};

namespace detail {

inline int colour_at(const Mosaic& m, std::uint32_t row, std::uint32_t col) {
  const int c = static_cast<int>(m.filters >> ((((row << 1) & 14) | (col & 1)) << 1) & 3);
  return c == 3 ? 1 : c;
}

// The standard video transfer curve (slope 4.5 below 0.018, power 0.45 above).
inline double video_curve(double linear) {
  if (linear <= 0) return 0;
  if (linear >= 1) return 1;
  return linear < 0.018053968510807 ? linear * 4.5
                                    : 1.09929682680944 * std::pow(linear, 0.45) - 0.09929682680944;
}

// Per-block means of each colour, in sensor units above black: blocks of 2m x 2m samples, so
// that every block holds whole colour-filter cells.
struct Means {
  std::uint32_t w = 0, h = 0;
  std::vector<float> rgb;  // w * h * 3
};

inline Means block_means(const Mosaic& m, std::uint32_t block) {
  Means out;
  const std::uint32_t width = m.width & ~1u, height = m.height & ~1u;
  out.w = (width + block - 1) / block;
  out.h = (height + block - 1) / block;
  out.rgb.assign(std::size_t{out.w} * out.h * 3, 0.0f);
  std::vector<double> sums(std::size_t{out.w} * 3);
  std::vector<std::uint32_t> counts(std::size_t{out.w} * 3);
  std::vector<std::uint32_t> block_of(width);
  for (std::uint32_t x = 0; x < width; ++x) block_of[x] = x / block;
  std::vector<std::uint32_t> row_sums(std::size_t{out.w} * 4);
  for (std::uint32_t by = 0; by < out.h; ++by) {
    std::fill(sums.begin(), sums.end(), 0.0);
    std::fill(counts.begin(), counts.end(), 0);
    const std::uint32_t y_end = std::min(height, (by + 1) * block);
    for (std::uint32_t y = by * block; y < y_end; ++y) {
      const std::uint16_t* row = m.samples + std::size_t{y + m.top} * m.pitch + m.left;
      const std::uint16_t* pattern =
          m.pattern_h == 0 ? nullptr : &m.black_pattern[std::size_t{y % m.pattern_h} * m.pattern_w];
      const int colours[2] = {colour_at(m, y, 0), colour_at(m, y, 1)};
      // Whole-number sums of one row, two colours at a time; the black of a pattern is taken
      // off each sample, the colour's own black off each mean.
      std::fill(row_sums.begin(), row_sums.end(), 0);
      for (std::uint32_t x = 0; x < width; ++x) {
        std::uint32_t v = row[x];
        if (pattern != nullptr) v = v > pattern[x % m.pattern_w] ? v - pattern[x % m.pattern_w] : 0;
        std::uint32_t* s = &row_sums[std::size_t{block_of[x]} * 4];
        s[x & 1] += v;
        s[2 + (x & 1)] += 1;
      }
      for (std::uint32_t bx = 0; bx < out.w; ++bx) {
        for (int parity = 0; parity < 2; ++parity) {
          sums[std::size_t{bx} * 3 + colours[parity]] += row_sums[std::size_t{bx} * 4 + parity];
          counts[std::size_t{bx} * 3 + colours[parity]] +=
              row_sums[std::size_t{bx} * 4 + 2 + parity];
        }
      }
    }
    for (std::size_t i = 0; i < sums.size(); ++i) {
      const double mean = counts[i] == 0 ? 0.0 : sums[i] / counts[i] - m.black[i % 3];
      out.rgb[std::size_t{by} * out.w * 3 + i] = static_cast<float>(std::max(mean, 0.0));
    }
  }
  return out;
}

}  // namespace detail

// The mosaic rendered at about (width / 2m) x (height / 2m) pixels as 8-bit sRGB, each pixel
// the mean of a 2m x 2m block: white balance, the colour matrix, a white point that lets
// the brightest percent of values clip, and the video transfer curve, turned as the camera
// says. Nullopt when the memory cannot be had or the mosaic has no range.
inline std::optional<Image> render_mosaic(const Mosaic& m, std::uint32_t half_factor) {
  const float range = m.maximum - *std::max_element(m.black, m.black + 3);
  if (range <= 0 || m.width < 2 || m.height < 2) return std::nullopt;
  const detail::Means means = detail::block_means(m, 2 * std::max<std::uint32_t>(1, half_factor));
  const float least = std::max(1e-6f, *std::min_element(m.multipliers, m.multipliers + 3));
  float scale[3];
  for (int c = 0; c < 3; ++c) scale[c] = m.multipliers[c] / least * 65535.0f / range;

  const std::size_t pixels = std::size_t{means.w} * means.h;
  std::vector<float> rgb(pixels * 3);
  std::vector<std::uint32_t> histogram(3 * 0x2000);
  for (std::size_t i = 0; i < pixels; ++i) {
    float cam[3];
    for (int c = 0; c < 3; ++c) cam[c] = std::min(65535.0f, means.rgb[i * 3 + c] * scale[c]);
    for (int o = 0; o < 3; ++o) {
      const float v =
          std::clamp(m.to_rgb[o][0] * cam[0] + m.to_rgb[o][1] * cam[1] + m.to_rgb[o][2] * cam[2],
                     0.0f, 65535.0f);
      rgb[i * 3 + o] = v;
      ++histogram[o * 0x2000 + (static_cast<std::uint32_t>(v) >> 3)];
    }
  }
  // The white point: the highest level under which all but a percent of each colour lies.
  const double allowed = static_cast<double>(pixels) * 0.01;
  std::uint32_t white = 33;
  for (int c = 0; c < 3; ++c) {
    std::uint32_t level = 0x2000;
    double above = 0;
    while (--level > 32) {
      above += histogram[c * 0x2000 + level];
      if (above > allowed) break;
    }
    white = std::max(white, level);
  }
  const double full = static_cast<double>(white) * 8;

  const bool swap = (m.flip & 4) != 0;
  const std::uint32_t out_w = swap ? means.h : means.w, out_h = swap ? means.w : means.h;
  auto made = Image::blank(out_w, out_h, PixelLayout::Rgb, SampleDepth::U8);
  if (!made) return std::nullopt;
  Image out = std::move(made).value();
  for (std::uint32_t y = 0; y < out_h; ++y) {
    for (std::uint32_t x = 0; x < out_w; ++x) {
      std::uint32_t sy = swap ? x : y, sx = swap ? y : x;
      if (m.flip & 2) sy = means.h - 1 - sy;
      if (m.flip & 1) sx = means.w - 1 - sx;
      const float* src = &rgb[(std::size_t{sy} * means.w + sx) * 3];
      std::uint8_t* dst = out.pixels.data() + (std::size_t{y} * out_w + x) * 3;
      for (int c = 0; c < 3; ++c) {
        dst[c] = static_cast<std::uint8_t>(std::lround(255.0 * detail::video_curve(src[c] / full)));
      }
    }
  }
  return out;
}

}  // namespace tsn::imgtool
