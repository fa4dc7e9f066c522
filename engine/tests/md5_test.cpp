// The MD5 digest a FLAC stream records of its samples, against the reference vectors.
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "engine/internal/media.h"

namespace tsn {
namespace {

std::string hex_of(const std::array<std::uint8_t, 16>& digest) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (const std::uint8_t b : digest) {
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  return out;
}

// The text fed in pieces of the given size, so buffered and direct blocks both take part.
std::string md5_in_pieces(std::string_view text, std::size_t piece) {
  Md5 state;
  for (std::size_t at = 0; at < text.size(); at += piece) {
    const std::string_view part = text.substr(at, piece);
    md5_update(state, {reinterpret_cast<const std::uint8_t*>(part.data()), part.size()});
  }
  return hex_of(md5_finish(state));
}

struct Vector {
  std::string_view text;
  std::string_view digest;
};

constexpr Vector kVectors[] = {
    {"", "d41d8cd98f00b204e9800998ecf8427e"},
    {"a", "0cc175b9c0f1b6a831c399e269772661"},
    {"abc", "900150983cd24fb0d6963f7d28e17f72"},
    {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
    {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
    {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
     "d174ab98d277d9f5a5611c2c9f419d9f"},
    {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
     "57edf4a22be3c955ac49da2e2107b67a"},
    // Lengths where the padding only just fits, and where it needs a block of its own.
    {"0123456789012345678901234567890123456789012345678901234", "6e7a4fc92eb1c3f6e652425bcc8d44b5"},
    {"01234567890123456789012345678901234567890123456789012345",
     "8af270b2847610e742b0791b53648c09"},
};

TEST(Md5, ReferenceVectorsInAnyPieces) {
  for (const Vector& v : kVectors) {
    for (const std::size_t piece : {std::size_t{1}, std::size_t{3}, std::size_t{63},
                                    std::size_t{64}, std::size_t{65}, std::size_t{1000}}) {
      EXPECT_EQ(md5_in_pieces(v.text, piece), v.digest) << v.text << " in pieces of " << piece;
    }
  }
}

TEST(Md5, AMillionLetters) {
  const std::string text(1000000, 'a');
  for (const std::size_t piece : {std::size_t{7}, std::size_t{4093}, text.size()}) {
    EXPECT_EQ(md5_in_pieces(text, piece), "7707d6ae4e027c70eea2a935c2296f21") << piece;
  }
}

}  // namespace
}  // namespace tsn
