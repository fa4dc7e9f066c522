/*
 * Computes an MD5 digest incrementally over an Md5 state of four chaining words, a 64-byte block,
 * a count of held bytes and a byte total. md5_update fills the held block first, then compresses
 * whole 64-byte blocks straight from the caller's bytes, and keeps any remainder. md5_finish feeds
 * its padding through md5_update and then reads the words out. Call md5_update any number of
 * times, then md5_finish once; the state is not reset afterwards.
 */
#include <algorithm>
#include <bit>
#include <cstring>

#include "engine/internal/media.h"

namespace tsn {
namespace {

// Per-round shift amounts, four for each of the four rounds.
constexpr std::uint32_t kShift[4][4] = {
    {7, 12, 17, 22}, {5, 9, 14, 20}, {4, 11, 16, 23}, {6, 10, 15, 21}};

// floor(abs(sin(i + 1)) * 2^32), written out so the digest does not hang on the libm of the day.
constexpr std::uint32_t kSine[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391};

void compress(std::array<std::uint32_t, 4>& words, const std::uint8_t* block) {
  std::uint32_t m[16];
  for (int i = 0; i < 16; ++i) {
    // Each 32-bit message word is built from four bytes, lowest byte first, so the result does not
    // depend on the host's byte order.
    m[i] = static_cast<std::uint32_t>(block[4 * i]) |
           static_cast<std::uint32_t>(block[4 * i + 1]) << 8 |
           static_cast<std::uint32_t>(block[4 * i + 2]) << 16 |
           static_cast<std::uint32_t>(block[4 * i + 3]) << 24;
  }
  std::uint32_t a = words[0], b = words[1], c = words[2], d = words[3];
  for (int i = 0; i < 64; ++i) {
    // Each group of 16 steps picks its own mixing function, its own order for the message words
    // (g) and its own row of shifts.
    const int round = i / 16;
    std::uint32_t f;
    int g;
    switch (round) {
      case 0:
        f = (b & c) | (~b & d);
        g = i;
        break;
      case 1:
        f = (d & b) | (~d & c);
        g = (5 * i + 1) % 16;
        break;
      case 2:
        f = b ^ c ^ d;
        g = (3 * i + 5) % 16;
        break;
      default:
        f = c ^ (b | ~d);
        g = (7 * i) % 16;
        break;
    }
    const std::uint32_t rotated =
        std::rotl(a + f + kSine[i] + m[g], static_cast<int>(kShift[round][i % 4]));
    a = d;
    d = c;
    c = b;
    b += rotated;
  }
  // Each block's result is added to the chaining words, wrapping modulo 2^32.
  words[0] += a;
  words[1] += b;
  words[2] += c;
  words[3] += d;
}

}  // namespace

void md5_update(Md5& state, std::span<const std::uint8_t> bytes) {
  state.total += bytes.size();
  const std::uint8_t* p = bytes.data();
  std::size_t left = bytes.size();
  if (state.held > 0) {
    // Tops up a partial block. For example, with 60 bytes held and 10 new bytes, 4 bytes complete
    // the block and are compressed, and the other 6 are held.
    const std::size_t take = std::min(left, state.block.size() - state.held);
    std::memcpy(state.block.data() + state.held, p, take);
    state.held += take;
    p += take;
    left -= take;
    if (state.held < state.block.size()) return;
    compress(state.words, state.block.data());
    state.held = 0;
  }
  // Whole blocks straight from the caller's bytes, without the copy into the buffer.
  for (; left >= 64; p += 64, left -= 64) compress(state.words, p);
  if (left > 0) std::memcpy(state.block.data(), p, left);
  state.held = left;
}

std::array<std::uint8_t, 16> md5_finish(Md5& state) {
  // Taken before the padding is fed, because md5_update adds the padding to total too.
  const std::uint64_t bits = state.total * 8;
  std::array<std::uint8_t, 72> pad{};
  pad[0] = 0x80;
  const std::size_t used = state.held;
  // Padding ends the data at 56 modulo 64, leaving room for the 8 length bytes. With 10 bytes
  // held, pad_len is 46, which gives one block. With 60 held, pad_len is 60, giving 60 + 60 + 8 =
  // 128 bytes, or two blocks. The largest pad_len is 64, which together with the length bytes fits
  // the 72-byte pad.
  const std::size_t pad_len = (used < 56 ? 56 - used : 120 - used);
  for (int i = 0; i < 8; ++i) pad[pad_len + i] = static_cast<std::uint8_t>(bits >> (8 * i));
  md5_update(state, std::span(pad).first(pad_len + 8));
  std::array<std::uint8_t, 16> digest{};
  for (int w = 0; w < 4; ++w) {
    for (int i = 0; i < 4; ++i) {
      digest[4 * w + i] = static_cast<std::uint8_t>(state.words[w] >> (8 * i));
    }
  }
  return digest;
}

}  // namespace tsn
