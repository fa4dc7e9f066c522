// The history of past recoveries: the strict reading of "history.json", the newest-first list
// capped at 200, and a rewrite that never leaves a cut-off file behind.
#include "app/scan/history.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "app/scan/tests/full_disk.h"
#include "app/scan/tests/test_support.h"

namespace tsn {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

const std::string kEntry =
    R"({"at":1,"source":"Card","files":2,"bytes":3,"damaged":0,"dest":"/d"})";
const PastRecovery kParsed{1, "Card", 2, 3, 0, "/d"};

TEST(PastRecoveries, AnyFaultInTheFileMeansNoHistory) {
  EXPECT_EQ(parse_past_recoveries(" [" + kEntry + "," + kEntry + "] \n"),
            (std::vector<PastRecovery>{kParsed, kParsed}));
  for (std::string bad : {
           std::string(""),
           std::string("{}"),
           std::string("[1]"),
           "[" + kEntry + "] x",
           "[" + kEntry + ",",
           std::string(R"([{"at":1,"source":"C","files":2,"bytes":3,"dest":"/d"}])"),
           std::string(R"([{"at":-1,"source":"C","files":2,"bytes":3,"damaged":0,"dest":"/d"}])"),
           std::string(R"([{"at":1.5,"source":"C","files":2,"bytes":3,"damaged":0,"dest":"/d"}])"),
           std::string(R"([{"at":1,"source":7,"files":2,"bytes":3,"damaged":0,"dest":"/d"}])"),
           std::string(
               R"([{"at":1,"at":2,"source":"C","files":2,"bytes":3,"damaged":0,"dest":"/d"}])"),
           "[" + kEntry + R"(,{"at":1,"source":"C","files":2,"bytes":3,"damaged":0,"dest":null}])",
       }) {
    EXPECT_TRUE(parse_past_recoveries(bad).empty()) << bad;
  }
  // A key repeated inside a nested value is not the entry's own; keys come in any order.
  EXPECT_EQ(
      parse_past_recoveries(
          R"([{"x":{"a":1},"y":{"a":2},"dest":"/d","at":1,"source":"Card","files":2,"bytes":3,"damaged":0}])"),
      std::vector<PastRecovery>{kParsed});
  EXPECT_EQ(write_past_recoveries({kParsed}), "[" + kEntry + "]");
  EXPECT_EQ(write_past_recoveries({}), "[]");
}

class History : public ::testing::Test {
 protected:
  void SetUp() override {
    app.folders = std::make_shared<testing::FixedFolders>(data.path() / "data", cache.path());
  }
  fs::path file() const { return data.path() / "data" / "history.json"; }
  static PastRecovery entry(std::uint64_t at) { return {at, "Card", 1, 10, 0, "/out"}; }

  TempDir data, cache;
  AppHandle app;
};

TEST_F(History, NewestFirstAndNeverMoreThan200) {
  EXPECT_TRUE(load_past_recoveries(app).empty());
  record_past_recovery(app, entry(1));
  EXPECT_EQ(load_past_recoveries(app), std::vector<PastRecovery>{entry(1)});

  std::vector<PastRecovery> full;
  for (std::uint64_t at = 200; at >= 1; --at) full.push_back(entry(at));
  testing::write_text(file(), write_past_recoveries(full));
  record_past_recovery(app, entry(201));
  const auto after = load_past_recoveries(app);
  ASSERT_EQ(after.size(), 200u);
  EXPECT_EQ(after.front(), entry(201));
  EXPECT_EQ(after.back(), entry(2));
}

TEST_F(History, ABrokenFileGivesWayToTheNewEntry) {
  for (std::string broken :
       {R"([{"at":1,"source":"C")", R"([{"at":1,"source":"C","files":2,"bytes":3,"dest":"/d"}])"}) {
    testing::write_text(file(), broken);
    EXPECT_TRUE(load_past_recoveries(app).empty());
    record_past_recovery(app, entry(5));
    EXPECT_EQ(testing::read_text(file()), write_past_recoveries({entry(5)}));
  }
  // An unknown key is read past and not written back.
  testing::write_text(file(), R"([{"at":1,"source":"Card","files":2,"bytes":3,"damaged":0,)"
                              R"("dest":"/d","colour":"red"}])");
  EXPECT_EQ(load_past_recoveries(app), std::vector<PastRecovery>{kParsed});
  record_past_recovery(app, entry(5));
  EXPECT_EQ(testing::read_text(file()), write_past_recoveries({entry(5), kParsed}));
}

TEST_F(History, TheFileIsReplacedWholeNotRewrittenInPlace) {
  record_past_recovery(app, entry(1));
  const std::string before = testing::read_text(file());
  // A second name for the file as it is now: writing in place would change it too.
  fs::create_hard_link(file(), data.path() / "held");
  record_past_recovery(app, entry(2));
  EXPECT_EQ(testing::read_text(data.path() / "held"), before);
  EXPECT_EQ(load_past_recoveries(app), (std::vector<PastRecovery>{entry(2), entry(1)}));
  // Nothing is left beside it.
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(file().parent_path())) {
    names.push_back(e.path().filename().string());
  }
  EXPECT_EQ(names, std::vector<std::string>{"history.json"});
}

TEST_F(History, AFailedWriteLeavesTheOldHistoryWhole) {
  std::vector<PastRecovery> stored;
  for (std::uint64_t at = 1; at <= 3; ++at) stored.push_back(entry(at));
  testing::write_text(file(), write_past_recoveries(stored));

  testing::with_full_disk_after(64, [&] { record_past_recovery(app, entry(4)); });

  EXPECT_EQ(load_past_recoveries(app), stored);
  std::size_t entries = 0;
  for (const auto& e : fs::directory_iterator(file().parent_path())) {
    (void)e;
    ++entries;
  }
  EXPECT_EQ(entries, 1u);
}

// A file the program did not write costs no more to answer than one it did: past
// kHistoryMaxBytes it is no history at all, below it the 200 newest entries are answered.
TEST_F(History, AnOversizedFileIsRefusedAndALongOneCut) {
  std::vector<PastRecovery> many;
  for (std::uint64_t at = 20'000; at >= 1; --at) many.push_back(entry(at));
  const std::string all = write_past_recoveries(many);
  ASSERT_GT(all.size(), kHistoryMaxBytes);
  // The longest run of whole entries that fits, padded with blanks to exactly the limit.
  const std::string fitting = all.substr(0, all.rfind("},{", kHistoryMaxBytes - 2) + 1) + "]";
  ASSERT_GT(static_cast<std::size_t>(std::count(fitting.begin(), fitting.end(), '{')),
            MAX_PAST_RECOVERIES);
  const std::string at_limit = fitting + std::string(kHistoryMaxBytes - fitting.size(), ' ');

  testing::write_text(file(), at_limit);
  const auto newest = load_past_recoveries(app);
  EXPECT_EQ(newest, std::vector<PastRecovery>(many.begin(), many.begin() + MAX_PAST_RECOVERIES));

  testing::write_text(file(), at_limit + " ");
  EXPECT_TRUE(load_past_recoveries(app).empty());
  testing::write_text(file(), all);
  EXPECT_TRUE(load_past_recoveries(app).empty());
  // One entry whose source is 50 MB long.
  testing::write_text(file(), R"([{"at":1,"source":")" + std::string(50'000'000, 'S') +
                                  R"(","files":2,"bytes":3,"damaged":0,"dest":"/d"}])");
  EXPECT_TRUE(load_past_recoveries(app).empty());
  // The next recovery replaces an oversized file by a history of its own.
  record_past_recovery(app, entry(30'000));
  EXPECT_EQ(load_past_recoveries(app), std::vector<PastRecovery>{entry(30'000)});
}

std::string repeated(std::string_view piece, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += piece;
  return out;
}

TEST(PastRecoveries, TextsAreCutAtACharacterBoundary) {
  // An odd number of bytes before two-byte characters: the limit falls inside one of them.
  const std::string ascii = std::string(1, '/').append(2046, 'x');
  const std::string text = R"([{"at":1,"source":")" + std::string(kHistoryMaxBytes, 'S') +
                           R"(","files":2,"bytes":3,"damaged":0,"dest":")" + ascii +
                           repeated("\\u00e9", 2048) + R"("}])";
  const auto parsed = parse_past_recoveries(text);
  ASSERT_EQ(parsed.size(), 1u);
  EXPECT_EQ(parsed[0].source, std::string(kHistoryMaxText, 'S'));
  EXPECT_EQ(parsed[0].dest, ascii + repeated("\xC3\xA9", 1024));
  EXPECT_EQ(parsed[0].dest.size(), kHistoryMaxText - 1);
  EXPECT_LT(write_past_recoveries(parsed).size(), 3 * kHistoryMaxText);
}

// Whatever the program writes it reads back: with texts at their longest and every character
// escaped, the oldest entries give way so the file stays within what reading accepts.
TEST_F(History, AWrittenHistoryAlwaysReadsBack) {
  const std::string escaped(kHistoryMaxText, '\x01');
  auto long_entry = [&](std::uint64_t at) { return PastRecovery{at, escaped, 1, 1, 0, escaped}; };
  std::vector<PastRecovery> stored;
  for (std::uint64_t at = 21; at >= 1; --at) stored.push_back(long_entry(at));
  testing::write_text(file(), write_past_recoveries(stored));
  ASSERT_EQ(load_past_recoveries(app), stored);

  record_past_recovery(app, PastRecovery{22, escaped + "more", 1, 1, 0, escaped + "more"});
  EXPECT_LE(std::filesystem::file_size(file()), kHistoryMaxBytes);
  const auto after = load_past_recoveries(app);
  ASSERT_EQ(after.size(), stored.size());
  EXPECT_EQ(after.front(), long_entry(22));
  EXPECT_EQ(after.back(), long_entry(2));
}

TEST_F(History, NoDataFolderNoHistory) {
  app.folders = std::make_shared<testing::FixedFolders>("", cache.path());
  EXPECT_FALSE(history_path(app));
  record_past_recovery(app, entry(1));
  EXPECT_TRUE(load_past_recoveries(app).empty());
}

}  // namespace
}  // namespace tsn
