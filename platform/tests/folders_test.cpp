// The user's folders from the environment: only absolute paths count, and the Pictures folder
// follows the user's own folder settings.
#include "platform/folders.h"

#include <pwd.h>
#include <stdlib.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/tests/machine_fixture.h"
#include "platform/tests/scoped_env.h"

namespace tsn {
namespace {

using test::FakeMachineRoot;
using test::ScopedEnv;

using Path = std::optional<std::filesystem::path>;

// Only an absolute value of either variable is used. A relative or empty value falls back to the
// folder under HOME, so "./cache" gives /home/bob/.cache.
TEST(Folders, XdgBaseFoldersTakeOnlyAbsolutePaths) {
  struct Case {
    const char* name;
    std::optional<std::string> data_var;
    std::optional<std::string> cache_var;
    Path data;
    Path cache;
  };
  const Case cases[] = {
      {"unset", std::nullopt, std::nullopt, "/home/bob/.local/share", "/home/bob/.cache"},
      {"absolute", "/xdg/data", "/xdg/cache", "/xdg/data", "/xdg/cache"},
      {"relative", "data", "./cache", "/home/bob/.local/share", "/home/bob/.cache"},
      {"empty", "", "", "/home/bob/.local/share", "/home/bob/.cache"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new ScopedEnv is made for each case, so each case sets its own variables.
    ScopedEnv env;
    env.set("HOME", "/home/bob");
    // A nullopt value is the "unset" case, kept apart from the empty string of the "empty" case.
    env.set("XDG_DATA_HOME", c.data_var);
    env.set("XDG_CACHE_HOME", c.cache_var);
    EXPECT_EQ(xdg_data_home(), c.data);
    EXPECT_EQ(xdg_cache_home(), c.cache);
  }
}

// The settings file's XDG_PICTURES_DIR is honoured when absolute or written below $HOME. HOME
// itself or a relative value falls back to Pictures under home.
TEST(Folders, PicturesFollowTheUserFolderSettings) {
  FakeMachineRoot home;
  struct Case {
    const char* name;
    std::string settings;  // empty: no settings file
    std::filesystem::path pictures;
  };
  const Case cases[] = {
      {"no settings", "", home.path() / "Pictures"},
      {"below home", "XDG_PICTURES_DIR=\"$HOME/Photos\"\n", home.path() / "Photos"},
      {"elsewhere", "# comment\nXDG_PICTURES_DIR=/data/pics\n", "/data/pics"},
      {"home itself means none set", "XDG_PICTURES_DIR=\"$HOME\"\n", home.path() / "Pictures"},
      {"relative", "XDG_PICTURES_DIR=pics\n", home.path() / "Pictures"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedEnv env;
    env.set("HOME", home.path().string());
    // XDG_CONFIG_HOME is cleared so the settings file is looked for under HOME/.config.
    env.set("XDG_CONFIG_HOME", std::nullopt);
    // Removes the previous case's settings file so each case sees only its own;
    // std::filesystem::remove just returns false when the file is absent.
    std::filesystem::remove(home.path() / ".config/user-dirs.dirs");
    if (!c.settings.empty()) home.file(".config/user-dirs.dirs", c.settings);
    EXPECT_EQ(pictures_folder(), c.pictures);
  }

  ScopedEnv env;
  env.set("HOME", home.path().string());
  // With XDG_CONFIG_HOME set, the settings file under it is the one read, giving
  // /from/config/home.
  env.set("XDG_CONFIG_HOME", (home.path() / "conf").string());
  home.file("conf/user-dirs.dirs", "XDG_PICTURES_DIR=/from/config/home\n");
  EXPECT_EQ(pictures_folder(), Path("/from/config/home"));
}

TEST(Folders, TheAccountAndTheProgram) {
  // The expected account name comes from the password database entry for the process's real user
  // id.
  const passwd* entry = ::getpwuid(::getuid());
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(user_name(), entry->pw_name);

  std::error_code ec;
  const std::filesystem::path folder = program_folder(ec);
  EXPECT_FALSE(ec);
  // program_folder must report no error and name the folder that holds the platform_tests binary.
  EXPECT_TRUE(std::filesystem::exists(folder / "platform_tests")) << folder;
}

}  // namespace
}  // namespace tsn
