// The FLAC stream walk: metadata blocks, frame headers, the frame walk's end rules, the samples
// rebuilt for the stream's digest, and real streams from FLAC's own encoder.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "engine/internal/carve.h"
#include "engine/internal/media.h"
#include "engine/tests/carve_fixtures.h"
#include "engine/tests/checksums.h"
#include "engine/tests/media_cases.h"

namespace tsn {
namespace {

using namespace carve_test;
namespace fs = std::filesystem;

// --- A small FLAC writer, written from the format rather than from the walk.

class BitWriter {
 public:
  // Wider than 64 bits: zeros in front of the value.
  void put(std::uint64_t value, unsigned bits) {
    // Writes the low `bits` of value, most significant bit first. Positions at 64 and above write
    // zero, since shifting a 64-bit value that far is undefined. Example: put(5, 3) writes 1, 0,
    // 1.
    for (unsigned i = bits; i-- > 0;) bit(i < 64 ? (value >> i) & 1 : 0);
  }
  // The cast keeps the two's-complement pattern, and put keeps only its low bits. So
  // put_signed(-1, 4) writes 1111, and a reader must sign-extend from that width.
  void put_signed(std::int64_t value, unsigned bits) {
    put(static_cast<std::uint64_t>(value), bits);
  }
  // n zero bits, then a one.
  void unary(std::uint64_t n) {
    // Writes zero bits one at a time until the current byte is full, then whole zero bytes in one
    // resize, then the rest bit by bit, then the closing one. Example: with 3 bits used and n =
    // 20, five bits fill the byte, one zero byte adds eight, seven more follow, then the 1. This
    // keeps long_frame's quotients of 2^20 cheap.
    while (n > 0 && used_ != 0) {
      bit(0);
      --n;
    }
    out_.resize(out_.size() + n / 8, 0);
    for (n %= 8; n > 0; --n) bit(0);
    bit(1);
  }
  // Pads the last partial byte with zero bits and returns a copy. frame_of calls it once, after
  // every subframe is written.
  Bytes bytes() {
    while (used_ != 0) bit(0);
    return out_;
  }

 private:
  // used_ counts the bits already filled in the last byte. At zero a fresh zero byte is pushed,
  // and b (0 or 1) lands at bit 7 - used_, so each byte fills from its top bit.
  void bit(std::uint64_t b) {
    if (used_ == 0) out_.push_back(0);
    out_.back() |= static_cast<std::uint8_t>(b << (7 - used_));
    used_ = (used_ + 1) % 8;
  }
  Bytes out_;
  unsigned used_ = 0;
};

// The CRC-8 covers every header byte before it, from the FF sync on. The parser refuses a header
// whose last byte differs, as the "CRC-8 off by one" case shows.
Bytes with_crc8(Bytes header) {
  header.push_back(flac_crc8(header));
  return header;
}

// The frame and sample numbers' UTF-8-like form.
Bytes coded(std::uint64_t v) {
  // Values below 0x80 take a single byte. Larger ones take a leading byte and `follow`
  // continuation bytes of six bits each.
  if (v < 0x80) return {static_cast<std::uint8_t>(v)};
  unsigned follow = 1;
  // k continuation bytes carry 5k + 6 bits; 0xFE leads six of them.
  while (follow < 6 && v >= (std::uint64_t{1} << (5 * follow + 6))) ++follow;
  // Continuation bytes are filled from the last one back, each as 10xxxxxx with the next six low
  // bits. What remains of v after the shifts goes into the leading byte.
  Bytes out(follow + 1);
  for (unsigned k = follow; k > 0; --k) {
    out[k] = static_cast<std::uint8_t>(0x80 | (v & 0x3F));
    v >>= 6;
  }
  // 0xFF00 >> (follow + 1) leaves follow + 1 ones and then a zero in its low byte. Example: v =
  // 0x80 gives follow 1, continuation 0x80, v left at 2, and lead 0xC0 | 2 = 0xC2, so C2 80, as in
  // the header table. With six continuations the lead is 0xFE alone.
  out[0] = follow == 6 ? 0xFE : static_cast<std::uint8_t>((0xFF00 >> (follow + 1)) | v);
  return out;
}

// The header's fields as codes, not values. By the header table, block code 1 is 192 samples, rate
// code 9 is 44100 Hz, size code 4 is 16 bits and assignment 0 is one channel. number is the frame
// number, or, with variable set, the number of the block's first sample.
struct Head {
  std::uint64_t number = 0;
  bool variable = false;
  unsigned block_code = 1;
  unsigned rate_code = 9;
  unsigned assignment = 0;
  unsigned size_code = 4;
  // Bytes placed after the coded number, for block codes 6 and 7 and rate codes 12 to 14,
  // block-size bytes before rate bytes. The caller supplies them already encoded.
  Bytes extra{};
};

Bytes header_of(const Head& h) {
  // FF, then F8 plus the blocking bit, then block code over rate code, then assignment over size
  // code, with the lowest bit reserved at zero. The defaults give FF F8 19 08.
  Bytes b = {0xFF, static_cast<std::uint8_t>(0xF8 | (h.variable ? 1 : 0)),
             static_cast<std::uint8_t>(h.block_code << 4 | h.rate_code),
             static_cast<std::uint8_t>(h.assignment << 4 | h.size_code << 1)};
  append(b, coded(h.number));
  append(b, h.extra);
  return with_crc8(b);
}

// How one channel is coded. Residuals use one Rice parameter for every partition, or the
// escape with raw values of raw_bits.
struct Coding {
  enum Type { Constant, Verbatim, Fixed, Lpc } type = Verbatim;
  // Fixed predictor order, 0 to 4. For Lpc the order is coefs.size() instead.
  unsigned order = 0;
  std::vector<std::int64_t> coefs{};
  // Bits per LPC coefficient and the right shift applied to their weighted sum. Both are written
  // only for Lpc subframes.
  unsigned precision = 0;
  unsigned shift = 0;
  // Method 0 writes 4-bit Rice parameters and method 1 writes 5-bit ones. The block splits into
  // 2^partition_order partitions, each with its own parameter field.
  unsigned method = 0;
  unsigned partition_order = 0;
  unsigned param = 0;
  bool escape = false;
  unsigned raw_bits = 0;
  // Low zero bits shared by every sample. The subframe records them and stores each sample shifted
  // right by that many.
  unsigned wasted = 0;
};

// Must match the decoder's prediction exactly, or the rebuilt samples and the digest differ. LPC
// sums coefs[j] times the sample j + 1 back, then shifts the sum right.
std::int64_t predicted(const Coding& c, std::span<const std::int64_t> s, std::size_t i) {
  if (c.type == Coding::Lpc) {
    std::int64_t sum = 0;
    for (std::size_t j = 0; j < c.coefs.size(); ++j) sum += c.coefs[j] * s[i - 1 - j];
    return sum >> c.shift;
  }
  // Fixed predictors extrapolate through the last `order` samples. Example: at order 2, with 10
  // the latest sample and 7 the one before, 2 * 10 - 7 = 13. Order 0 predicts 0, so the residual
  // is the sample itself.
  switch (c.order) {
    case 1:
      return s[i - 1];
    case 2:
      return 2 * s[i - 1] - s[i - 2];
    case 3:
      return 3 * s[i - 1] - 3 * s[i - 2] + s[i - 3];
    case 4:
      return 4 * s[i - 1] - 6 * s[i - 2] + 4 * s[i - 3] - s[i - 4];
    default:
      return 0;
  }
}

void put_residual(BitWriter& w, const Coding& c, std::span<const std::int64_t> s) {
  // The warm-up length. Those first samples are stored verbatim, so residuals start after them.
  const std::size_t order = c.type == Coding::Lpc ? c.coefs.size() : c.order;
  const unsigned param_bits = c.method == 0 ? 4 : 5;
  w.put(c.method, 2);
  w.put(c.partition_order, 4);
  // Samples per partition, so the block should divide by the partition count. Example: 64 samples
  // at partition order 3 give 8 partitions of 8.
  const std::size_t part = s.size() >> c.partition_order;
  for (std::size_t k = 0; k < (std::size_t{1} << c.partition_order); ++k) {
    // Only the first partition loses the warm-up, so it holds part - order residuals. The walk
    // refuses partitions shorter than the order, as the lpc32 case shows.
    const std::size_t from = k == 0 ? order : k * part;
    const std::size_t to = (k + 1) * part;
    if (c.escape) {
      // The all-ones parameter (15 in 4 bits, 31 in 5) marks an escaped partition. The 5-bit raw
      // width follows it.
      w.put((1u << param_bits) - 1, param_bits);
      w.put(c.raw_bits, 5);
    } else {
      w.put(c.param, param_bits);
    }
    for (std::size_t i = from; i < to; ++i) {
      const std::int64_t r = s[i] - predicted(c, s, i);
      if (c.escape) {
        w.put_signed(r, c.raw_bits);
        continue;
      }
      // Zigzag folds signed residuals onto unsigned ones: 0, -1, 1, -2 become 0, 1, 2, 3. Example
      // with parameter 8 and r = -300: zig is 599, the quotient 2 goes in unary, and the remainder
      // 87 in eight bits.
      const std::uint64_t zig =
          r >= 0 ? 2 * static_cast<std::uint64_t>(r) : 2 * static_cast<std::uint64_t>(-r) - 1;
      w.unary(zig >> c.param);
      w.put(zig & ((std::uint64_t{1} << c.param) - 1), c.param);
    }
  }
}

// s is taken by value, so the wasted-bits shift leaves the caller's samples alone. width is this
// channel's sample width, one more for a side channel.
void put_subframe(BitWriter& w, const Coding& c, std::vector<std::int64_t> s, unsigned width) {
  // Type codes: 0 constant, 1 verbatim, 8 plus order for fixed, and 31 plus the coefficient count
  // for LPC. So 1 to 32 coefficients give types 32 to 63.
  unsigned type = 1;
  if (c.type == Coding::Constant) type = 0;
  if (c.type == Coding::Fixed) type = 8 + c.order;
  if (c.type == Coding::Lpc) type = 31 + static_cast<unsigned>(c.coefs.size());
  w.put(0, 1);
  w.put(type, 6);
  w.put(c.wasted > 0 ? 1 : 0, 1);
  // k wasted bits are written as k - 1 in unary. Example: wasted 2 on samples four times a 16-bit
  // wave writes 0 then 1, shifts every sample right by 2 and narrows the width to 14.
  if (c.wasted > 0) {
    w.unary(c.wasted - 1);
    width -= c.wasted;
    for (auto& v : s) v >>= c.wasted;
  }
  if (c.type == Coding::Constant) {
    w.put_signed(s[0], width);
    return;
  }
  // Warm-up count. Verbatim writes every sample and stops, LPC writes one per coefficient, and
  // fixed writes `order`, each at the narrowed width.
  const std::size_t warm = c.type == Coding::Verbatim ? s.size()
                           : c.type == Coding::Lpc    ? c.coefs.size()
                                                      : c.order;
  for (std::size_t i = 0; i < warm; ++i) w.put_signed(s[i], width);
  if (c.type == Coding::Verbatim) return;
  if (c.type == Coding::Lpc) {
    // Precision - 1 goes in four bits, then the shift in five, then each coefficient signed in
    // precision bits. The shift is read back as signed, so a set top bit is refused.
    w.put(c.precision - 1, 4);
    w.put(c.shift, 5);
    for (const std::int64_t k : c.coefs) w.put_signed(k, c.precision);
  }
  put_residual(w, c, s);
}

// The CRC-16 covers the frame from its sync byte through the padded subframes. It is appended
// big-endian.
Bytes with_crc16(Bytes frame) {
  append(frame, be16(flac_crc16(frame)));
  return frame;
}

// A frame whose channels hold these samples as coded (side channels already formed).
Bytes frame_of(const Head& h, unsigned bits, const std::vector<std::vector<std::int64_t>>& ch,
               const std::vector<Coding>& codings) {
  // All subframes go through one writer back to back, with no byte alignment between channels. The
  // frame is padded to a byte only once, in w.bytes().
  BitWriter w;
  for (std::size_t c = 0; c < ch.size(); ++c) {
    // A side channel needs one extra bit, since the difference of two n-bit samples can need n +
    // 1. It is channel 1 for assignments 8 (left/side) and 10 (mid/side), and channel 0 for 9
    // (right/side).
    const bool side = (h.assignment == 8 || h.assignment == 10) ? c == 1
                      : h.assignment == 9                       ? c == 0
                                                                : false;
    put_subframe(w, codings[c], ch[c], bits + (side ? 1 : 0));
  }
  Bytes frame = header_of(h);
  append(frame, w.bytes());
  return with_crc16(frame);
}

// Sample bits for each size code, as in the header table: 1 is 8, 2 is 12, 4 is 16, 5 is 20, 6 is
// 24, 7 is 32. Code 0 gives 16, matching Info's default bits.
unsigned bits_of(unsigned size_code) {
  static constexpr unsigned kBits[8] = {16, 8, 12, 0, 16, 20, 24, 32};
  return kBits[size_code];
}

// A mono frame of 192 samples, all the same value; 16 bits unless the header says otherwise.
Bytes constant_frame(Head h, std::int64_t value = 7) {
  // Block code 1 pins the frame at 192 samples, the per-frame count the walk cases expect. A
  // constant subframe stores a single value, so these frames are only a few bytes long.
  h.block_code = 1;
  return frame_of(h, bits_of(h.size_code), {std::vector<std::int64_t>(192, value)},
                  {{Coding::Constant}});
}

// The defaults are a mono, 16-bit, 44100 Hz stream of 192-sample blocks with an all-zero digest.
// Its total of 0 is what the walk cases call unknown.
struct Info {
  std::uint16_t min_block = 192;
  std::uint16_t max_block = 192;
  std::uint32_t rate = 44100;
  unsigned channels = 1;
  unsigned bits = 16;
  std::uint64_t total = 0;
  std::array<std::uint8_t, 16> md5{};
};

// Fields in STREAMINFO order: two block sizes, minimum and maximum frame sizes left at zero, rate
// in 20 bits, channels - 1, bits - 1, then the 36-bit total. That is 144 bits or 18 bytes, 34 with
// the digest. After 'fLaC' and a 4-byte block header, the first frame sits at 42.
Bytes streaminfo(const Info& i) {
  BitWriter w;
  w.put(i.min_block, 16);
  w.put(i.max_block, 16);
  w.put(0, 24);
  w.put(0, 24);
  w.put(i.rate, 20);
  w.put(i.channels - 1, 3);
  w.put(i.bits - 1, 5);
  w.put(i.total, 36);
  Bytes b = w.bytes();
  append(b, i.md5);
  return b;
}

Bytes block(unsigned type, bool last, const Bytes& body) {
  // A block header: type in the low seven bits, 0x80 on the last block, then the body's length as
  // 24 bits big-endian.
  Bytes b = {static_cast<std::uint8_t>(type | (last ? 0x80 : 0)),
             static_cast<std::uint8_t>(body.size() >> 16),
             static_cast<std::uint8_t>(body.size() >> 8), static_cast<std::uint8_t>(body.size())};
  append(b, body);
  return b;
}

// STREAMINFO is the only metadata block and is marked last, so frames begin at offset 42.
Bytes stream(const Info& info, const std::vector<Bytes>& frames) {
  Bytes b = hex("'fLaC'");
  append(b, block(0, true, streaminfo(info)));
  for (const Bytes& f : frames) append(b, f);
  return b;
}

// Fixed-blocking frames numbered 0 to n - 1. Numbers below 0x80 code in one byte, so for such n
// every frame has the same size.
std::vector<Bytes> constant_frames(std::uint64_t n) {
  std::vector<Bytes> frames;
  for (std::uint64_t i = 0; i < n; ++i) frames.push_back(constant_frame({.number = i}));
  return frames;
}

Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) append(out, p);
  return out;
}

// Each case runs at the reader's own capacity and at two small ones, so fields crossing a window's
// edge are read too.
constexpr std::uint64_t kWindows[] = {WindowReader::kCapacity, 7, 64};

// --- Metadata blocks.

TEST(FlacMetadata, Table) {
  const Bytes info = streaminfo({});
  const Bytes head = hex("'fLaC'");
  const Bytes padding = block(1, true, Bytes(10, 0));
  const Bytes whole = concat({head, block(0, true, info)});
  struct Case {
    const char* name;
    Bytes file;
    std::optional<std::uint64_t> first_frame;
  };
  Info low_bits;
  low_bits.bits = 3;
  Info four_bits;
  four_bits.bits = 4;
  Info crossed;
  crossed.min_block = 4096;
  crossed.max_block = 1024;
  Info small;
  small.min_block = 15;
  small.max_block = 15;
  Info no_rate;
  no_rate.rate = 0;
  // A STREAMINFO body one byte short, whose block header rightly says 33. The short length itself
  // must be refused.
  Bytes short_info = head;
  append(short_info, block(0, true, Bytes(info.begin(), info.end() - 1)));
  // first_frame counts from the stream's start, and nullopt means no stream is found. "then
  // padding" adds a 4-byte header and a 10-byte body. The every-type case adds six block headers
  // and bodies of 4 and 8.
  const Case cases[] = {
      {"STREAMINFO alone", concat({head, block(0, true, info)}), 42},
      {"then padding", concat({head, block(0, false, info), padding}), 42 + 14},
      {"every other block type",
       concat({head, block(0, false, info), block(1, false, {}), block(2, false, Bytes(4, 0)),
               block(3, false, {}), block(4, false, Bytes(8, 1)), block(5, false, {}),
               block(6, true, {})}),
       42 + 6 * 4 + 4 + 8},
      {"bits per sample 4", concat({head, block(0, true, streaminfo(four_bits))}), 42},
      {"bits per sample 3", concat({head, block(0, true, streaminfo(low_bits))}), std::nullopt},
      {"minimum block above maximum", concat({head, block(0, true, streaminfo(crossed))}),
       std::nullopt},
      {"maximum block 15", concat({head, block(0, true, streaminfo(small))}), std::nullopt},
      {"sample rate 0", concat({head, block(0, true, streaminfo(no_rate))}), std::nullopt},
      {"STREAMINFO of 33 bytes", short_info, std::nullopt},
      {"first block not STREAMINFO", concat({head, block(1, false, info)}), std::nullopt},
      {"second STREAMINFO", concat({head, block(0, false, info), block(0, true, info)}),
       std::nullopt},
      {"block type 7", concat({head, block(0, false, info), block(7, true, {})}), std::nullopt},
      {"block type 127", concat({head, block(0, false, info), block(127, true, {})}), std::nullopt},
      {"no last block", concat({head, block(0, false, info), block(1, false, {})}), std::nullopt},
      {"block longer than the source",
       concat({head, block(0, false, info), hex("81 00 00 0B"), Bytes(10, 0)}), std::nullopt},
      {"cut inside STREAMINFO", Bytes(whole.begin(), whole.begin() + 28), std::nullopt},
  };
  for (const Case& c : cases) {
    for (const std::uint64_t capacity : kWindows) {
      // The 100 bytes of 0xAA in front check that the parser starts at the given offset and
      // reports first_frame as an absolute offset.
      const Bytes image = concat({Bytes(100, 0xAA), c.file});
      VecSource source(image);
      WindowReader window(source, capacity);
      auto got = flac_metadata_end(window, 100);
      // A refused stream is still ok(). The parser answers "not FLAC here" with an empty optional,
      // not with an I/O error.
      ASSERT_TRUE(got.ok()) << c.name;
      ASSERT_EQ(got.value().has_value(), c.first_frame.has_value()) << c.name;
      if (c.first_frame) {
        EXPECT_EQ(got.value()->first_frame, 100 + *c.first_frame) << c.name;
      }
    }
  }
}

TEST(FlacMetadata, StreamFacts) {
  Info i;
  // Values at the edge of each field: 655350 fits the 20-bit rate, and 0xFEDCBA987 uses all 36
  // bits of the total.
  i.rate = 655350;
  i.bits = 24;
  i.channels = 8;
  i.total = 0xFEDCBA987;
  for (std::size_t k = 0; k < i.md5.size(); ++k) i.md5[k] = static_cast<std::uint8_t>(k * 17);
  const Bytes file = stream(i, {});
  VecSource source(file);
  WindowReader window(source);
  auto got = flac_metadata_end(window, 0);
  ASSERT_TRUE(got.ok() && got.value());
  EXPECT_EQ(got.value()->sample_rate, 655350u);
  EXPECT_EQ(got.value()->bits_per_sample, 24u);
  EXPECT_EQ(got.value()->total_samples, 0xFEDCBA987u);
  EXPECT_EQ(got.value()->md5, i.md5);
  EXPECT_EQ(got.value()->first_frame, 42u);
}

TEST(FlacMetadata, AtMost4095BlocksAfterStreamInfo) {
  // `more` counts the blocks after STREAMINFO: more - 1 padding blocks, then the last one. 4095 is
  // accepted and 4096 refused.
  for (const int more : {4095, 4096}) {
    Bytes file = hex("'fLaC'");
    append(file, block(0, false, streaminfo({})));
    for (int i = 1; i < more; ++i) append(file, block(1, false, {}));
    append(file, block(1, true, {}));
    VecSource source(file);
    WindowReader window(source);
    auto got = flac_metadata_end(window, 0);
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(got.value().has_value(), more == 4095) << more;
  }
}

// --- Frame headers.

TEST(FlacFrameHeader, Table) {
  struct Case {
    const char* name;
    Bytes bytes;
    std::optional<FlacFrameHeader> want;
  };
  // Stream rate 12345 and 20 bits, for the codes that defer to the stream.
  auto h = [](std::uint64_t number, std::uint64_t length, std::uint32_t block, std::uint32_t rate,
              std::uint32_t bits, std::uint8_t assignment = 0, bool variable = false) {
    return std::optional<FlacFrameHeader>{
        FlacFrameHeader{number, length, block, rate, bits, assignment, variable}};
  };
  const std::optional<FlacFrameHeader> invalid;
  // Block code 6 with byte 0F gives 0x0F + 1 = 16 samples, and code 7 with FF FF gives 65536. Rate
  // code 12 with 0B is 11 kHz, 13 with 2B 11 is 11025 Hz, and 14 with FF FF is 65535 tens of Hz.
  const Case cases[] = {
      {"block code 1", with_crc8(hex("FF F8 19 08 00")), h(0, 6, 192, 44100, 16)},
      {"block code 2", with_crc8(hex("FF F8 29 08 00")), h(0, 6, 576, 44100, 16)},
      {"block code 5", with_crc8(hex("FF F8 59 08 00")), h(0, 6, 4608, 44100, 16)},
      {"block code 6 with a byte", with_crc8(hex("FF F8 69 08 00 0F")), h(0, 7, 16, 44100, 16)},
      {"block code 7 with two bytes", with_crc8(hex("FF F8 79 08 00 FF FF")),
       h(0, 8, 65536, 44100, 16)},
      {"block code 8", with_crc8(hex("FF F8 89 08 00")), h(0, 6, 256, 44100, 16)},
      {"block code 15", with_crc8(hex("FF F8 F9 08 00")), h(0, 6, 32768, 44100, 16)},
      {"rate of the stream", with_crc8(hex("FF F8 10 08 00")), h(0, 6, 192, 12345, 16)},
      {"rate code 1", with_crc8(hex("FF F8 11 08 00")), h(0, 6, 192, 88200, 16)},
      {"rate code 11", with_crc8(hex("FF F8 1B 08 00")), h(0, 6, 192, 96000, 16)},
      {"rate in kHz", with_crc8(hex("FF F8 1C 08 00 0B")), h(0, 7, 192, 11000, 16)},
      {"rate in Hz", with_crc8(hex("FF F8 1D 08 00 2B 11")), h(0, 8, 192, 11025, 16)},
      {"rate in tens of Hz", with_crc8(hex("FF F8 1E 08 00 FF FF")), h(0, 8, 192, 655350, 16)},
      {"block and rate bytes in that order", with_crc8(hex("FF F8 7D 08 00 01 00 AC 44")),
       h(0, 10, 257, 44100, 16)},
      {"bits of the stream", with_crc8(hex("FF F8 19 00 00")), h(0, 6, 192, 44100, 20)},
      {"8 bits", with_crc8(hex("FF F8 19 02 00")), h(0, 6, 192, 44100, 8)},
      {"12 bits", with_crc8(hex("FF F8 19 04 00")), h(0, 6, 192, 44100, 12)},
      {"24 bits", with_crc8(hex("FF F8 19 0C 00")), h(0, 6, 192, 44100, 24)},
      {"32 bits", with_crc8(hex("FF F8 19 0E 00")), h(0, 6, 192, 44100, 32)},
      {"8 channels", with_crc8(hex("FF F8 19 78 00")), h(0, 6, 192, 44100, 16, 7)},
      {"mid/side", with_crc8(hex("FF F8 19 A8 00")), h(0, 6, 192, 44100, 16, 10)},
      {"variable blocking", with_crc8(hex("FF F9 19 08 00")), h(0, 6, 192, 44100, 16, 0, true)},
      {"number in 1 byte", with_crc8(hex("FF F8 19 08 7F")), h(0x7F, 6, 192, 44100, 16)},
      {"number in 2 bytes", with_crc8(hex("FF F8 19 08 C2 80")), h(0x80, 7, 192, 44100, 16)},
      {"number in 2 bytes, largest", with_crc8(hex("FF F8 19 08 DF BF")),
       h(0x7FF, 7, 192, 44100, 16)},
      {"number in 3 bytes", with_crc8(hex("FF F8 19 08 E0 A0 80")), h(0x800, 8, 192, 44100, 16)},
      {"number in 4 bytes", with_crc8(hex("FF F8 19 08 F7 BF BF BF")),
       h(0x1FFFFF, 9, 192, 44100, 16)},
      {"number in 5 bytes", with_crc8(hex("FF F8 19 08 FB BF BF BF BF")),
       h(0x3FFFFFF, 10, 192, 44100, 16)},
      {"number in 6 bytes", with_crc8(hex("FF F8 19 08 FD BF BF BF BF BF")),
       h(0x7FFFFFFF, 11, 192, 44100, 16)},
      {"number in 7 bytes", with_crc8(hex("FF F9 19 08 FE BF BF BF BF BF BF")),
       h(0xFFFFFFFFF, 12, 192, 44100, 16, 0, true)},
      {"number starting with a continuation byte", with_crc8(hex("FF F8 19 08 80")), invalid},
      {"number starting with FF", with_crc8(hex("FF F8 19 08 FF BF BF BF BF BF BF")), invalid},
      {"number with a bad continuation byte", with_crc8(hex("FF F8 19 08 E0 A0 40")), invalid},
      {"number cut short", hex("FF F8 19 08 E0 A0"), invalid},
      {"CRC-8 off by one",
       [] {
         Bytes b = with_crc8(hex("FF F8 19 08 00"));
         b.back() ^= 1;
         return b;
       }(),
       invalid},
      {"CRC-8 missing", hex("FF F8 19 08 C2 80"), invalid},
      {"block-size byte missing", hex("FF F8 69 08 C2 80"), invalid},
      {"five bytes", hex("FF F8 19 08 00"), invalid},
      {"sync FF F0", with_crc8(hex("FF F0 19 08 00")), invalid},
      {"sync FF FA", with_crc8(hex("FF FA 19 08 00")), invalid},
      {"block code 0", with_crc8(hex("FF F8 09 08 00")), invalid},
      {"rate code 15", with_crc8(hex("FF F8 1F 08 00")), invalid},
      {"channel assignment 11", with_crc8(hex("FF F8 19 B8 00")), invalid},
      {"sample-size code 3", with_crc8(hex("FF F8 19 06 00")), invalid},
      {"reserved bit set", with_crc8(hex("FF F8 19 09 00")), invalid},
  };
  for (const Case& c : cases) {
    // No frame code yields rate 12345 or 20 bits, so the "of the stream" cases can only pass by
    // deferring to these.
    const auto got = parse_flac_frame_header(c.bytes, 12345, 20);
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.name;
    if (!got) continue;
    EXPECT_EQ(got->number, c.want->number) << c.name;
    EXPECT_EQ(got->header_length, c.want->header_length) << c.name;
    EXPECT_EQ(got->block_size, c.want->block_size) << c.name;
    EXPECT_EQ(got->sample_rate, c.want->sample_rate) << c.name;
    EXPECT_EQ(got->bits_per_sample, c.want->bits_per_sample) << c.name;
    EXPECT_EQ(got->channel_assignment, c.want->channel_assignment) << c.name;
    EXPECT_EQ(got->variable_blocking, c.want->variable_blocking) << c.name;
    // Bytes after the header change nothing.
    Bytes longer = c.bytes;
    append(longer, hex("FF FF FF"));
    EXPECT_EQ(parse_flac_frame_header(longer, 12345, 20)->header_length, c.want->header_length)
        << c.name;
  }
}

// --- The walk's end rules.

struct WalkCase {
  const char* name;
  Bytes file;
  // Where the walk must end, counted from the start of the file, and what it accepted.
  std::uint64_t end;
  std::uint64_t frames;
  bool fault;
};

// Parses the metadata from start, then walks the frames from first_frame. A missing stream becomes
// errno 22, so run_walk_cases fails on ok(). A null md5 parses frames without rebuilding samples.
Result<FlacWalkEnd> walk_file(WindowReader& window, std::uint64_t start, Md5* md5 = nullptr) {
  auto info = flac_metadata_end(window, start);
  if (!info) return info.error();
  if (!info.value()) return IoError::from_errno(22);
  return flac_walk(window, info.value()->first_frame, *info.value(), md5);
}

void run_walk_cases(std::span<const WalkCase> cases) {
  for (const WalkCase& c : cases) {
    for (const std::uint64_t capacity : kWindows) {
      // The noise in front checks that the walk uses the absolute offsets the metadata reports.
      const Bytes image = concat({noise(300, 5), c.file});
      VecSource source(image);
      WindowReader window(source, capacity);
      auto got = walk_file(window, 300);
      ASSERT_TRUE(got.ok()) << c.name;
      EXPECT_EQ(got.value().end, 300 + c.end) << c.name << " window " << capacity;
      EXPECT_EQ(got.value().frames, c.frames) << c.name << " window " << capacity;
      // Every frame in these cases holds 192 samples, so the sample count follows from the frame
      // count.
      EXPECT_EQ(got.value().samples, c.frames * 192) << c.name << " window " << capacity;
      EXPECT_EQ(got.value().fault, c.fault) << c.name << " window " << capacity;
    }
  }
}

TEST(FlacWalk, EndRules) {
  const std::vector<Bytes> ten = constant_frames(10);
  const std::uint64_t frame = ten[0].size();
  const std::uint64_t after_ten = 42 + 10 * frame;
  Info known;
  known.total = 10 * 192;
  Info fewer;
  // One sample fewer than ten frames hold, so the walk passes the total.
  fewer.total = 10 * 192 - 1;
  Info unknown;
  Bytes bad_crc = constant_frame({.number = 10});
  // Flips the low bit of the CRC-16's last byte, so only the checksum is wrong.
  bad_crc.back() ^= 0x01;
  const Bytes repeated = constant_frame({.number = 9});
  std::vector<Bytes> four = constant_frames(4);
  four.push_back(constant_frame({.number = 5}));
  auto with = [&](const Info& info, std::vector<Bytes> frames, std::initializer_list<Bytes> more) {
    for (const Bytes& m : more) frames.push_back(m);
    return stream(info, frames);
  };
  // No FF sync at the start, so this never parses as a frame header.
  const Bytes not_a_frame = hex("00 11 22 33 44 55 66 77 88 99 AA BB CC DD EE FF 00 11");
  const Bytes cut = Bytes(ten[0].begin(), ten[0].end() - 1);
  const Bytes eleventh = constant_frame({.number = 10});
  const Bytes cut_eleventh = Bytes(eleventh.begin(), eleventh.end() - 1);
  std::vector<Bytes> with_header_cut = constant_frames(9);
  // Nine whole frames, then only the first three bytes of a header.
  with_header_cut.push_back(hex("FF F8 19"));

  // With a known total, stopping short of it or passing it is a fault. With an unknown total, the
  // walk ends quietly at anything that is not the next frame, unless a header parsed and its body
  // failed. A header cut short ends the walk quietly. Rate code 0, deferring to the same 44100 Hz,
  // continues the walk.
  const WalkCase cases[] = {
      {"total reached, another frame follows", with(known, ten, {constant_frame({.number = 10})}),
       after_ten, 10, false},
      {"total reached at the end of the source", stream(known, ten), after_ten, 10, false},
      {"total passed", stream(fewer, ten), after_ten, 10, true},
      {"total unknown, no frame follows", with(unknown, ten, {not_a_frame}), after_ten, 10, false},
      {"total unknown, the source ends", stream(unknown, ten), after_ten, 10, false},
      {"total unknown, a frame fails its CRC-16", with(unknown, ten, {bad_crc}), after_ten, 10,
       true},
      {"total known, a frame fails its CRC-16", with(Info{.total = 11 * 192}, ten, {bad_crc}),
       after_ten, 10, true},
      {"total known, the source ends first", stream(Info{.total = 11 * 192}, ten), after_ten, 10,
       true},
      {"total known, the last frame cut short", with(Info{.total = 11 * 192}, ten, {cut_eleventh}),
       after_ten, 10, true},
      {"total unknown, the last frame cut short", with(unknown, ten, {cut_eleventh}), after_ten, 10,
       true},
      {"total unknown, the last header cut short", stream(unknown, with_header_cut), 42 + 9 * frame,
       9, false},
      {"a frame number skipped", stream(unknown, four), 42 + 4 * frame, 4, false},
      {"a frame number skipped, total known", stream(Info{.total = 5 * 192}, four), 42 + 4 * frame,
       4, true},
      {"a frame number repeated", with(unknown, ten, {repeated}), after_ten, 10, false},
      {"sample rate changes", with(unknown, ten, {constant_frame({.number = 10, .rate_code = 10})}),
       after_ten, 10, false},
      {"bits per sample change",
       with(unknown, ten, {constant_frame({.number = 10, .size_code = 6})}), after_ten, 10, false},
      {"rate of the stream, the same rate",
       with(unknown, ten, {constant_frame({.number = 10, .rate_code = 0})}), after_ten + frame, 11,
       false},
      {"first frame not a frame", with(unknown, {}, {not_a_frame}), 42, 0, false},
      {"first frame cut short", with(unknown, {}, {cut}), 42, 0, true},
  };
  run_walk_cases(cases);
}

TEST(FlacWalk, ChannelsAndBlockingFixedByTheFirstFrame) {
  // Two constant channels, the second at zero. For assignments 8 to 10, frame_of writes the side
  // one 17 bits wide.
  const auto stereo = [](std::uint64_t number, unsigned assignment) {
    return frame_of({.number = number, .assignment = assignment}, 16,
                    {std::vector<std::int64_t>(192, 1), std::vector<std::int64_t>(192, 0)},
                    {{Coding::Constant}, {Coding::Constant}});
  };
  // Assignments 1, 8, 9 and 10 all mean two channels, so frames may switch among them.
  const std::vector<Bytes> pairs = {stereo(0, 1), stereo(1, 8), stereo(2, 9), stereo(3, 10)};
  std::uint64_t pairs_size = 0;
  for (const Bytes& f : pairs) pairs_size += f.size();
  const Bytes mono = constant_frame({});
  // A variable-blocking frame numbered by its first sample, 192.
  const Bytes variable = constant_frame({.number = 192, .variable = true});
  Info unknown;
  // The first frame fixes the channel count and the blocking. A later frame that differs ends the
  // walk without a fault. Variable numbers 0, 192, 384 must follow the samples already walked.
  const WalkCase cases[] = {
      {"independent, left/side, right/side, mid/side are all two channels", stream(unknown, pairs),
       42 + pairs_size, 4, false},
      {"one channel after two", stream(unknown, {stereo(0, 1), constant_frame({.number = 1})}),
       42 + stereo(0, 1).size(), 1, false},
      {"variable blocking after fixed", stream(unknown, {mono, variable}), 42 + mono.size(), 1,
       false},
      {"variable blocking counts samples",
       stream(unknown, {constant_frame({.variable = true}), variable,
                        constant_frame({.number = 384, .variable = true})}),
       42 + mono.size() + 2 * variable.size(), 3, false},
  };
  run_walk_cases(cases);
}

// A mono 16-bit frame of 32768 verbatim samples: 64 KiB of subframe and more.
Bytes big_frame(std::uint64_t number) {
  // The samples run from -32768 to -1. 32768 verbatim 16-bit samples are 65536 bytes before any
  // header, so the frame passes 64 KiB.
  std::vector<std::int64_t> s(32768);
  for (std::size_t i = 0; i < s.size(); ++i) s[i] = static_cast<std::int64_t>(i % 65536) - 32768;
  return frame_of({.number = number, .block_code = 15}, 16, {s}, {{Coding::Verbatim}});
}

// A mono frame of 192 Rice-coded values, the first `long_runs` of them quotients of 2^20:
// 128 KiB each. Without a checksum when the walk is not meant to reach its end.
Bytes long_frame(std::uint64_t number, unsigned long_runs, bool checksum = true) {
  // The subframe's fields by hand: padding bit, type 8 (fixed order 0), no wasted bits, method 0,
  // partition order 0 and Rice parameter 0. So each sample is one unary quotient.
  BitWriter w;
  w.put(0, 1);
  w.put(8, 6);  // fixed, order 0
  w.put(0, 1);
  w.put(0, 2);
  w.put(0, 4);
  w.put(0, 4);  // Rice parameter 0
  // Each long run is 2^20 zero bits, 128 KiB. RefusesMalformedSubframes shows that one more is
  // refused. 40 runs make about 5 MiB and 136 about 17 MiB.
  for (unsigned i = 0; i < 192; ++i) w.unary(i < long_runs ? 1u << 20 : 0);
  Bytes frame = header_of({.number = number});
  append(frame, w.bytes());
  // Two zero bytes take the CRC-16's place, keeping the frame's length without a checksum over 17
  // MiB.
  if (!checksum) return concat({frame, Bytes(2, 0)});
  return with_crc16(frame);
}

TEST(FlacWalk, FramesBeyond64KiB) {
  const Bytes big = big_frame(0);
  ASSERT_GT(big.size(), 65536u);
  const Bytes five_mib = long_frame(1, 40);
  const Bytes seventeen_mib = long_frame(1, 136, false);
  // 136 runs of 128 KiB make 17 MiB, beyond 16 MiB.
  ASSERT_GT(seventeen_mib.size(), 16u << 20);
  const Bytes after = constant_frame({.number = 2});
  struct Case {
    const char* name;
    Bytes file;
    std::uint64_t end;
    std::uint64_t frames;
    bool fault;
  };
  // A frame between 64 KiB and 16 MiB is walked through. Past 16 MiB, the walk ends after the
  // frame before it and reports a fault.
  const Case cases[] = {
      {"128 KiB then 5 MiB", stream({}, {big, five_mib, after}),
       42 + big.size() + five_mib.size() + after.size(), 3, false},
      // Damaged rather than the end: its header still parses.
      {"more than 16 MiB", stream({}, {big, seventeen_mib, after}), 42 + big.size(), 1, true},
  };
  for (const Case& c : cases) {
    VecSource source(c.file);
    WindowReader window(source);
    auto got = walk_file(window, 0);
    ASSERT_TRUE(got.ok()) << c.name;
    EXPECT_EQ(got.value().end, c.end) << c.name;
    EXPECT_EQ(got.value().frames, c.frames) << c.name;
    EXPECT_EQ(got.value().fault, c.fault) << c.name;
  }
}

TEST(FlacWalk, ReadErrorsPassUp) {
  const Bytes file = stream({}, constant_frames(10));
  // One failing byte inside STREAMINFO, one in the second frame, and one in the last frame, each
  // read through a 16-byte window.
  for (const std::uint64_t bad : {std::uint64_t{10}, std::uint64_t{60}, file.size() - 3}) {
    ScriptedSource source(file);
    source.fail_range(bad, bad + 1);
    WindowReader window(source, 16);
    auto got = walk_file(window, 0);
    ASSERT_FALSE(got.ok()) << bad;
    // A read failure must come back as an error, not be mistaken for the end of data, which would
    // end the walk quietly.
    EXPECT_FALSE(got.error().is_end_of_data()) << bad;
    WindowReader again(source, 16);
    // The carver, on a fresh window over the same failing source, must also return the error.
    EXPECT_FALSE(carve_media_file(again, 0, MediaKind::Flac, false).ok()) << bad;
  }
}

// --- Samples rebuilt for the digest.

std::vector<std::int64_t> wave(std::size_t n, std::int64_t amplitude, unsigned seed) {
  // Each step lies in [-30, 30]. The running sum is wrapped by the amplitude and jittered by i % 5
  // - 2, so every magnitude stays below amplitude + 2. The output depends only on n, amplitude and
  // seed.
  std::vector<std::int64_t> s(n);
  std::int64_t v = 0;
  for (std::size_t i = 0; i < n; ++i) {
    v += static_cast<std::int64_t>((i * 7919 + seed * 104729) % 61) - 30;
    s[i] = (v % amplitude) + static_cast<std::int64_t>(i % 5) - 2;
  }
  return s;
}

// The bytes the digest of a stream covers: little-endian samples, channel by channel.
std::array<std::uint8_t, 16> digest_of(const std::vector<std::vector<std::int64_t>>& channels,
                                       unsigned bits) {
  // Samples are interleaved, sample i of every channel in turn. Each is written as (bits + 7) / 8
  // little-endian bytes of its two's-complement value. Example at 16 bits: -2 gives FE FF.
  Md5 md5;
  Bytes pcm;
  for (std::size_t i = 0; i < channels[0].size(); ++i) {
    for (const auto& c : channels) {
      for (unsigned b = 0; b < (bits + 7) / 8; ++b) {
        pcm.push_back(static_cast<std::uint8_t>(static_cast<std::uint64_t>(c[i]) >> (8 * b)));
      }
    }
  }
  md5_update(md5, pcm);
  return md5_finish(md5);
}

TEST(FlacWalk, RebuildsSamplesForTheDigest) {
  const std::size_t n = 64;
  const auto left = wave(n, 3000, 1);
  const auto right = wave(n, 2500, 2);
  // side and mid are formed as in FLAC stereo coding, with mid rounded down by the shift. even has
  // two zero low bits for the wasted-bits cases, and wide needs 24 bits.
  std::vector<std::int64_t> side(n), mid(n), even(n), wide(n);
  for (std::size_t i = 0; i < n; ++i) {
    side[i] = left[i] - right[i];
    mid[i] = (left[i] + right[i]) >> 1;
    even[i] = left[i] * 4;
    wide[i] = left[i] * 1000;
  }
  auto fixed = [](unsigned order, unsigned param) {
    // Coding's first two members are type and order, so this sets both.
    Coding c{Coding::Fixed, order};
    c.param = param;
    return c;
  };
  auto lpc = [](std::vector<std::int64_t> coefs, unsigned precision, unsigned shift) {
    Coding c{Coding::Lpc};
    c.coefs = std::move(coefs);
    c.precision = precision;
    c.shift = shift;
    c.param = 9;
    return c;
  };
  // Second-order residuals stored raw, in 16 signed bits each.
  Coding escaped = fixed(2, 0);
  escaped.escape = true;
  escaped.raw_bits = 16;
  // Eight partitions of 8 samples. The first holds 7 residuals after the one warm-up sample.
  Coding partitioned = fixed(1, 8);
  partitioned.partition_order = 3;
  // Parameter 17 does not fit the 4-bit field, so method 1's 5-bit field carries it.
  Coding five_bit = fixed(3, 17);
  five_bit.method = 1;
  Coding wasted = fixed(2, 8);
  wasted.wasted = 2;
  Coding wasted_verbatim{Coding::Verbatim};
  wasted_verbatim.wasted = 2;
  // Four partitions of 16 samples. The first holds 13 residuals after three warm-up samples.
  Coding lpc_partitioned = lpc({3, -2, 1}, 4, 1);
  lpc_partitioned.partition_order = 2;
  struct Case {
    const char* name;
    unsigned assignment;
    unsigned bits;
    std::vector<std::vector<std::int64_t>> coded;
    std::vector<Coding> codings;
    // heard is what the walk must rebuild and digest. For the side assignments it is left and
    // right, not the channels as coded.
    std::vector<std::vector<std::int64_t>> heard;
  };
  const Case cases[] = {
      {"verbatim", 0, 16, {left}, {{Coding::Verbatim}}, {left}},
      {"constant",
       0,
       16,
       {std::vector<std::int64_t>(n, -5)},
       {{Coding::Constant}},
       {std::vector<std::int64_t>(n, -5)}},
      {"fixed order 0", 0, 16, {left}, {fixed(0, 10)}, {left}},
      {"fixed order 1", 0, 16, {left}, {fixed(1, 8)}, {left}},
      {"fixed order 2", 0, 16, {left}, {fixed(2, 8)}, {left}},
      {"fixed order 3", 0, 16, {left}, {fixed(3, 8)}, {left}},
      {"fixed order 4", 0, 16, {left}, {fixed(4, 8)}, {left}},
      {"escaped partition", 0, 16, {left}, {escaped}, {left}},
      {"eight partitions", 0, 16, {left}, {partitioned}, {left}},
      {"5-bit Rice parameters", 0, 24, {wide}, {five_bit}, {wide}},
      {"linear prediction", 0, 16, {left}, {lpc({2, -1}, 3, 0)}, {left}},
      {"linear prediction with a shift", 0, 16, {left}, {lpc({7, -3}, 5, 2)}, {left}},
      {"linear prediction in partitions", 0, 16, {left}, {lpc_partitioned}, {left}},
      {"wasted bits", 0, 16, {even}, {wasted}, {even}},
      {"wasted bits, verbatim", 0, 16, {even}, {wasted_verbatim}, {even}},
      {"8 bits", 0, 8, {wave(n, 100, 3)}, {fixed(2, 4)}, {wave(n, 100, 3)}},
      {"independent stereo", 1, 16, {left, right}, {fixed(2, 8), fixed(1, 8)}, {left, right}},
      {"left/side", 8, 16, {left, side}, {fixed(2, 8), fixed(2, 9)}, {left, right}},
      {"right/side", 9, 16, {side, right}, {fixed(2, 9), fixed(2, 8)}, {left, right}},
      {"mid/side", 10, 16, {mid, side}, {fixed(2, 8), {Coding::Verbatim}}, {left, right}},
  };
  for (const Case& c : cases) {
    // Block code 6 with the byte n - 1 = 63 gives 64 samples. Size codes 1, 6 and 4 give 8, 24 and
    // 16 bits.
    const Head head{.block_code = 6,
                    .size_code = c.bits == 8    ? 1u
                                 : c.bits == 24 ? 6u
                                                : 4u,
                    .extra = {static_cast<std::uint8_t>(n - 1)}};
    Head h = head;
    h.assignment = c.assignment;
    const Bytes frame = frame_of(h, c.bits, c.coded, c.codings);
    Info info;
    info.bits = c.bits;
    info.channels = static_cast<unsigned>(c.heard.size());
    // The total equals the single frame's samples, so the walk reaches the file's end with no
    // fault.
    info.total = n;
    const Bytes file = stream(info, {frame});
    VecSource source(file);
    WindowReader window(source);
    Md5 md5;
    auto got = walk_file(window, 0, &md5);
    ASSERT_TRUE(got.ok()) << c.name;
    EXPECT_EQ(got.value().end, file.size()) << c.name;
    EXPECT_FALSE(got.value().fault) << c.name;
    // The digest must match one taken over the intended samples, which checks the undoing of
    // stereo and wasted bits, not just the parse.
    EXPECT_EQ(md5_finish(md5), digest_of(c.heard, c.bits)) << c.name;
    // Parsed without rebuilding, the same frame ends in the same place.
    WindowReader again(source);
    // Without an Md5, the walk parses without rebuilding samples, and it must still end in the
    // same place.
    auto parsed = walk_file(again, 0);
    ASSERT_TRUE(parsed.ok()) << c.name;
    EXPECT_EQ(parsed.value().end, file.size()) << c.name;
  }
}

TEST(FlacWalk, RefusesMalformedSubframes) {
  const std::size_t n = 64;
  // A field of the subframe: a value of that many bits; 0 bits writes a unary code instead.
  struct Field {
    std::uint64_t value;
    unsigned bits;
  };
  // The padding bit and the wasted-bits flag are both a single zero bit.
  const Field kPadding = {0, 1};
  const Field kNoWasted = {0, 1};
  // Type 8 is fixed order 0 and type 32 is LPC with one coefficient. The 64 trailing zero bits
  // give the parser something to read after the broken field.
  const Field kFixed0 = {8, 6};
  const Field kLpc1 = {32, 6};
  const Field kWarmUp = {5, 16};
  const Field kTrailing = {0, 64};
  struct Case {
    const char* name;
    std::vector<Field> fields;
  };
  // Type 63 is LPC with 32 coefficients: 32 warm-ups, precision code 3, shift 0, 32 coefficients,
  // then method 0 and partition order 2. Partitions of 16 samples are shorter than the 32
  // warm-ups.
  std::vector<Field> lpc32 = {kPadding, {63, 6}, kNoWasted};
  for (int i = 0; i < 32; ++i) lpc32.push_back(kWarmUp);
  lpc32.push_back({3, 4});
  lpc32.push_back({0, 5});
  for (int i = 0; i < 32; ++i) lpc32.push_back({1, 4});
  for (const Field f : {Field{0, 2}, Field{2, 4}, kTrailing}) lpc32.push_back(f);
  // "wasted bits" writes the flag, then unary 15, meaning 16 wasted bits in a 16-bit sample.
  // "negative shift" sets the 5-bit field's top bit. Partition order 7 asks for 128 partitions of
  // a 64-sample block.
  const Case cases[] = {
      {"padding bit set", {{1, 1}, {0, 6}, kNoWasted, kWarmUp}},
      {"reserved type 2", {kPadding, {2, 6}, kNoWasted, kTrailing}},
      {"reserved type 13", {kPadding, {13, 6}, kNoWasted, kTrailing}},
      {"wasted bits as wide as the sample", {kPadding, {0, 6}, {1, 1}, {15, 0}, {0, 8}}},
      {"coefficient precision code 15", {kPadding, kLpc1, kNoWasted, kWarmUp, {15, 4}, kTrailing}},
      {"negative shift", {kPadding, kLpc1, kNoWasted, kWarmUp, {3, 4}, {0x10, 5}, kTrailing}},
      {"residual method 2", {kPadding, kFixed0, kNoWasted, {2, 2}, kTrailing}},
      {"partition order not dividing the block",
       {kPadding, kFixed0, kNoWasted, {0, 2}, {7, 4}, kTrailing}},
      {"partitions shorter than the order", lpc32},
      {"a Rice quotient of more than 2^20",
       {kPadding, kFixed0, kNoWasted, {0, 2}, {0, 4}, {0, 4}, {(1u << 20) + 1, 0}}},
  };
  for (const Case& c : cases) {
    BitWriter w;
    for (const Field& f : c.fields) {
      if (f.bits == 0) {
        w.unary(f.value);
      } else {
        w.put(f.value, f.bits);
      }
    }
    Bytes frame = header_of({.block_code = 6, .extra = {static_cast<std::uint8_t>(n - 1)}});
    append(frame, w.bytes());
    // Enough bytes after the subframe that none of them is cut short.
    append(frame, Bytes(4096, 0x55));
    frame = with_crc16(frame);
    const Bytes file = stream({}, {frame});
    VecSource source(file);
    WindowReader window(source);
    auto got = walk_file(window, 0);
    ASSERT_TRUE(got.ok()) << c.name;
    // A refused first frame leaves the walk at 42, just after the metadata, with no frames and a
    // fault.
    EXPECT_EQ(got.value().frames, 0u) << c.name;
    EXPECT_EQ(got.value().end, 42u) << c.name;
    EXPECT_TRUE(got.value().fault) << c.name;
  }
}

TEST(FlacUndoStereo, Table) {
  struct Case {
    std::int64_t left;
    std::int64_t right;
  };
  // Extremes of 16 and 24 bits, equal and negative pairs, and odd sums. For odd sums, the bit that
  // mid's shift drops must come back from the side's parity.
  const Case cases[] = {{5, 2},          {2, 5},          {-3, 4},
                        {4, -3},         {0, 0},          {-1, -1},
                        {-32768, 32767}, {32767, -32768}, {-8388608, 8388607},
                        {7, 7}};
  std::vector<std::int64_t> mid, side;
  for (const Case& c : cases) {
    mid.push_back((c.left + c.right) >> 1);
    side.push_back(c.left - c.right);
  }
  // Outside [from, to) nothing changes.
  mid.push_back(100);
  side.push_back(1);
  // Undoes in place over [0, count). Afterwards the first vector holds left and the second right.
  flac_undo_stereo(mid, side, 0, std::size(cases));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(mid[i], cases[i].left) << i;
    EXPECT_EQ(side[i], cases[i].right) << i;
  }
  EXPECT_EQ(mid.back(), 100);
  EXPECT_EQ(side.back(), 1);
}

// --- The carver.

TEST(FlacCarve, Table) {
  // Five constant frames, with the total known here and unknown below. padded_meta puts a 100-byte
  // padding block between STREAMINFO and three frames.
  Info known;
  known.total = 5 * 192;
  const Bytes whole = stream(known, constant_frames(5));
  const Bytes unknown = stream({}, constant_frames(5));
  Bytes padded_meta = hex("'fLaC'");
  append(padded_meta, block(0, false, streaminfo({})));
  append(padded_meta, block(1, true, Bytes(100, 0)));
  for (const Bytes& f : constant_frames(3)) append(padded_meta, f);
  // A total of nine frames' samples over only five frames. The carve still takes all five.
  const Bytes short_of_total = stream(Info{.total = 9 * 192}, constant_frames(5));
  // Each case gives the expected length and extension, or {} where nothing may be carved. A stream
  // with no frame, or with no last metadata block, is not carved.
  const MediaCase cases[] = {
      {"total known", whole, {whole.size(), "flac"}},
      {"total unknown", unknown, {unknown.size(), "flac"}},
      {"padding before the frames", padded_meta, {padded_meta.size(), "flac"}},
      // The frames it has are the file.
      {"fewer samples than the total", short_of_total, {short_of_total.size(), "flac"}},
      {"no frame", stream({}, {}), {}},
      {"metadata without a last block",
       concat({hex("'fLaC'"), block(0, false, streaminfo({}))}),
       {}},
  };
  run_media_cases(MediaKind::Flac, cases);
}

// --- Real streams from FLAC's own encoder.

Bytes read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

fs::path flac_samples() {
  // Runs a script from the source tree that writes the encoded files into the build tree. A
  // failing run adds a test failure, but the directory is still returned and the test goes on.
  const fs::path dir = fs::path(TSN_BINARY_DIR) / "fixtures" / "flac-samples";
  const std::string make =
      std::string(TSN_SOURCE_DIR) + "/tools/fixtures/flac_samples.sh '" + dir.string() + "'";
  if (std::system(make.c_str()) != 0) ADD_FAILURE() << make;
  return dir;
}

constexpr const char* kEncoded[] = {
    "stereo16-default.flac", "stereo16-fixed-independent.flac",
    "stereo16-b192.flac",    "stereo16-lax.flac",
    "mono24-b1000.flac",     "stereo8-b200.flac",
    "stereo16-piped.flac",
};

TEST(FlacEncoded, WalkedToTheEndWithTheEncodersDigest) {
  const fs::path dir = flac_samples();
  for (const char* name : kEncoded) {
    const Bytes file = read_file(dir / name);
    ASSERT_FALSE(file.empty()) << name;
    VecSource source(file);
    WindowReader window(source);
    auto info = flac_metadata_end(window, 0);
    // The encoder's STREAMINFO supplies the total and digest the walk is checked against.
    ASSERT_TRUE(info.ok() && info.value()) << name;
    Md5 md5;
    auto walked = flac_walk(window, info.value()->first_frame, *info.value(), &md5);
    ASSERT_TRUE(walked.ok()) << name;
    EXPECT_EQ(walked.value().end, file.size()) << name;
    EXPECT_FALSE(walked.value().fault) << name;
    // With a total of zero, the sample count and digest are not checked.
    if (info.value()->total_samples != 0) {
      EXPECT_EQ(walked.value().samples, info.value()->total_samples) << name;
      EXPECT_EQ(md5_finish(md5), info.value()->md5) << name;
    }
    WindowReader again(source);
    // A second walk without rebuilding must agree on the end and the sample count.
    auto parsed = flac_walk(again, info.value()->first_frame, *info.value(), nullptr);
    ASSERT_TRUE(parsed.ok()) << name;
    EXPECT_EQ(parsed.value().end, file.size()) << name;
    EXPECT_EQ(parsed.value().samples, walked.value().samples) << name;
  }
}

// The piped stream's walked samples and rebuilt digest are checked against the whole file's
// STREAMINFO.
TEST(FlacEncoded, PipedStreamHasTheSamplesOfTheWholeOne) {
  const fs::path dir = flac_samples();
  const Bytes whole = read_file(dir / "stereo16-default.flac");
  const Bytes piped = read_file(dir / "stereo16-piped.flac");
  VecSource whole_source(whole);
  WindowReader whole_window(whole_source);
  auto info = flac_metadata_end(whole_window, 0);
  ASSERT_TRUE(info.ok() && info.value());
  VecSource source(piped);
  WindowReader window(source);
  Md5 md5;
  auto walked = walk_file(window, 0, &md5);
  ASSERT_TRUE(walked.ok());
  EXPECT_EQ(walked.value().samples, info.value()->total_samples);
  EXPECT_EQ(md5_finish(md5), info.value()->md5);
}

TEST(FlacEncoded, CarvedWholeFromNoise) {
  const fs::path dir = flac_samples();
  for (const char* name : kEncoded) {
    const Bytes file = read_file(dir / name);
    // Noise lies on both sides. Carving from 4096 must stop exactly at the file's end, not run
    // into the noise after it.
    const Bytes image = concat({noise(4096, 3), file, noise(100000, 4)});
    VecSource source(image);
    WindowReader window(source);
    auto got = carve_media_file(window, 4096, MediaKind::Flac, false);
    ASSERT_TRUE(got.ok()) << name;
    EXPECT_EQ(got.value(), (Carved{file.size(), "flac"})) << name;
  }
}

TEST(FlacEncoded, FlippedBitEndsTheWalkAtItsFrame) {
  const fs::path dir = flac_samples();
  for (const char* name : kEncoded) {
    Bytes file = read_file(dir / name);
    ASSERT_GT(file.size(), 1000u) << name;
    // The maximum frame size, 24 bits at offset 7 of the STREAMINFO body, after the 4-byte marker
    // and the 4-byte block header. It is zero when unrecorded.
    const std::uint64_t max_frame = std::uint64_t{file[4 + 4 + 7]} << 16 |
                                    std::uint64_t{file[4 + 4 + 8]} << 8 | file[4 + 4 + 9];
    // One flip a third of the way in, and one five bytes before the end, inside the last frame.
    for (const std::uint64_t at : {file.size() / 3, file.size() - 5}) {
      Bytes damaged = file;
      damaged[at] ^= 0x10;
      VecSource source(damaged);
      WindowReader window(source);
      Md5 md5;
      auto got = walk_file(window, 0, &md5);
      ASSERT_TRUE(got.ok()) << name;
      // The walk must stop at or before the damaged byte, never walking a frame that holds it.
      EXPECT_LE(got.value().end, at) << name << " at " << at;
      // The frame holding the flipped bit starts where the walk ended. A piped stream's
      // encoder could not record its largest frame.
      if (max_frame != 0) {
        // The damaged byte lies within one maximum frame of where the walk stopped.
        EXPECT_GT(got.value().end + max_frame, at) << name;
      }
      EXPECT_TRUE(got.value().fault) << name << " at " << at;
    }
  }
}

}  // namespace
}  // namespace tsn
