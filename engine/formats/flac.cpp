/*
 * Finds, measures and checks FLAC streams. flac_metadata_end checks the STREAMINFO block and skips
 * the other metadata blocks to find the first frame. flac_walk then parses each frame header,
 * decodes every subframe through BitReader and checks the frame's CRC-16. It also requires each
 * frame to have the first frame's shape and the expected frame or sample number. HeldBytes
 * supplies the bytes, and the amount asked for grows while a frame comes back Short. carve_flac
 * walks without a digest only to learn where the stream ends. check_flac walks an in-memory file
 * with an MD5, then compares its end, sample count and digest with STREAMINFO.
 */
#include "engine/formats/flac.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "engine/internal/media.h"

namespace tsn {
namespace {

// Metadata blocks after STREAMINFO: more than any encoder or tagger writes.
constexpr int kMaxMetadataBlocks = 4095;
// A frame is first tried in this many bytes; a bigger one asks for four times as many, up to
// kMaxFrameWant x 4 (16 MiB).
constexpr std::uint64_t kFirstWant = 64 * 1024;
// While a frame comes back Short, the amount asked for is multiplied by four as long as it is at
// most this value: 64 KiB, 256 KiB, 1 MiB, 4 MiB, then 16 MiB. At 16 MiB it is one past this
// limit, so growth stops and a frame still short is refused.
constexpr std::uint64_t kMaxFrameWant = 16 * 1024 * 1024 - 1;
// The source is read in pieces at least this big, so small frames cost no read of their own.
constexpr std::uint64_t kMinRead = 1 << 20;
// One stream is never followed further than this from its first frame.
constexpr std::uint64_t kMaxStream = 4ull << 30;
// The longest run of zero bits in a unary code or a wasted-bits count.
constexpr std::uint64_t kMaxZeroRun = 1 << 20;

// Lookup table for an MSB-first CRC-8: each entry is its index shifted through eight steps, with
// the 0x07 generator XORed in whenever the top bit falls out.
constexpr std::array<std::uint8_t, 256> make_crc8_table() {
  std::array<std::uint8_t, 256> table{};
  for (int i = 0; i < 256; ++i) {
    std::uint8_t c = static_cast<std::uint8_t>(i);
    for (int b = 0; b < 8; ++b)
      c = static_cast<std::uint8_t>((c & 0x80) ? (c << 1) ^ 0x07 : c << 1);
    table[i] = c;
  }
  return table;
}

// The same construction for a 16-bit CRC with generator 0x8005, the index starting in the high
// byte.
constexpr std::array<std::uint16_t, 256> make_crc16_table() {
  std::array<std::uint16_t, 256> table{};
  for (int i = 0; i < 256; ++i) {
    std::uint16_t c = static_cast<std::uint16_t>(i << 8);
    for (int b = 0; b < 8; ++b) {
      c = static_cast<std::uint16_t>((c & 0x8000) ? (c << 1) ^ 0x8005 : c << 1);
    }
    table[i] = c;
  }
  return table;
}

constexpr auto kCrc8 = make_crc8_table();
constexpr auto kCrc16 = make_crc16_table();

// Starts from zero and folds in one byte per table lookup; parse_flac_frame_header compares it
// with the byte that follows the frame header.
std::uint8_t crc8(ByteView bytes) {
  std::uint8_t c = 0;
  for (const std::uint8_t b : bytes) c = kCrc8[c ^ b];
  return c;
}

// Starts from zero; decode_frame runs it over the header and subframes and compares the result
// with the two footer bytes.
std::uint16_t crc16(ByteView bytes) {
  std::uint16_t c = 0;
  for (const std::uint8_t b : bytes) {
    c = static_cast<std::uint16_t>((c << 8) ^ kCrc16[(c >> 8) ^ b]);
  }
  return c;
}

// Hostile residuals can drive the rebuilt samples anywhere; they wrap rather than overflow,
// and only the digest notices.
std::int64_t wrap_add(std::int64_t a, std::int64_t b) {
  // The arithmetic is done on unsigned values, which wrap modulo 2^64 by definition, so
  // out-of-range samples never reach signed overflow.
  return static_cast<std::int64_t>(static_cast<std::uint64_t>(a) + static_cast<std::uint64_t>(b));
}
std::int64_t wrap_sub(std::int64_t a, std::int64_t b) {
  return static_cast<std::int64_t>(static_cast<std::uint64_t>(a) - static_cast<std::uint64_t>(b));
}
std::int64_t wrap_mul(std::int64_t a, std::int64_t b) {
  return static_cast<std::int64_t>(static_cast<std::uint64_t>(a) * static_cast<std::uint64_t>(b));
}

// Most significant bit first over a frame's bytes. Reading past the end gives zeros and marks
// the reader short, so a frame cut by the end of what is held asks for more bytes rather than
// being refused.
class BitReader {
 public:
  // total_ counts bits. pos_ may reach total_ + 1, and that one value is what marks the reader
  // short.
  explicit BitReader(ByteView bytes)
      : data_(bytes.data()), size_(bytes.size()), total_(std::uint64_t{bytes.size()} * 8) {}

  // A read that ends exactly at the last bit is not short. Only advance clamping to total_ + 1
  // makes this true.
  bool short_of_bits() const { return pos_ > total_; }
  std::uint64_t bit_pos() const { return pos_; }

  // n <= 57.
  std::uint64_t bits(unsigned n) {
    if (n == 0) return 0;
    // peek returns at least 57 meaningful bits after its shift by pos_ & 7, which is why n is
    // limited to 57.
    const std::uint64_t v = peek() >> (64 - n);
    advance(n);
    return v;
  }

  // Two's complement of n <= 64 bits.
  std::int64_t signed_bits(unsigned n) {
    if (n == 0) return 0;
    std::uint64_t v;
    if (n <= 57) {
      v = bits(n);
    } else {
      // Wider fields are split into two reads. For example, n = 64 reads 32 high bits and then 32
      // low bits.
      v = bits(n - 32) << 32;
      v |= bits(32);
    }
    const unsigned unused = 64 - n;
    // Shifting left puts the field's sign bit at the top, and the arithmetic right shift spreads
    // it back. For example, n = 5 and v = 30 (11110) gives -2.
    return static_cast<std::int64_t>(v << unused) >> unused;
  }

  // The zero bits before the next one bit, which is consumed too; nullopt when the run is
  // longer than kMaxZeroRun.
  std::optional<std::uint64_t> zero_run() {
    std::uint64_t count = 0;
    for (;;) {
      if (pos_ >= total_) {
        // A run cut off by the end of the data returns what it counted, but with the reader marked
        // short, so callers report Short rather than Invalid.
        pos_ = total_ + 1;
        return count;
      }
      const std::uint64_t w = peek();
      if (w != 0) {
        const auto zeros = static_cast<unsigned>(std::countl_zero(w));
        count += zeros;
        advance(zeros + 1);
        if (count > kMaxZeroRun) return std::nullopt;
        return count;
      }
      // At least 57 of the 64 bits are the data's own, all zero.
      count += 57;
      advance(57);
      // The limit is skipped once the reader is short, so a run cut off by the end becomes Short
      // on the next pass rather than Invalid.
      if (!short_of_bits() && count > kMaxZeroRun) return std::nullopt;
    }
  }

 private:
  std::uint64_t peek() const {
    const std::uint64_t byte = pos_ >> 3;
    std::uint64_t w = 0;
    // Fast path: eight bytes loaded and put in big-endian order. Near the end, only the bytes that
    // exist are ORed in, and the rest stay zero.
    if (byte + 8 <= size_) {
      std::memcpy(&w, data_ + byte, 8);
      if constexpr (std::endian::native == std::endian::little) w = __builtin_bswap64(w);
    } else {
      for (std::uint64_t i = 0; i < 8 && byte + i < size_; ++i) {
        w |= std::uint64_t{data_[byte + i]} << (56 - 8 * i);
      }
    }
    return w << (pos_ & 7);
  }

  // Clamping also keeps pos_ from overflowing however far reads go past the end.
  void advance(std::uint64_t n) { pos_ = std::min(pos_ + n, total_ + 1); }

  const std::uint8_t* data_;
  std::uint64_t size_;
  std::uint64_t total_;
  std::uint64_t pos_ = 0;
};

enum class Decoded : std::uint8_t { Ok, Short, Invalid };

// A check failed: on bits past the end that is a frame cut short, not a bad one.
Decoded refuse(const BitReader& r) {
  return r.short_of_bits() ? Decoded::Short : Decoded::Invalid;
}

// The residual of a predicted subframe. With `out` (the samples after the warm-up) the values
// are stored, otherwise only read.
Decoded read_residual(BitReader& r, std::uint32_t block_size, std::uint32_t order,
                      std::int64_t* out) {
  // Method 0 has 4-bit Rice parameters and method 1 has 5-bit ones. An all-ones parameter is the
  // escape to fixed-width values.
  const std::uint64_t method = r.bits(2);
  if (method > 1) return refuse(r);
  const unsigned param_bits = method == 0 ? 4 : 5;
  const std::uint64_t escape = method == 0 ? 15 : 31;
  const auto partition_order = static_cast<unsigned>(r.bits(4));
  // The block splits into 2^partition_order equal partitions. The first one gives up `order` slots
  // to the warm-up samples. For example, a block of 4096 with order 2 and partition order 2 has
  // partitions of 1024, and the first holds 1022 residuals.
  const std::uint32_t partition = block_size >> partition_order;
  if ((partition << partition_order) != block_size || partition < order) return refuse(r);
  const std::uint32_t partitions = 1u << partition_order;
  for (std::uint32_t k = 0; k < partitions; ++k) {
    const std::uint32_t count = k == 0 ? partition - order : partition;
    const std::uint64_t param = r.bits(param_bits);
    if (param == escape) {
      // After an escape, each residual is a plain signed field of this width; a width of 0 yields
      // zeros.
      const auto width = static_cast<unsigned>(r.bits(5));
      for (std::uint32_t i = 0; i < count; ++i) {
        const std::int64_t v = r.signed_bits(width);
        if (out != nullptr) *out++ = v;
      }
    } else {
      for (std::uint32_t i = 0; i < count; ++i) {
        const auto quotient = r.zero_run();
        // zero_run fails only for an overlong run, which is plain corruption; a run cut off by the
        // end returns normally and sets short.
        if (!quotient) return Decoded::Invalid;
        const std::uint64_t v = *quotient << param | r.bits(static_cast<unsigned>(param));
        // Rice value = quotient << param plus the low bits, then zigzag-decoded: 4 becomes 2 and 5
        // becomes -3.
        if (out != nullptr) *out++ = static_cast<std::int64_t>((v >> 1) ^ (0 - (v & 1)));
      }
    }
    // Checked after each partition so that a cut frame stops early and asks for more bytes.
    if (r.short_of_bits()) return Decoded::Short;
  }
  return Decoded::Ok;
}

// Fixed predictors of order 0 to 4, applied in place over the residuals that follow the warm-up.
// Order 0 adds nothing, so the residual is the sample.
void predict_fixed(std::int64_t* s, std::uint32_t n, std::uint32_t order) {
  for (std::uint32_t i = order; i < n; ++i) {
    std::int64_t p = 0;
    switch (order) {
      case 1:
        p = s[i - 1];
        break;
      case 2:
        p = wrap_sub(wrap_mul(2, s[i - 1]), s[i - 2]);
        break;
      case 3:
        p = wrap_add(wrap_mul(3, wrap_sub(s[i - 1], s[i - 2])), s[i - 3]);
        break;
      case 4:
        p = wrap_sub(wrap_add(wrap_mul(4, wrap_add(s[i - 1], s[i - 3])), wrap_mul(-6, s[i - 2])),
                     s[i - 4]);
        break;
      default:
        break;
    }
    s[i] = wrap_add(s[i], p);
  }
}

void predict_lpc(std::int64_t* s, std::uint32_t n, std::span<const std::int64_t> coefs,
                 unsigned shift) {
  const auto order = static_cast<std::uint32_t>(coefs.size());
  for (std::uint32_t i = order; i < n; ++i) {
    // The dot product is summed in unsigned arithmetic so it wraps, then shifted right
    // arithmetically by the quantization shift.
    std::uint64_t sum = 0;
    for (std::uint32_t j = 0; j < order; ++j) {
      sum += static_cast<std::uint64_t>(coefs[j]) * static_cast<std::uint64_t>(s[i - 1 - j]);
    }
    s[i] = wrap_add(s[i], static_cast<std::int64_t>(sum) >> shift);
  }
}

// One channel's subframe of `width` bits a sample; with `out` (block_size samples) rebuilt.
Decoded read_subframe(BitReader& r, std::uint32_t block_size, unsigned width, std::int64_t* out) {
  // The first bit is zero padding. Types: 0 constant, 1 verbatim, 8 to 12 fixed, 32 to 63 LPC;
  // anything else is refused.
  if (r.bits(1) != 0) return refuse(r);
  const auto type = static_cast<unsigned>(r.bits(6));
  unsigned wasted = 0;
  // Wasted bits: the unary count plus one. For example, a run of 2 gives 3 wasted bits, so a
  // 16-bit width is read as 13, and the samples are shifted back up at the end.
  if (r.bits(1) != 0) {
    const auto run = r.zero_run();
    if (!run) return Decoded::Invalid;
    // At least one bit of width must remain after the wasted bits are removed.
    if (*run + 1 >= width) return refuse(r);
    wasted = static_cast<unsigned>(*run + 1);
    width -= wasted;
  }
  if (width > 64) return Decoded::Invalid;

  if (type == 0) {
    const std::int64_t v = r.signed_bits(width);
    if (out != nullptr) std::fill(out, out + block_size, v);
  } else if (type == 1) {
    for (std::uint32_t i = 0; i < block_size; ++i) {
      const std::int64_t v = r.signed_bits(width);
      if (out != nullptr) out[i] = v;
    }
  } else if ((type >= 8 && type <= 12) || type >= 32) {
    const bool fixed = type <= 12;
    // Type 8 gives order 0 and type 12 order 4. Type 32 gives LPC order 1 and type 63 order 32,
    // which fills the 32-slot coefs array exactly.
    const std::uint32_t order = fixed ? type - 8 : type - 31;
    if (order > block_size) return refuse(r);
    for (std::uint32_t i = 0; i < order; ++i) {
      const std::int64_t v = r.signed_bits(width);
      if (out != nullptr) out[i] = v;
    }
    std::array<std::int64_t, 32> coefs{};
    unsigned shift = 0;
    if (!fixed) {
      const auto precision = static_cast<unsigned>(r.bits(4));
      // The coefficient width is precision + 1 bits, and the all-ones precision code is refused.
      if (precision == 15) return refuse(r);
      const std::int64_t signed_shift = r.signed_bits(5);
      if (signed_shift < 0) return refuse(r);
      shift = static_cast<unsigned>(signed_shift);
      for (std::uint32_t j = 0; j < order; ++j) coefs[j] = r.signed_bits(precision + 1);
    }
    const Decoded residual =
        read_residual(r, block_size, order, out != nullptr ? out + order : nullptr);
    if (residual != Decoded::Ok) return residual;
    if (out != nullptr) {
      if (fixed) {
        predict_fixed(out, block_size, order);
      } else {
        predict_lpc(out, block_size, std::span(coefs).first(order), shift);
      }
    }
  } else {
    return refuse(r);
  }
  // Shortness is checked before the wasted-bit shift so that a cut frame never reports Ok.
  if (r.short_of_bits()) return Decoded::Short;
  if (out != nullptr && wasted > 0) {
    for (std::uint32_t i = 0; i < block_size; ++i) out[i] = out[i] << wasted;
  }
  return Decoded::Ok;
}

unsigned channel_count(std::uint8_t assignment) {
  // Assignments 0 to 7 are 1 to 8 independent channels. Assignments 8 to 10 are stereo pairs, and
  // the header parser refuses anything above 10.
  return assignment <= 7 ? assignment + 1u : 2u;
}

// The channel that carries the difference of a stereo pair, one bit wider than the others.
int side_channel(std::uint8_t assignment) {
  // In 8 (left/side) and 10 (mid/side) the side is the second channel. In 9 (side/right) it is the
  // first.
  switch (assignment) {
    case 8:
    case 10:
      return 1;
    case 9:
      return 0;
    default:
      return -1;
  }
}

// Samples per channel of a rebuilt frame, reused from frame to frame.
using Channels = std::array<std::vector<std::int64_t>, 8>;

struct FrameDecode {
  Decoded status = Decoded::Invalid;
  std::uint64_t length = 0;
};

// The frame at the start of `avail` after its header: subframes, padding and footer.
FrameDecode decode_frame(ByteView avail, const FlacFrameHeader& h, Channels* channels) {
  // All subframes are read one after another from the same reader. Each starts where the previous
  // one stopped, with no byte alignment between them.
  BitReader r(avail.subspan(h.header_length));
  const unsigned count = channel_count(h.channel_assignment);
  const int side = side_channel(h.channel_assignment);
  for (unsigned c = 0; c < count; ++c) {
    std::int64_t* out = nullptr;
    if (channels != nullptr) {
      (*channels)[c].resize(h.block_size);
      out = (*channels)[c].data();
    }
    const unsigned width = h.bits_per_sample + (static_cast<int>(c) == side ? 1 : 0);
    const Decoded d = read_subframe(r, h.block_size, width, out);
    if (d != Decoded::Ok) return {d, 0};
  }
  // The subframe bits are rounded up to whole bytes (the padding), then 2 footer bytes are added.
  // For example, a 6-byte header and a bit position of 8001 give 6 + 1001 + 2 = 1009.
  const std::uint64_t length = h.header_length + (r.bit_pos() + 7) / 8 + 2;
  if (length > avail.size()) return {Decoded::Short, 0};
  const std::uint16_t stored =
      static_cast<std::uint16_t>(avail[length - 2] << 8 | avail[length - 1]);
  // The CRC-16 covers the header and all subframe bytes, everything except the footer itself.
  if (crc16(avail.first(length - 2)) != stored) return {Decoded::Invalid, 0};
  return {Decoded::Ok, length};
}

// Left and right again from a stereo frame, then the samples in the byte form the stream's
// digest was taken over.
void digest_frame(Channels& ch, const FlacFrameHeader& h, Bytes& pcm, Md5& md5) {
  const std::uint32_t n = h.block_size;
  switch (h.channel_assignment) {
    case 8:
      // Left/side: right = left - side.
      for (std::uint32_t i = 0; i < n; ++i) ch[1][i] = wrap_sub(ch[0][i], ch[1][i]);
      break;
    case 9:
      // Side/right: left = side + right.
      for (std::uint32_t i = 0; i < n; ++i) ch[0][i] = wrap_add(ch[0][i], ch[1][i]);
      break;
    case 10:
      flac_undo_stereo(ch[0], ch[1], 0, n);
      break;
    default:
      break;
  }
  const unsigned count = channel_count(h.channel_assignment);
  // Bytes per sample, rounded up. Samples are written interleaved by channel, low byte first; for
  // example, 4096 samples of 24-bit stereo take 4096 * 2 * 3 = 24576 bytes.
  const unsigned width = (h.bits_per_sample + 7) / 8;
  pcm.resize(std::size_t{n} * count * width);
  std::uint8_t* p = pcm.data();
  for (std::uint32_t i = 0; i < n; ++i) {
    for (unsigned c = 0; c < count; ++c) {
      const auto v = static_cast<std::uint64_t>(ch[c][i]);
      for (unsigned b = 0; b < width; ++b) *p++ = static_cast<std::uint8_t>(v >> (8 * b));
    }
  }
  md5_update(md5, pcm);
}

// What the first accepted frame fixes for the whole stream.
struct StreamShape {
  bool variable_blocking = false;
  std::uint32_t sample_rate = 0;
  unsigned channels = 0;
  std::uint32_t bits_per_sample = 0;
  friend bool operator==(const StreamShape&, const StreamShape&) = default;
};

// The bytes of the source the walk decodes from, read ahead in big pieces.
class HeldBytes {
 public:
  HeldBytes(WindowReader& window, std::uint64_t limit) : window_(window), limit_(limit) {}

  // The bytes from pos, at most want of them and none at or past the limit.
  Result<ByteView> from(std::uint64_t pos, std::uint64_t want) {
    const std::uint64_t size = window_.source().size();
    if (pos >= limit_) return ByteView{};
    const std::uint64_t need_end = std::min(saturating_add(pos, want), size);
    // A fresh read is made when pos is before the held piece or the wanted end lies past it. The
    // read is at least kMinRead and never past the source size, and the old piece is dropped.
    if (pos < at_ || need_end > at_ + bytes_.size()) {
      auto got = read_range_vec(window_, pos, std::min(std::max(want, kMinRead), size - pos));
      if (!got) return got.error();
      // An empty result leaves nothing held, so the call returns an empty view and the walk ends
      // there.
      bytes_ = got.value() ? std::move(*got.value()) : Bytes{};
      at_ = pos;
    }
    // The view is clipped three ways: to what is held, to want, and to the limit, even if the read
    // reached further.
    const std::uint64_t end = std::min({at_ + bytes_.size(), saturating_add(pos, want), limit_});
    if (end <= pos) return ByteView{};
    return ByteView(bytes_).subspan(pos - at_, end - pos);
  }

 private:
  WindowReader& window_;
  std::uint64_t limit_;
  Bytes bytes_;
  std::uint64_t at_ = 0;
};

// The UTF-8-like frame or sample number from bytes[i]; i moves past it.
std::optional<std::uint64_t> coded_number(ByteView b, std::size_t& i) {
  // One byte below 0x80 is the whole value. A lead byte from 0xC0 to 0xFD with k leading ones has
  // k - 1 continuation bytes. For example, C3 A9 gives (3 << 6) | 0x29 = 233. 0xFE takes six
  // continuation bytes and gives no bits itself.
  if (i >= b.size()) return std::nullopt;
  const std::uint8_t first = b[i++];
  if (first < 0x80) return first;
  unsigned follow;
  std::uint64_t value;
  if (first == 0xFE) {
    follow = 6;
    value = 0;
  } else if (first >= 0xC0 && first <= 0xFD) {
    const auto ones = static_cast<unsigned>(std::countl_one(first));
    follow = ones - 1;
    value = first & (0xFFu >> (ones + 1));
  } else {
    return std::nullopt;
  }
  if (b.size() - i < follow) return std::nullopt;
  for (unsigned k = 0; k < follow; ++k) {
    const std::uint8_t c = b[i++];
    if ((c & 0xC0) != 0x80) return std::nullopt;
    value = value << 6 | (c & 0x3F);
  }
  return value;
}

std::optional<std::uint32_t> block_size_of(unsigned code, ByteView b, std::size_t& i) {
  // Code 1 is 192 and codes 2 to 5 are 576 to 4608. Codes 6 and 7 take an 8-bit or 16-bit value
  // plus one. Codes 8 to 15 are 256 << (code - 8), from 256 up to 32768. Code 0 is refused by the
  // caller.
  if (code == 1) return 192;
  if (code <= 5) return 576u << (code - 2);
  if (code == 6) {
    if (i + 1 > b.size()) return std::nullopt;
    return b[i++] + 1u;
  }
  if (code == 7) {
    if (i + 2 > b.size()) return std::nullopt;
    const std::uint32_t v = be16(b, i);
    i += 2;
    return v + 1;
  }
  return 256u << (code - 8);
}

std::optional<std::uint32_t> sample_rate_of(unsigned code, std::uint32_t stream, ByteView b,
                                            std::size_t& i) {
  static constexpr std::uint32_t kRates[12] = {0,     88200, 176400, 192000, 8000,  16000,
                                               22050, 24000, 32000,  44100,  48000, 96000};
  // Code 0 borrows the STREAMINFO rate. Codes 12 to 14 read the rate after the header: in kHz from
  // a byte, or in Hz or tens of Hz from 16 bits.
  if (code == 0) return stream;
  if (code < 12) return kRates[code];
  if (code == 12) {
    if (i + 1 > b.size()) return std::nullopt;
    return b[i++] * 1000u;
  }
  if (i + 2 > b.size()) return std::nullopt;
  const std::uint32_t v = be16(b, i);
  i += 2;
  return code == 13 ? v : v * 10;
}

// pos is where the next frame would start. end() pairs that position, with the counts so far, with
// whether stopping there is a fault.
struct WalkState {
  std::uint64_t pos = 0;
  std::uint64_t samples = 0;
  std::uint64_t frames = 0;
  FlacWalkEnd end(bool fault) const { return {pos, samples, frames, fault}; }
};

constexpr std::uint64_t kId3v1Size = 128;

// Where "fLaC" should stand: after the ID3v2 tag a tagger may have put in front.
std::uint64_t flac_start(ByteView bytes) {
  // With an ID3v2 tag in front, the stream is expected right after it, at the length
  // id3v2_tag_length reports.
  if (bytes.size() < 10 || !bytes_at(bytes, 0, "ID3", 3)) return 0;
  return id3v2_tag_length(bytes);
}

// The stream must end exactly at the end of the bytes, or be followed only by a 128-byte block
// starting with "TAG".
bool ends_right(ByteView bytes, std::uint64_t end) {
  return end == bytes.size() ||
         (end + kId3v1Size == bytes.size() && bytes_at(bytes, end, "TAG", 3));
}

}  // namespace

bool sniff_flac(ByteView b) {
  // After "fLaC", the first metadata header must have type 0 with length 0x22. Its top bit, the
  // last-block flag, may be either value.
  return bytes_at(b, 0, "fLaC", 4) && (b[4] & 0x7F) == 0 && b[5] == 0 && b[6] == 0 && b[7] == 0x22;
}

FlacMetadata flac_metadata_end(WindowReader& window, std::uint64_t start) {
  using Info = std::optional<FlacStreamInfo>;
  const std::uint64_t size = window.source().size();
  // start + 4 skips the four magic bytes to reach the first metadata block header.
  auto head = peek_bytes<4>(window, saturating_add(start, 4));
  if (!head) return head.error();
  if (!head.value()) return Info{};
  const auto& h = *head.value();
  if ((h[0] & 0x7F) != 0 || h[1] != 0 || h[2] != 0 || h[3] != 34) return Info{};
  auto block = peek_bytes<34>(window, saturating_add(start, 8));
  if (!block) return block.error();
  if (!block.value()) return Info{};
  const auto& s = *block.value();
  const std::uint16_t min_block = be16(s, 0);
  const std::uint16_t max_block = be16(s, 2);
  // Eight big-endian bytes holding 20 bits of sample rate, 3 of channels minus one, 5 of bits per
  // sample minus one, and 36 of total samples.
  const std::uint64_t packed = be64(s, 10);
  FlacStreamInfo info;
  info.sample_rate = static_cast<std::uint32_t>(packed >> 44);
  info.bits_per_sample = static_cast<std::uint32_t>((packed >> 36) & 0x1F) + 1;
  info.total_samples = packed & 0xFFFFFFFFFull;
  // The last 16 of the 34 bytes, from offset 18, are the stored MD5 of the decoded samples.
  std::copy(s.begin() + 18, s.end(), info.md5.begin());
  if (min_block > max_block || max_block < 16 || info.sample_rate == 0 ||
      info.bits_per_sample < 4) {
    return Info{};
  }

  // The 34 bytes were read, so this lies within the source.
  std::uint64_t pos = start + 42;
  // If STREAMINFO is also the last block, frames start right after it, at 4 magic + 4 header + 34
  // bytes.
  if ((h[0] & 0x80) != 0) {
    info.first_frame = pos;
    return Info{info};
  }
  for (int i = 0; i < kMaxMetadataBlocks; ++i) {
    auto next = peek_bytes<4>(window, pos);
    if (!next) return next.error();
    if (!next.value()) return Info{};
    const auto& b = *next.value();
    const unsigned type = b[0] & 0x7F;
    // Type 0 (a second STREAMINFO) and any type above 6 end the search with no result.
    if (type == 0 || type > 6) return Info{};
    const std::uint32_t length = std::uint32_t{b[1]} << 16 | std::uint32_t{b[2]} << 8 | b[3];
    pos = saturating_add(pos, 4 + std::uint64_t{length});
    // A block that would run past the source end means no first frame was found.
    if (pos > size) return Info{};
    if ((b[0] & 0x80) != 0) {
      info.first_frame = pos;
      return Info{info};
    }
  }
  return Info{};
}

std::optional<FlacFrameHeader> parse_flac_frame_header(std::span<const std::uint8_t> b,
                                                       std::uint32_t stream_sample_rate,
                                                       std::uint32_t stream_bits_per_sample) {
  static constexpr std::uint32_t kSampleBits[8] = {0, 8, 12, 0, 16, 20, 24, 32};
  // The sync code is 0xFFF8 or 0xFFF9; its last bit is kept as the blocking strategy.
  if (b.size() < 6 || b[0] != 0xFF || (b[1] & 0xFE) != 0xF8) return std::nullopt;
  const unsigned block_code = b[2] >> 4;
  const unsigned rate_code = b[2] & 0x0F;
  const unsigned assignment = b[3] >> 4;
  const unsigned size_code = (b[3] >> 1) & 7;
  // Reserved codes, and a set reserved bit, refuse the header before any variable-length field is
  // read.
  if (block_code == 0 || rate_code == 15 || assignment > 10 || size_code == 3 || (b[3] & 1) != 0) {
    return std::nullopt;
  }
  std::size_t i = 4;
  const auto number = coded_number(b, i);
  if (!number) return std::nullopt;
  const auto block_size = block_size_of(block_code, b, i);
  if (!block_size) return std::nullopt;
  const auto rate = sample_rate_of(rate_code, stream_sample_rate, b, i);
  // The CRC-8 covers every header byte before it, and that CRC byte is counted in header_length.
  if (!rate || i >= b.size() || crc8(b.first(i)) != b[i]) return std::nullopt;

  FlacFrameHeader h;
  h.number = *number;
  h.header_length = i + 1;
  h.block_size = *block_size;
  h.sample_rate = *rate;
  // Size code 0 takes the width from STREAMINFO; codes 3 and the unlisted entries map to 0 here.
  h.bits_per_sample = size_code == 0 ? stream_bits_per_sample : kSampleBits[size_code];
  h.channel_assignment = static_cast<std::uint8_t>(assignment);
  h.variable_blocking = (b[1] & 1) != 0;
  return h;
}

void flac_undo_stereo(std::vector<std::int64_t>& mid, std::vector<std::int64_t>& side,
                      std::size_t from, std::size_t to) {
  // The range is clamped to both vectors' sizes, so a to past either one stops early.
  to = std::min({to, mid.size(), side.size()});
  for (std::size_t i = from; i < to; ++i) {
    const std::int64_t s = side[i];
    // Mid was stored without its lowest bit, and the side's parity restores it. For example, mid 5
    // and side 3 give c = 11, left (11 + 3) >> 1 = 7, right (11 - 3) >> 1 = 4.
    const std::int64_t c = (mid[i] << 1) | (s & 1);
    mid[i] = wrap_add(c, s) >> 1;
    side[i] = wrap_sub(c, s) >> 1;
  }
}

Result<FlacWalkEnd> flac_walk(WindowReader& window, std::uint64_t first_frame,
                              const FlacStreamInfo& info, Md5* md5) {
  const std::uint64_t limit =
      std::min(window.source().size(), saturating_add(first_frame, kMaxStream));
  // Zero total samples means the count is unknown, so the walk cannot tell an early end from a
  // complete one.
  const bool total_known = info.total_samples != 0;
  HeldBytes held(window, limit);
  WalkState w{first_frame, 0, 0};
  std::uint64_t want = kFirstWant;
  std::optional<StreamShape> shape;
  Channels channels;
  Bytes pcm;

  for (;;) {
    auto got = held.from(w.pos, want);
    if (!got) return got.error();
    const ByteView avail = got.value();
    // No bytes left. That is a fault only when a known sample count was not reached.
    if (avail.empty()) return w.end(total_known);

    const auto header = parse_flac_frame_header(avail, info.sample_rate, info.bits_per_sample);
    FrameDecode frame;
    if (header) {
      frame = decode_frame(avail, *header, md5 != nullptr ? &channels : nullptr);
    } else if (avail.size() <= 15) {
      frame.status = Decoded::Short;
    }
    if (frame.status == Decoded::Short) {
      // Grow only when a full `want` came back. A shorter view means the source or limit was
      // reached, and no more bytes can help.
      if (avail.size() == want && want <= kMaxFrameWant) {
        want *= 4;
        continue;
      }
      frame.status = Decoded::Invalid;
    }
    if (frame.status == Decoded::Invalid) {
      // With no count of samples to reach, a frame header that still parses tells a damaged
      // frame from the end of the stream.
      const bool damaged =
          total_known || parse_flac_frame_header(avail, info.sample_rate, info.bits_per_sample);
      return w.end(damaged);
    }

    const FlacFrameHeader& h = *header;
    const StreamShape this_shape{h.variable_blocking, h.sample_rate,
                                 channel_count(h.channel_assignment), h.bits_per_sample};
    // The first accepted frame fixes the shape, and any frame with a different shape ends the
    // stream.
    if (!shape) shape = this_shape;
    if (*shape != this_shape) return w.end(total_known);
    // Variable blocking numbers frames by their first sample, fixed blocking by frame index.
    if (h.number != (h.variable_blocking ? w.samples : w.frames)) return w.end(total_known);
    if (md5 != nullptr) digest_frame(channels, h, pcm, *md5);

    w.samples += h.block_size;
    w.frames += 1;
    w.pos += frame.length;
    // Reset after each frame, so one large frame does not make every later read large.
    want = kFirstWant;
    if (total_known && w.samples >= info.total_samples) {
      // Landing past the declared count, not exactly on it, counts as a fault.
      return w.end(w.samples != info.total_samples);
    }
  }
}

CarveHit carve_flac(WindowReader& window, const CarveAt& at) {
  auto info = flac_metadata_end(window, at.start);
  if (!info) return info.error();
  if (!info.value()) return no_hit();
  auto walk = flac_walk(window, info.value()->first_frame, *info.value(), nullptr);
  if (!walk) return walk.error();
  // Metadata with no decodable frame is not counted as a hit.
  if (walk.value().frames == 0) return no_hit();
  return carved(walk.value().end - at.start, "flac");
}

std::optional<Condition> check_flac(ByteView bytes) {
  const std::uint64_t at = flac_start(bytes);
  // Checked here because flac_metadata_end skips the magic without reading it.
  if (at + 4 > bytes.size() || !bytes_at(bytes, at, "fLaC", 4)) return std::nullopt;
  MemoryWindow memory(bytes);
  WindowReader& window = memory.window();
  auto info = flac_metadata_end(window, at);
  // A read error and unusable metadata are both reported as damage.
  if (!info || !info.value()) return Condition::Damaged;
  const FlacStreamInfo& stream = *info.value();
  Md5 md5;
  auto walk = flac_walk(window, stream.first_frame, stream, &md5);
  if (!walk) return Condition::Damaged;
  const FlacWalkEnd& run = walk.value();
  if (!ends_right(bytes, run.end) || run.frames == 0 || run.fault) return Condition::Damaged;
  // An encoder that never saw all the samples leaves the digest zero and the count 0.
  const bool has_digest =
      std::any_of(stream.md5.begin(), stream.md5.end(), [](std::uint8_t b) { return b != 0; });
  // The digest is compared only when the stored one has a nonzero byte.
  if (has_digest && md5_finish(md5) != stream.md5) return Condition::Damaged;
  if (stream.total_samples != 0 && stream.total_samples != run.samples) return Condition::Damaged;
  return Condition::Intact;
}

}  // namespace tsn
