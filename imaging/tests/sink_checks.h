// What every encoder owes a sink that stops taking bytes, checked the same way for each.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <functional>
#include <initializer_list>
#include <stdexcept>

#include "imaging/image.h"

namespace tsn::sink_checks {

using EncodeInto = std::function<ImageResult<void>(const ByteSink&)>;

// Each sink refuses once taking more would pass its limit, and one more throws: every refusal
// ends the encode as "write failed", and the sink is never called again after it.
inline void expect_refusals_end_the_encode(const EncodeInto& encode,
                                           std::initializer_list<std::size_t> limits) {
  for (std::size_t limit : limits) {
    SCOPED_TRACE(::testing::Message() << "refused past " << limit << " bytes");
    std::size_t taken = 0;
    int calls_after_refusal = 0;
    bool refused = false;
    auto made = encode([&](std::span<const std::uint8_t> bytes) {
      if (refused) ++calls_after_refusal;
      refused = taken + bytes.size() > limit;
      if (!refused) taken += bytes.size();
      return !refused;
    });
    ASSERT_FALSE(made);
    EXPECT_EQ(made.error().kind, ImageErrorKind::Invalid);
    EXPECT_EQ(made.error().text, "write failed");
    EXPECT_EQ(calls_after_refusal, 0);
  }
  auto thrown = encode([](std::span<const std::uint8_t>) -> bool {
    throw std::runtime_error("the device is gone");
  });
  ASSERT_FALSE(thrown);
  EXPECT_EQ(thrown.error().text, "write failed");
}

}  // namespace tsn::sink_checks
