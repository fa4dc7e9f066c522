// The scan service's fuzz seeds: saved sessions and the history file.
#include <gtest/gtest.h>

#include <filesystem>

#include "app/scan/fuzz/entries.h"
#include "helper/tests/fuzz_replay.h"

namespace tsn {
namespace {

const std::filesystem::path kCorpus = TSN_SCAN_CORPUS;

TEST(ScanFuzzCorpus, SessionSeedsReplay) {
  EXPECT_GE(test::replay_corpus(kCorpus / "session", fuzz::session_one), 5u);
}

TEST(ScanFuzzCorpus, HistorySeedsReplay) {
  EXPECT_GE(test::replay_corpus(kCorpus / "history", fuzz::history_one), 3u);
}

}  // namespace
}  // namespace tsn
