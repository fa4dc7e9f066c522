// The privileged reader's fuzz seeds, both ends of the connection.
#include <gtest/gtest.h>

#include <filesystem>

#include "helper/fuzz/entries.h"
#include "helper/tests/fuzz_replay.h"

namespace tsn {
namespace {

const std::filesystem::path kCorpus = TSN_HELPER_CORPUS;

TEST(HelperFuzzCorpus, RequestLoopSeedsReplay) {
  EXPECT_GE(test::replay_corpus(kCorpus / "serve", fuzz::serve_one), 5u);
}

TEST(HelperFuzzCorpus, ClientSeedsReplay) {
  EXPECT_GE(test::replay_corpus(kCorpus / "client", fuzz::client_one), 5u);
}

}  // namespace
}  // namespace tsn
