#include "app/folders.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "test_app.h"

namespace tsn {
namespace {

FolderEnv env_with(std::optional<std::filesystem::path> home, std::optional<std::uint64_t> free) {
  FolderEnv env;
  env.home = std::move(home);
  env.user = "bob";
  env.computer_name = "Computer";
  env.free_space = [free](const std::filesystem::path&) { return free; };
  return env;
}

TEST(FolderInfo, BreadcrumbAndVolumeName) {
  struct Case {
    std::optional<std::string> home;
    std::string path;
    std::string display;
    std::string volume_name;
  };
  const std::vector<Case> cases = {
      {"/home/bob", "/home/bob", "", "Computer"},
      {"/home/bob", "/home/bob/", "", "Computer"},
      {"/home/bob", "/home/bob/Desktop/Recovered", "Desktop \u203a Recovered", "Computer"},
      {"/home/bob", "/home/bobby/x", "home \u203a bobby \u203a x", "Computer"},
      {"/home/bob", "/", "", "Computer"},
      {"/home/bob", "/media/bob/CARD/DCIM", "media \u203a bob \u203a CARD \u203a DCIM", "CARD"},
      {"/home/bob", "/media/bob", "media \u203a bob", ""},
      {"/home/bob", "/media/alice/CARD", "media \u203a alice \u203a CARD", "Computer"},
      {"/home/bob", "/run/media/bob/EOS_DIGITAL/DCIM",
       "run \u203a media \u203a bob \u203a EOS_DIGITAL \u203a DCIM", "EOS_DIGITAL"},
      {"/home/bob", "/mnt/usb", "mnt \u203a usb", "usb"},
      {"/home/bob", "/mnt", "mnt", ""},
      {"/home/bob", "/a/./b/../c", "a \u203a b \u203a .. \u203a c", "Computer"},
      {"/home/bob", "rel/dir", "dir", "Computer"},
      {std::nullopt, "/home/bob/x", "/ \u203a home \u203a bob \u203a x", "Computer"},
      {"", "/x", "/ \u203a x", "Computer"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto env = env_with(c.home ? std::optional<std::filesystem::path>(*c.home) : std::nullopt,
                        std::nullopt);
    const FolderInfo info = folder_info(c.path, env);
    EXPECT_EQ(info.path, c.path);
    EXPECT_EQ(info.display, c.display);
    EXPECT_EQ(info.volume, c.volume_name);  // no free space readable: the name alone
  }
}

TEST(FolderInfo, FreeSpaceIsMeasuredOnTheNearestExistingFolder) {
  testing::TempDir dir;
  std::filesystem::path measured;
  FolderEnv env = env_with(dir.path(), std::nullopt);
  env.free_space = [&](const std::filesystem::path& p) {
    measured = p;
    return std::optional<std::uint64_t>(1'500'000'000'000);
  };
  const auto missing = dir.path() / "not" / "yet";
  EXPECT_EQ(folder_info(missing.string(), env).volume, "Computer \u00b7 1.50 TB free");
  EXPECT_EQ(measured, dir.path());
  // A path the system cannot take is not measured at all.
  measured.clear();
  EXPECT_EQ(folder_info(std::string("/media/bob/CA\0RD", 16), env).volume,
            std::string("CA\0RD", 5));
  EXPECT_TRUE(measured.empty());
}

TEST(FolderInfo, RealStatisticsOfThisMachine) {
  testing::TempDir dir;
  FolderEnv env = FolderEnv::current();
  const FolderInfo info = folder_info(dir.path().string(), env);
  EXPECT_NE(info.volume.find(" free"), std::string::npos) << info.volume;
  EXPECT_FALSE(env.computer_name.empty());
}

TEST(FreeSpaceText, DecimalUnitsRoundedToNearest) {
  const std::vector<std::pair<std::uint64_t, std::string>> cases = {
      {1'000'000'000'000, "1.00 TB"},
      {999'999'999'999, "1000 GB"},
      {999'999'999, "1000 MB"},
      {1'000'000'000, "1 GB"},
      {500'000, "0 MB"},
      {1'500'000, "2 MB"},
      {2'500'000, "2 MB"},
      {0, "0 MB"},
      {245'400'000'000, "245 GB"},
      {UINT64_MAX, "18446744.07 TB"},
  };
  for (const auto& [bytes, text] : cases) EXPECT_EQ(free_space_text(bytes), text) << bytes;
}

TEST(ShellFolders, FollowTheXdgBaseFolders) {
  const auto keep = [](const char* name) {
    const char* v = std::getenv(name);
    return v ? std::optional<std::string>(v) : std::nullopt;
  };
  const auto home = keep("HOME"), data = keep("XDG_DATA_HOME"), cache = keep("XDG_CACHE_HOME");
  ::setenv("HOME", "/home/bob", 1);
  ::setenv("XDG_DATA_HOME", "/xdg/data", 1);
  ::setenv("XDG_CACHE_HOME", "relative/ignored", 1);
  auto folders = ShellFolders::for_identifier("app.tessarin.desktop");
  EXPECT_EQ(folders.data, std::filesystem::path("/xdg/data/app.tessarin.desktop"));
  EXPECT_EQ(folders.cache, std::filesystem::path("/home/bob/.cache/app.tessarin.desktop"));
  ::unsetenv("XDG_DATA_HOME");
  folders = ShellFolders::for_identifier("app.tessarin.desktop");
  EXPECT_EQ(folders.data, std::filesystem::path("/home/bob/.local/share/app.tessarin.desktop"));
  const auto restore = [](const char* name, const std::optional<std::string>& v) {
    if (v)
      ::setenv(name, v->c_str(), 1);
    else
      ::unsetenv(name);
  };
  restore("HOME", home);
  restore("XDG_DATA_HOME", data);
  restore("XDG_CACHE_HOME", cache);
}

}  // namespace
}  // namespace tsn
