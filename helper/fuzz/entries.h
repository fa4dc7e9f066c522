// What each fuzz target of the privileged reader does with one input. The libFuzzer programs
// call these, and so does the test that replays the seed corpora in every build, so an
// exchange that once broke either end keeps being checked under the sanitizers.
#pragma once

#include <cstddef>
#include <cstdint>

#include "engine/source.h"

namespace tsn::fuzz {

// Sends the input to the request loop as the app's end of a socket pair would, reads every
// reply and checks each against the disk being served.
void serve_one(const std::uint8_t* data, std::size_t size);

// Answers the app's end with the input as everything the reader sends: the app connects,
// asks for the size and reads as a scan does until the bytes run out.
void client_one(const std::uint8_t* data, std::size_t size);

// The disk both ends are fuzzed against: every byte tells where it sits, and reads that
// start in one 4 KiB stretch fail as a bad sector does, so error replies are exchanged too.
class PatternDisk final : public Source {
 public:
  explicit PatternDisk(std::uint64_t size) : size_(size) {}
  std::uint64_t size() const override { return size_; }
  Result<std::size_t> read_at(std::uint64_t offset, std::span<std::uint8_t> buf) const override;

  static std::uint8_t byte_at(std::uint64_t offset);
  static bool is_bad(std::uint64_t offset);

 private:
  std::uint64_t size_;
};

// The reads the app's end asks for, shared with the corpus maker so that the replies of a
// real exchange line up with them in the seeds. Ends early when the connection ends, with the
// error that ended it.
Status read_like_a_scan(const Source& disk, std::size_t reads);

}  // namespace tsn::fuzz
