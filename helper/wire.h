// The bytes between the privileged reader and the app: one fixed-size request, one reply,
// strictly in turn on one Unix stream connection. Integers are little-endian and packed.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "engine/source.h"

namespace tsn {

// The largest payload one reply carries; bigger reads are asked for again by the client.
inline constexpr std::uint32_t kMaxReply = 16u << 20;
inline constexpr std::size_t kRequestSize = 13;
inline constexpr std::size_t kReplyHeaderSize = 5;

enum class RequestKind : std::uint8_t { Size = 1, Read = 2 };

// The raw kind byte is kept so that a reader can answer kinds it does not know.
struct ReaderRequest {
  std::uint8_t kind = 0;
  std::uint64_t offset = 0;
  std::uint32_t length = 0;
};

struct ReaderReplyHeader {
  std::uint8_t status = 0;  // 0 success, 1 error (the payload is then the error's text)
  std::uint32_t length = 0;
};

std::array<std::uint8_t, kRequestSize> encode_request(const ReaderRequest& request);
ReaderRequest decode_request(const std::array<std::uint8_t, kRequestSize>& bytes);
std::array<std::uint8_t, kReplyHeaderSize> encode_reply_header(const ReaderReplyHeader& header);
ReaderReplyHeader decode_reply_header(const std::array<std::uint8_t, kReplyHeaderSize>& bytes);

// Serves requests on a connected, blocking stream socket (borrowed) until the client closes
// it, also in the middle of a request, which is success. A failed read or an unknown kind is
// answered with an error reply and the loop goes on; a receive or send error ends it.
Status serve_requests(int connection, const Source& source);

}  // namespace tsn
