// check_update and install_update through the dispatcher, against a feed served under the
// configured site address by a local https server.
#include <algorithm>
#include <atomic>

#include <fmt/format.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "app/tests/test_app.h"
#include "app/update_commands.h"
#include "platform/tests/update_fixture.h"

namespace tsn {
namespace {

namespace fs = std::filesystem;
using test::ArchiveEntry;
using testing::TestApp;

constexpr std::string_view kPlatform = "linux-x86_64";

// Each test gets its own https server, signing key and install folder; the folder holds one
// program file whose tree is recorded before any call, so a test can prove an install left it
// exactly as it was.
class UpdateCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    // The program is written before the tree is recorded, so before_ holds that one file with its
    // old text.
    test::write_whole(installed_ / "tessarin", "old program");
    before_ = test::tree_of(installed_);
    // update_feed_address appends "/updates/latest.json" to site_base, so every feed request lands
    // on this server; the key, CA file, install folder and platform then make it an updater that
    // trusts this server and reads this key.
    app_.config.site_base = server_.url("");
    app_.config.update_pubkey = key_.public_setting();
    app_.handle.updater.ca_file = server_.ca_file();
    app_.handle.updater.install_dir = installed_;
    app_.handle.updater.program_name = "tessarin";
    app_.handle.updater.platform = kPlatform;
    // The restart hook only counts, so install_update_command returns after it and the call gets
    // an answer that the test can wait for.
    app_.handle.restart = [this] { ++restarts_; };
  }

  // Publishes an archive of a new program and a feed offering version with it.
  void publish(std::string_view version, nlohmann::json notes, std::string_view signed_version) {
    // The new program's text differs from "old program", so reading the installed file shows
    // whether an install replaced it.
    const std::string archive =
        test::tar_gz({{"./", ArchiveEntry::Dir, "", 0755},
                      {"./tessarin", ArchiveEntry::File, "new program", 0755}});
    server_.put("/files/update.tar.gz", archive);
    nlohmann::json feed{{"version", version}};
    // A discarded value leaves "notes" out of the feed altogether, while null writes it as null;
    // both must come back as null notes.
    if (!notes.is_discarded()) feed["notes"] = notes;
    // The signature's comment names signed_version, not version, so a test can offer an archive
    // signed for another release.
    feed["platforms"][std::string(kPlatform)] = {
        {"url", server_.url("/files/update.tar.gz")},
        {"signature", key_.sign(archive, test::release_comment(signed_version, kPlatform))}};
    server_.put("/updates/latest.json", feed.dump());
  }

  bool archive_requested() const {
    const auto requests = server_.requests();
    return std::find(requests.begin(), requests.end(), "/files/update.tar.gz") != requests.end();
  }

  test::UpdateServer server_;
  test::SigningKey key_;
  testing::TempDir place_;
  fs::path installed_ = place_.path() / "tessarin";
  std::map<std::string, std::string> before_;
  TestApp app_;
  std::atomic<int> restarts_ = 0;
};

// Only a newer version is offered: 1.0.0 and 0.9 both answer null, and a missing or null note both
// answer null notes.
TEST_F(UpdateCommands, CheckUpdateAnswersTheOfferedVersionAndItsNotesOrNull) {
  struct Case {
    const char* version;
    nlohmann::json notes;
    const char* answer;
  };
  const Case cases[] = {
      {"1.1.0", "Faster scans.", R"({"version":"1.1.0","notes":"Faster scans."})"},
      {"1.1.0", nullptr, R"({"version":"1.1.0","notes":null})"},
      {"1.1.0", nlohmann::json(nlohmann::json::value_t::discarded),
       R"({"version":"1.1.0","notes":null})"},
      {"1.0.0", "Same again.", "null"},
      {"0.9", "Older.", "null"},
  };
  for (const Case& c : cases) {
    // Each publish overwrites both files on the server, so every call sees only its own case's
    // feed.
    publish(c.version, c.notes, c.version);
    EXPECT_EQ(app_.call("check_update"), Answer::json_text(c.answer)) << c.version;
  }
  // Checking alone never downloads the archive or touches the installed program.
  EXPECT_FALSE(archive_requested());
  EXPECT_EQ(test::tree_of(installed_), before_);
}

TEST_F(UpdateCommands, InstallUpdateChecksByItselfInstallsAndAsksForTheRestart) {
  publish("1.1.0", "Faster scans.", "1.1.0");
  // The stand-in restart comes back, so the call is answered; a real one never is.
  EXPECT_EQ(app_.call("install_update"), Answer::null());
  EXPECT_EQ(restarts_, 1);
  EXPECT_EQ(test::read_whole(installed_ / "tessarin"), "new program");
}

TEST_F(UpdateCommands, InstallUpdateWithNothingNewerDownloadsNothing) {
  publish("1.0.0", "Same again.", "1.0.0");
  EXPECT_EQ(app_.call("install_update"), Answer::null());
  EXPECT_FALSE(archive_requested());
  EXPECT_EQ(restarts_, 0);
  EXPECT_EQ(test::tree_of(installed_), before_);
}

// The feed says 1.1.0 but the signature names 1.0.9, so the updater refuses the archive.
TEST_F(UpdateCommands, FailuresAnswerTheUpdatersTextAndLeaveTheProgramAsItWas) {
  publish("1.1.0", "Faster scans.", "1.0.9");
  EXPECT_EQ(app_.call("install_update"),
            Answer::error("The update's signature is not for version 1.1.0 on linux-x86_64."));

  app_.config.site_base = server_.url("", "http");
  const Answer refused = Answer::error(
      fmt::format("Updates are only fetched over https, and {}/updates/latest.json is not an "
                  "https address.",
                  app_.config.site_base));
  // Requests are counted before the http calls, so the refusal is shown to come before anything is
  // fetched.
  const std::size_t asked = server_.requests().size();
  EXPECT_EQ(app_.call("check_update"), refused);
  EXPECT_EQ(app_.call("install_update"), refused);
  EXPECT_EQ(server_.requests().size(), asked);

  EXPECT_EQ(restarts_, 0);
  EXPECT_EQ(test::tree_of(installed_), before_);
  // The install folder is the only entry left beside it: a failed install leaves no temporary or
  // backup file there.
  EXPECT_EQ(std::distance(fs::directory_iterator(place_.path()), fs::directory_iterator()), 1);
}

TEST_F(UpdateCommands, InstallUpdateThatCannotReplaceTheProgramFailsBeforeAskingTheFeed) {
  publish("1.1.0", "Faster scans.", "1.1.0");
  // check_replaceable fails on the missing folder before check runs, so the server receives no
  // request at all.
  app_.handle.updater.install_dir = place_.path() / "gone";
  const Answer missing = app_.call("install_update");
  ASSERT_FALSE(missing.ok);
  EXPECT_EQ(missing.text.rfind("Could not find the installed program: ", 0), 0u) << missing.text;
  EXPECT_TRUE(server_.requests().empty());

  // Root may write anywhere, so only another user meets a copy installed for all users.
  if (::geteuid() == 0) GTEST_SKIP() << "root may replace any folder";
  app_.handle.updater.install_dir = installed_;
  // Without write permission on the folder that holds the install folder, the program cannot be
  // replaced; permission is restored right after the call so the temporary folder can still be
  // removed.
  fs::permissions(place_.path(), fs::perms::owner_read | fs::perms::owner_exec);
  const Answer refused = app_.call("install_update");
  fs::permissions(place_.path(), fs::perms::owner_all);
  EXPECT_EQ(refused, Answer::error(std::string(kInstalledForAllUsers)));
  EXPECT_TRUE(server_.requests().empty());
  EXPECT_EQ(test::tree_of(installed_), before_);
}

TEST(UpdateSettings, TheBuiltInKeyIsAPublicKeyTheUpdaterTakes) {
  TestApp app;
  app.handle.updater.install_dir = app.home.path();
  app.handle.updater.program_name = "tessarin";
  // make_updater gives the updater the key from generate_config; building it succeeds only when
  // that key is accepted.
  auto updater = make_updater(app.handle);
  EXPECT_TRUE(updater) << updater.error();
  EXPECT_EQ(app.config.update_pubkey.size(), 152u);
}

}  // namespace
}  // namespace tsn
