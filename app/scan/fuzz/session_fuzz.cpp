// libFuzzer target; build with TSN_FUZZ=ON and clang.
#include <cstddef>
#include <cstdint>

#include "app/scan/fuzz/entries.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  tsn::fuzz::session_one(data, size);
  return 0;
}
