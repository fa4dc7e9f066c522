// What each fuzz target of the scan service does with one input. The libFuzzer programs call
// these, and so does the test that replays the seed corpora in every build, so a file that
// once broke a reader keeps being checked under the sanitizers.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tsn::fuzz {

// Reads the input as a saved session file; a session that reads must save and read back as
// the same session.
void session_one(const std::uint8_t* data, std::size_t size);

// Reads the input as the history file; a history that reads must write and read back as the
// same entries.
void history_one(const std::uint8_t* data, std::size_t size);

}  // namespace tsn::fuzz
