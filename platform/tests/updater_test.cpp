// The updater against a local https server: what it offers, what it installs, and that every
// way an install can fail leaves the installed program as it was.
#include "platform/updater.h"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/tests/update_fixture.h"

namespace tsn {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::ArchiveEntry;
using test::release_comment;

// The download is listed under this platform key in the feed, and the signed comment names it too.
// options() passes the same value, so changing it here changes both sides together.
constexpr std::string_view kPlatform = "linux-x86_64";

// Returns the names of a folder's direct entries, sorted so that the result does not depend on
// directory order. expect_untouched uses it to find anything left beside the installed tree.
std::vector<std::string> listing(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

// Builds a feed that lists a download for kPlatform only. Passing nullptr as notes gives a JSON
// null; the feed test uses this for its null-notes case.
std::string feed(std::string_view version, const std::string& url, const std::string& signature,
                 nlohmann::json notes = "Faster scans.") {
  nlohmann::json platforms;
  platforms[std::string(kPlatform)] = {{"url", url}, {"signature", signature}};
  return nlohmann::json{{"version", version}, {"notes", notes}, {"platforms", platforms}}.dump();
}

// Each test gets its own server, signing key and temporary folder. The installed tree sits at
// place_/tessarin, so anything left in place_ beside it can be detected.
class UpdaterTest : public ::testing::Test {
 protected:
  // The old tree is recorded only after it is written, so every failure case can compare against
  // the same before_.
  void SetUp() override {
    test::write_whole(installed_ / "tessarin", "old program");
    test::write_whole(installed_ / "tsn-imgtool", "old tool");
    test::write_whole(installed_ / "share" / "readme", "old readme");
    before_ = test::tree_of(installed_);
  }

  UpdaterOptions options() const {
    UpdaterOptions o;
    o.endpoint = server_.url("/updates/latest.json");
    o.public_key = key_.public_setting();
    o.current_version = "1.0.0";
    o.platform = kPlatform;
    o.install_dir = installed_;
    o.program_name = "tessarin";
    o.ca_file = server_.ca_file();
    return o;
  }

  // The archive asks for a setuid 04755 tool and a world-writable 0777 folder and 0666 file. It
  // also holds links that stay inside the tree. The good-update test checks that the installed
  // modes come out as 0755 and 0644 anyway.
  static std::vector<ArchiveEntry> new_tree() {
    return {{"./", ArchiveEntry::Dir, "", 0755},
            {"./tessarin", ArchiveEntry::File, "new program", 0755},
            {"./tsn-imgtool", ArchiveEntry::File, "new tool", 04755},
            {"./share", ArchiveEntry::Dir, "", 0777},
            {"./share/readme", ArchiveEntry::File, "new readme", 0666},
            {"./share/latest", ArchiveEntry::Link, "readme"},
            {"./share/program", ArchiveEntry::Link, "../tessarin"}};
  }

  // Publishes archive at path and a feed offering version with it, signed as given.
  void publish(std::string_view version, const std::string& archive, const std::string& signature,
               const std::string& path = "/files/update.tar.gz") const {
    // Each publish overwrites the feed, so the last publish decides what check() sees.
    server_.put(path, archive);
    server_.put("/updates/latest.json", feed(version, server_.url(path), signature));
  }

  // Runs build, check and download in order and stops at the first failed step. An empty offer
  // becomes the failure "nothing offered", so every refusal reaches the caller as a single
  // TextResult.
  TextResult<void> install(const UpdaterOptions& o) const {
    auto updater = Updater::build(o);
    if (!updater) return TextResult<void>::failure(updater.error());
    auto offered = updater->check();
    if (!offered) return TextResult<void>::failure(offered.error());
    if (!offered.value()) return TextResult<void>::failure("nothing offered");
    return updater->download_and_install(**offered);
  }

  // The tree must match before_, and the parent folder must hold only the installed folder. A
  // staging or backup folder left beside it therefore fails this check too.
  void expect_untouched() const {
    EXPECT_EQ(test::tree_of(installed_), before_);
    EXPECT_EQ(listing(place_.path()), std::vector<std::string>{"tessarin"});
  }

  test::UpdateServer server_;
  test::SigningKey key_;
  testing::TempDir place_;
  fs::path installed_ = place_.path() / "tessarin";
  std::map<std::string, std::string> before_;
};

TEST_F(UpdaterTest, AGoodUpdateReplacesTheWholeTreeAndTheOldOneIsGone) {
  const std::string archive = test::tar_gz(new_tree());
  publish("1.1.0", archive, key_.sign(archive, release_comment("1.1.0", kPlatform)));

  auto updater = Updater::build(options());
  ASSERT_TRUE(updater) << updater.error();
  auto offered = updater->check();
  ASSERT_TRUE(offered) << offered.error();
  ASSERT_TRUE(offered.value());
  EXPECT_EQ(offered.value()->version, "1.1.0");
  EXPECT_EQ(offered.value()->notes, "Faster scans.");
  const auto installed = updater->download_and_install(**offered);
  ASSERT_TRUE(installed) << installed.error();

  // tree_of lists folders with a trailing slash and links as "-> target", and leaves out the root.
  // Links keep the targets the archive gave them.
  const std::map<std::string, std::string> expected{{"share/", ""},
                                                    {"share/latest", "-> readme"},
                                                    {"share/program", "-> ../tessarin"},
                                                    {"share/readme", "new readme"},
                                                    {"tessarin", "new program"},
                                                    {"tsn-imgtool", "new tool"}};
  EXPECT_EQ(test::tree_of(installed_), expected);
  // The old tree went with the staging folder; nothing else is left beside the new one.
  EXPECT_EQ(listing(place_.path()), std::vector<std::string>{"tessarin"});
  // Modes are the program's own, whatever the archive asked for.
  struct Mode {
    const char* path;
    mode_t mode;
  };
  // The empty path stands for the installed folder itself. The 07777 mask keeps the setuid, setgid
  // and sticky bits, so the 04755 the archive asked for would show up as a mismatch.
  for (const Mode m : {Mode{"", 0755}, Mode{"tessarin", 0755}, Mode{"tsn-imgtool", 0755},
                       Mode{"share", 0755}, Mode{"share/readme", 0644}}) {
    struct stat st {};
    ASSERT_EQ(::lstat((installed_ / m.path).c_str(), &st), 0) << m.path;
    EXPECT_EQ(st.st_mode & 07777, m.mode) << m.path;
  }
}

TEST_F(UpdaterTest, TheWholeFileSignedWithoutPrehashingIsAcceptedToo) {
  const std::string archive = test::tar_gz(new_tree());
  publish("1.1.0", archive, key_.sign(archive, release_comment("1.1.0", kPlatform), false));
  const auto installed = install(options());
  ASSERT_TRUE(installed) << installed.error();
  EXPECT_EQ(test::read_whole(installed_ / "tessarin"), "new program");
}

TEST_F(UpdaterTest, OnlyAGreaterVersionIsOfferedAndNothingIsDownloadedOtherwise) {
  const std::string archive = test::tar_gz(new_tree());
  struct Case {
    const char* version;
    bool offered;
  };
  // Each version is compared with current_version 1.0.0. "1.0" equals it, "1.10" is greater
  // because parts compare as numbers (10 > 0), and "2" is greater by its first part alone.
  for (const Case c : {Case{"1.0.0", false}, Case{"1.0", false}, Case{"0.9.12", false},
                       Case{"1.0.1", true}, Case{"1.10", true}, Case{"2", true}}) {
    publish(c.version, archive, key_.sign(archive, release_comment(c.version, kPlatform)));
    auto updater = Updater::build(options());
    ASSERT_TRUE(updater) << updater.error();
    auto offered = updater->check();
    ASSERT_TRUE(offered) << c.version << ": " << offered.error();
    EXPECT_EQ(offered.value().has_value(), c.offered) << c.version;
  }
  // The loop only calls check(), so every logged request must be the feed and never an archive.
  for (const std::string& path : server_.requests()) EXPECT_EQ(path, "/updates/latest.json");
}

TEST(CompareVersions, ComparesNumbersPartByPart) {
  struct Case {
    const char* a;
    const char* b;
    std::optional<int> order;
  };
  // order is -1, 0 or 1 as a is below, equal to or above b, and nullopt means the pair cannot be
  // compared. Leading zeros and missing trailing parts compare equal. Numbers too long for 64 bits
  // still order. Empty parts, letters and suffixes are refused.
  const Case cases[] = {
      {"1.0.0", "1.0.0", 0},
      {"1.10.0", "1.9.9", 1},
      {"1.0", "1.0.0", 0},
      {"01.2", "1.2", 0},
      {"2", "10", -1},
      {"99999999999999999999999", "99999999999999999999998", 1},
      {"1.a", "1.0", std::nullopt},
      {"1..2", "1.0", std::nullopt},
      {"", "1.0", std::nullopt},
      {"1.0.0-beta", "1.0.0", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(compare_versions(c.a, c.b), c.order) << c.a << " " << c.b;
}

TEST_F(UpdaterTest, KeysAreTakenAsAKeyFileOrAKeyLineAndNothingElse) {
  struct Case {
    std::string key;
    bool accepted;
  };
  // A key is accepted as the Base64 of a whole key file, as the bare key line, or as the key
  // file's plain text. A line cut to 40 characters and one tagged "Ex" instead of "Ed" are
  // refused.
  const Case cases[] = {
      {key_.public_setting(), true},
      {key_.public_line(), true},
      {"untrusted comment: minisign public key\n" + key_.public_line() + "\n", true},
      {"", false},
      {"not base64 at all", false},
      // A key line cut short, and one of another algorithm.
      {key_.public_line().substr(0, 40), false},
      {test::base64("Ex" + key_.id + std::string(32, 'k')), false},
  };
  for (const Case& c : cases) {
    UpdaterOptions o = options();
    o.public_key = c.key;
    // Only build() runs here, so a bad key must be rejected before any request is made.
    EXPECT_EQ(Updater::build(o).ok(), c.accepted) << c.key;
  }
}

TEST_F(UpdaterTest, AnAddressThatIsNotHttpsIsRefusedBeforeAnyRequest) {
  for (const std::string& endpoint :
       {server_.url("/updates/latest.json", "http"), server_.url("/updates/latest.json", "ftp"),
        std::string("file:///etc/passwd"), std::string("no address at all"), std::string()}) {
    UpdaterOptions o = options();
    o.endpoint = endpoint;
    auto updater = Updater::build(o);
    ASSERT_FALSE(updater) << endpoint;
    EXPECT_FALSE(updater.error().empty());
  }
  // The empty request log shows that each address was refused inside build() and never reached the
  // server.
  EXPECT_EQ(server_.requests(), std::vector<std::string>{});
}

TEST_F(UpdaterTest, FeedsAreReadForVersionNotesAndThisPlatformsDownload) {
  const std::string url = server_.url("/files/update.tar.gz");
  // Only the platforms are replaced, with linux-aarch64 alone, so the feed stays valid but has
  // nothing for kPlatform.
  nlohmann::json other_platform = nlohmann::json::parse(feed("1.1.0", url, "sig"));
  other_platform["platforms"] = {{"linux-aarch64", {{"url", url}, {"signature", "sig"}}}};
  nlohmann::json no_notes = nlohmann::json::parse(feed("1.1.0", url, "sig"));
  no_notes.erase("notes");
  struct Case {
    const char* name;
    std::string body;
    std::optional<std::string> notes;
    std::string error;  // empty when the update is offered
  };
  // A signature of 2u << 20 = 2097152 bytes pushes the body past the 1048576-byte limit named in
  // the error, while the feed is otherwise well formed.
  const Case cases[] = {
      {"notes", feed("1.1.0", url, "sig"), "Faster scans.", ""},
      {"null notes", feed("1.1.0", url, "sig", nullptr), std::nullopt, ""},
      {"no notes", no_notes.dump(), std::nullopt, ""},
      {"another platform only", other_platform.dump(), std::nullopt,
       "The update feed has no download for linux-x86_64."},
      {"not JSON", "<html>", std::nullopt, "The update feed is not a JSON object."},
      {"no version", R"({"notes":"x"})", std::nullopt, "The update feed does not name a version."},
      {"too large", feed("1.1.0", url, std::string(2u << 20, 's')), std::nullopt,
       "The update feed is larger than 1048576 bytes."},
  };
  for (const Case& c : cases) {
    server_.put("/updates/latest.json", c.body);
    auto updater = Updater::build(options());
    ASSERT_TRUE(updater) << updater.error();
    auto offered = updater->check();
    if (c.error.empty()) {
      // "null notes" and "no notes" both expect nullopt, so a null and a missing field are read
      // alike.
      ASSERT_TRUE(offered && offered.value()) << c.name;
      EXPECT_EQ(offered.value()->notes, c.notes) << c.name;
    } else {
      ASSERT_FALSE(offered) << c.name;
      EXPECT_EQ(offered.error(), c.error) << c.name;
    }
  }
  UpdaterOptions missing = options();
  missing.endpoint = server_.url("/status/404");
  // build() is dereferenced without a check because only the endpoint differs from options(),
  // which the earlier cases already built successfully.
  auto offered = Updater::build(missing)->check();
  ASSERT_FALSE(offered);
  EXPECT_EQ(offered.error(), "The update feed answered with status 404.");
}

TEST_F(UpdaterTest, EveryFailedInstallLeavesTheInstalledTreeAsItWas) {
  const std::string good = test::tar_gz(new_tree());
  const std::string comment = release_comment("1.1.0", kPlatform);
  // A second key pair made in the test. Its signatures are valid but carry an id and key that the
  // options do not name.
  const test::SigningKey stranger;
  // Appends the extra entries after the good tree, so each hostile archive still holds the program
  // and can fail only on what was added.
  auto with = [](std::vector<ArchiveEntry> entries, std::vector<ArchiveEntry> more) {
    entries.insert(entries.end(), more.begin(), more.end());
    return entries;
  };
  struct Case {
    const char* name;
    std::function<void(UpdaterOptions&)> publish;
    std::string error;  // what the failure's text begins with
  };
  // The returned closure copies archive and text so it stays valid after this call returns. It
  // captures this so that publish still reaches the fixture's server when the case runs.
  auto signed_as = [&](const std::string& archive, const std::string& text) {
    return [this, archive, text](UpdaterOptions&) { publish("1.1.0", archive, text); };
  };
  auto hostile = [&](std::vector<ArchiveEntry> entries) {
    const std::string archive = test::tar_gz(entries);
    return signed_as(archive, key_.sign(archive, comment));
  };
  std::string tampered_comment = key_.sign(good, comment);
  // "version:1.1.0" and "version:1.1.1" are both 13 characters long. Only the trusted comment
  // changes, so the signature over the archive still matches but the global signature over
  // signature plus comment does not.
  tampered_comment.replace(tampered_comment.find("version:1.1.0"), 13, "version:1.1.1");
  // Half the archive, signed as it is, passes every signature check, so the failure has to come
  // from unpacking.
  const std::string cut = good.substr(0, good.size() / 2);
  const std::vector<Case> cases = {
      {"a signature of other bytes", signed_as(good, key_.sign(good + "x", comment)),
       "The update's signature does not match the downloaded archive."},
      {"another publisher's key", signed_as(good, stranger.sign(good, comment)),
       "The update is signed with another key."},
      {"a signature of another version",
       signed_as(good, key_.sign(good, release_comment("1.0.5", kPlatform))),
       "The update's signature is not for version 1.1.0 on linux-x86_64."},
      {"a signature for another platform",
       signed_as(good, key_.sign(good, release_comment("1.1.0", "linux-aarch64"))),
       "The update's signature is not for version 1.1.0 on linux-x86_64."},
      {"a comment changed after signing", signed_as(good, tampered_comment),
       "The update's signed comment does not verify."},
      {"no signature", signed_as(good, "RWQ="), "The update's signature could not be read."},
      {"an archive over plain http",
       [&](UpdaterOptions&) {
         // The feed points at an http address for the archive. The last loop of the test checks
         // that this path was never requested.
         server_.put("/files/plain.tar.gz", good);
         server_.put(
             "/updates/latest.json",
             feed("1.1.0", server_.url("/files/plain.tar.gz", "http"), key_.sign(good, comment)));
       },
       "Updates are only fetched over https"},
      {"a transfer cut short",
       [&](UpdaterOptions&) {
         server_.put("/files/update.tar.gz", good);
         // The signature covers the whole archive, but the URL goes through the server's
         // /truncate/ path. The expected text is a download failure rather than a signature
         // mismatch.
         server_.put(
             "/updates/latest.json",
             feed("1.1.0", server_.url("/truncate/files/update.tar.gz"), key_.sign(good, comment)));
       },
       "Could not download the update: "},
      {"an archive cut short, signed as cut", signed_as(cut, key_.sign(cut, comment)),
       "The update archive could not be unpacked: "},
      // Its time runs out however busy the machine is.
      {"a download that stalls",
       [&](UpdaterOptions& o) {
         // With a one-second archive timeout on the /stall/ path, the install ends on its own
         // timeout instead of waiting for the server.
         o.archive_timeout = 1s;
         server_.put("/updates/latest.json",
                     feed("1.1.0", server_.url("/stall/update.tar.gz"), key_.sign(good, comment)));
       },
       "Could not download the update: "},
      {"an archive that is not found",
       [&](UpdaterOptions&) {
         server_.put("/updates/latest.json",
                     feed("1.1.0", server_.url("/status/404"), key_.sign(good, comment)));
       },
       "Download request failed with status: 404"},
      {"an archive over its cap",
       [&](UpdaterOptions& o) {
         // The cap is one byte below the real size, so an archive of exactly good.size() bytes is
         // over it.
         o.max_archive_bytes = good.size() - 1;
         publish("1.1.0", good, key_.sign(good, comment));
       },
       "The update archive is larger than "},
      {"an absolute path",
       hostile(with(new_tree(), {{(place_.path() / "planted").string(), ArchiveEntry::File, "x"}})),
       "The update archive holds an entry outside its folder: "},
      {"a path up out of the tree",
       hostile(with(new_tree(), {{"share/../../planted", ArchiveEntry::File, "x"}})),
       "The update archive holds an entry outside its folder: "},
      {"a link out by an absolute target",
       hostile(with(new_tree(), {{"out", ArchiveEntry::Link, place_.path().string()},
                                 {"out/planted", ArchiveEntry::File, "x"}})),
       "The update archive holds a link that leads outside it: out"},
      {"a link out by climbing",
       hostile(with(new_tree(), {{"share/out", ArchiveEntry::Link, "../.."},
                                 {"share/out/planted", ArchiveEntry::File, "x"}})),
       "The update archive holds a link that leads outside it: share/out"},
      {"a link that climbs after a name",
       hostile(with(new_tree(), {{"up", ArchiveEntry::Link, "share/../.."}})),
       "The update archive holds a link that leads outside it: up"},
      {"a file written through a link",
       hostile(with(new_tree(), {{"inside", ArchiveEntry::Link, "share"},
                                 {"inside/planted", ArchiveEntry::File, "x"}})),
       "The update could not be written: "},
      {"a hard link",
       hostile(with(new_tree(), {{"passwd", ArchiveEntry::HardLink, "/etc/passwd"}})),
       "The update archive holds an entry of a kind it may not: passwd"},
      {"a tree without the program",
       hostile({{"./", ArchiveEntry::Dir, "", 0755},
                {"./tsn-imgtool", ArchiveEntry::File, "new tool", 0755}}),
       "The update archive does not hold the program."},
  };
  // Each case republishes over the previous feed. The full install must then fail with the
  // expected prefix, leave the tree and its parent folder as they were, and plant nothing in
  // place_.
  for (const Case& c : cases) {
    UpdaterOptions o = options();
    c.publish(o);
    const auto installed = install(o);
    ASSERT_FALSE(installed) << c.name;
    // Only the start of the text is compared, because several messages end in details such as a
    // reason or a path.
    EXPECT_EQ(installed.error().substr(0, c.error.size()), c.error)
        << c.name << ": " << installed.error();
    expect_untouched();
    EXPECT_FALSE(fs::exists(place_.path() / "planted")) << c.name;
  }
  // The plain-http archive was refused before it was asked for.
  for (const std::string& path : server_.requests()) EXPECT_NE(path, "/files/plain.tar.gz");
}

// The first install holds the lock from before its download starts until it ends, which here
// is only once the second has been refused.
TEST_F(UpdaterTest, AnotherInstallWhileOneDownloadsIsRefused) {
  const std::string archive = test::tar_gz(new_tree());
  server_.put("/updates/latest.json",
              feed("1.1.0", server_.url("/stall/update.tar.gz"),
                   key_.sign(archive, release_comment("1.1.0", kPlatform))));
  // first is written by the thread and read only after join(), so no other synchronisation is
  // needed.
  TextResult<void> first;
  std::atomic<bool> first_ended{false};
  std::thread installing([&] {
    first = install(options());
    first_ended = true;
  });
  auto asked = [&] {
    for (const std::string& path : server_.requests()) {
      if (path == "/stall/update.tar.gz") return true;
    }
    return false;
  };
  // Waits until the first install has asked for the stalled archive, by which time it holds the
  // lock. first_ended stops the wait early if the first install failed before the download.
  EXPECT_TRUE(testing::eventually([&] { return asked() || first_ended; }, 20ms));
  const auto second = install(options());
  // The stall is released only after the second install has returned, so the first holds the lock
  // for the whole attempt. Release closes the connection unanswered, which is why the first ends
  // in a download failure.
  server_.release_stalls();
  installing.join();

  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), kUpdateInProgress);
  ASSERT_FALSE(first);
  // The first 30 characters are exactly "Could not download the update:", so the reason after them
  // is free to vary.
  EXPECT_EQ(first.error().substr(0, 30), "Could not download the update:") << first.error();
  expect_untouched();
}

}  // namespace
}  // namespace tsn
