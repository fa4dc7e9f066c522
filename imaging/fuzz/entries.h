// What each fuzz target does with one input. The libFuzzer programs call these, and so does
// the test that replays the seed corpora in every build, so a corpus file that once broke a
// parser keeps being checked under the sanitizers.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tsn::fuzz {

// Decodes the input as the format its first bytes announce (strictly and leniently), then
// scales and re-encodes what decoded, as a preview would.
void decode_one(const std::uint8_t* data, std::size_t size);

// Reads EXIF data from the input as a whole file, and the input itself as an EXIF block.
void exif_one(const std::uint8_t* data, std::size_t size);

}  // namespace tsn::fuzz
