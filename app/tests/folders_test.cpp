/*
 * Tests how a chosen folder is described to the user and checked before a scan. folder_info turns
 * a path into a breadcrumb relative to the home folder and a volume label with free space, reading
 * home, user, computer name and free space from a FolderEnv that each test fills in.
 * resolve_folder_target maps a folder to a listed drive and to its path on that drive's file
 * system through the DriveAccess functions, which FolderTargetMachine answers from real folders
 * and symbolic links under a temporary directory. The remaining tests cover drive JSON, free-space
 * wording, and how home and XDG folders are found from the environment.
 */
#include "app/folders.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>

#include "platform/tests/scoped_env.h"
#include "test_app.h"

namespace tsn {
namespace {

// An environment for user bob on a computer named Computer, whose free_space gives the same answer
// for every path; std::nullopt stands for free space that cannot be read.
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
  // Paths under home are shown from inside it, and home itself or the root show nothing;
  // /home/bobby is not under /home/bob because whole names are compared. Below media or run/media,
  // the name after the environment's own user is the volume; below mnt, the next name is. A mount
  // folder itself has an empty volume name, and anything else is on Computer. "." and ".." are
  // shown as written, not resolved. Without a usable home, the root appears as "/".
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
      // A relative path has no root to leave out: its first name is shown like the others.
      {"/home/bob", "rel/dir", "rel \u203a dir", "Computer"},
      {"/home/bob", "photos", "photos", "Computer"},
      {"/home/bob", "./photos", ". \u203a photos", "Computer"},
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

TEST(FolderInfo, BytesThatAreNotTextAreShownAsReplacementCharacters) {
  const FolderInfo info =
      folder_info("/media/bob/F\xC9TE/DCIM", env_with("/home/bob", std::nullopt));
  EXPECT_EQ(info.path, "/media/bob/F\uFFFDTE/DCIM");
  EXPECT_EQ(info.display, "media \u203a bob \u203a F\uFFFDTE \u203a DCIM");
  EXPECT_EQ(info.volume, "F\uFFFDTE");
}

TEST(FolderInfo, FreeSpaceIsMeasuredOnTheNearestExistingFolder) {
  testing::TempDir dir;
  std::filesystem::path measured;
  FolderEnv env = env_with(dir.path(), std::nullopt);
  env.free_space = [&](const std::filesystem::path& p) {
    measured = p;
    return std::optional<std::uint64_t>(1'500'000'000'000);
  };
  // Neither "not" nor "yet" exists, so the measurement falls back to the temporary folder, and
  // 1,500,000,000,000 bytes read as 1.50 TB after the computer's name.
  const auto missing = dir.path() / "not" / "yet";
  EXPECT_EQ(folder_info(missing.string(), env).volume, "Computer \u00b7 1.50 TB free");
  EXPECT_EQ(measured, dir.path());
  // Metadata is read through symbolic links: a link to a folder is measured as it stands, a
  // dangling one through its parent.
  std::filesystem::create_directory(dir.path() / "real");
  std::filesystem::create_directory_symlink(dir.path() / "real", dir.path() / "link");
  std::filesystem::create_directory_symlink(dir.path() / "gone", dir.path() / "dangling");
  folder_info((dir.path() / "link").string(), env);
  EXPECT_EQ(measured, dir.path() / "link");
  folder_info((dir.path() / "dangling").string(), env);
  EXPECT_EQ(measured, dir.path());
  // A path the system cannot take is not measured at all.
  measured.clear();
  // The length is passed because the path holds a NUL byte; the volume name keeps the NUL and has
  // no free space added.
  EXPECT_EQ(folder_info(std::string("/media/bob/CA\0RD", 16), env).volume,
            std::string("CA\0RD", 5));
  EXPECT_TRUE(measured.empty());
}

TEST(FolderInfo, RealStatisticsOfThisMachine) {
  testing::TempDir dir;
  FolderEnv env = FolderEnv::current();
  const FolderInfo info = folder_info(dir.path().string(), env);
  // Passes only if the real free-space query succeeds for the temporary folder.
  EXPECT_NE(info.volume.find(" free"), std::string::npos) << info.volume;
  EXPECT_FALSE(env.computer_name.empty());
}

TEST(FreeSpaceText, DecimalUnitsRoundedToNearest) {
  // Units are decimal and are chosen before rounding: 999,999,999,999 bytes is under a terabyte,
  // so it stays in GB and rounds up to "1000 GB". TB shows two decimals, GB and MB show whole
  // numbers, and nothing smaller than MB is used. Halves round to even, so 1.5 MB gives 2 and 2.5
  // MB also gives 2.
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

// A recorded machine under a temporary folder: a card mounted at media/bob/CARD with its DCIM
// folder also bound at home/bob/Pictures/Camera, this computer's own drive holding everything
// else, and a second internal disk that the drive list does not show. Like the system, it
// follows symbolic links to find a path's drive.
class FolderTargetMachine {
 public:
  // root_ is canonical because mount_of compares canonical paths against it, and the temporary
  // directory may itself be reached through a symbolic link.
  FolderTargetMachine() : root_(std::filesystem::canonical(dir_.path())) {
    for (const char* folder : {"home/bob/Desktop", "home/bob/Pictures/Camera/100CANON",
                               "media/bob/CARD/DCIM/100CANON", "media/bob/CARD2", "data/photos"}) {
      std::filesystem::create_directories(root_ / folder);
    }
    // Desktop/Camera leads into the card's DCIM folder, and Desktop/Card leads to the card's root.
    std::filesystem::create_directory_symlink(root_ / "media/bob/CARD/DCIM",
                                              root_ / "home/bob/Desktop/Camera");
    std::filesystem::create_directory_symlink(root_ / "media/bob/CARD",
                                              root_ / "home/bob/Desktop/Card");
  }

  const std::filesystem::path& root() const { return root_; }

  // Only the card and the internal drive are listed; sda, which holds data, never is.
  DriveAccess drives() const {
    DriveAccess drives;
    drives.list_disks = [] {
      return std::vector<SourceInfo>{
          {"sdb", "CARD", SourceKind::SdCard, "SD card \u00b7 FAT32 \u00b7 USB reader",
           31'914'983'424, std::nullopt, Chance::High, false},
          {"nvme0n1", "Computer", SourceKind::ThisMac, "Internal SSD \u00b7 ext4", 500'000'000'000,
           std::nullopt, Chance::Low, true}};
    };
    // The device is still answered after lose_mount_points, so only the mount-point and mount-root
    // steps fail then.
    drives.device_for_path = [this](std::string_view path) -> std::optional<std::string> {
      auto mount = mount_of(path);
      if (!mount) return std::nullopt;
      return mount->disk;
    };
    drives.mount_point_for_path = [this](std::string_view path) -> std::optional<std::string> {
      if (unmounted_) return std::nullopt;
      auto mount = mount_of(path);
      if (!mount) return std::nullopt;
      return mount->point;
    };
    drives.mount_root_for_path = [this](std::string_view path) -> std::optional<std::string> {
      if (unmounted_) return std::nullopt;
      auto mount = mount_of(path);
      if (!mount) return std::nullopt;
      return mount->root;
    };
    return drives;
  }

  // The card's mount point can no longer be found, as when it goes away mid-call.
  void lose_mount_points() { unmounted_ = true; }

 private:
  struct Mount {
    std::string point;
    std::string disk;
    std::string root;
  };

  // canonical follows symbolic links and fails for a path that does not exist, so a missing folder
  // has no drive. The table is searched in order and the first match wins. This puts the bind
  // mount at home/bob/Pictures/Camera, rooted at the card's /DCIM, ahead of the computer's drive
  // that holds its parent folders.
  std::optional<Mount> mount_of(std::string_view path) const {
    // As the system: a path with a NUL in it cannot be handed over at all.
    if (path.find('\0') != std::string_view::npos) return std::nullopt;
    std::error_code ec;
    const auto real = std::filesystem::canonical(std::filesystem::path(path), ec).string();
    if (ec || !real.starts_with(root_.string())) return std::nullopt;  // a network share
    const Mount mounts[] = {
        {(root_ / "home/bob/Pictures/Camera").string(), "sdb", "/DCIM"},
        {(root_ / "media/bob/CARD").string(), "sdb", "/"},
        {(root_ / "data").string(), "sda", "/"},
        {root_.string(), "nvme0n1", "/"},
    };
    for (const Mount& m : mounts) {
      // Appending "/" makes the match cover whole components, so media/bob/CARD2 falls through to
      // the computer's drive.
      if (real == m.point || real.starts_with(m.point + "/")) return m;
    }
    return std::nullopt;
  }

  testing::TempDir dir_;
  std::filesystem::path root_;
  bool unmounted_ = false;
};

TEST(FolderTarget, TheListedDriveAndTheFolderOnItsFileSystem) {
  FolderTargetMachine machine;
  const auto drives = machine.drives();
  struct Case {
    std::string path;  // below the machine's root
    std::string folder;
  };
  const std::vector<Case> cases = {
      {"media/bob/CARD", ""},
      {"media/bob/CARD/", ""},
      {"media/bob/CARD/DCIM/100CANON", "DCIM/100CANON"},
      {"media/bob/CARD/DCIM/../DCIM/./100CANON", "DCIM/100CANON"},
      // Reached through symbolic links, the folder keeps its place on the card.
      {"home/bob/Desktop/Camera", "DCIM"},
      {"home/bob/Desktop/Camera/100CANON", "DCIM/100CANON"},
      {"home/bob/Desktop/Card", ""},
      // A folder bound elsewhere keeps its place on the card, not the bind mount's.
      {"home/bob/Pictures/Camera", "DCIM"},
      {"home/bob/Pictures/Camera/100CANON", "DCIM/100CANON"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const auto target = resolve_folder_target((machine.root() / c.path).string(), drives);
    ASSERT_TRUE(target.ok()) << target.error();
    // Every case lands on the card. folder is the path below the drive's file-system root:
    // Pictures/Camera/100CANON under the bind mount rooted at /DCIM gives DCIM/100CANON.
    EXPECT_EQ(target.value(), (FolderTarget{"sdb", "CARD", 31'914'983'424, c.folder}));
  }
  // The keys as the interface reads them: the device under bsd, then name, total size and folder.
  EXPECT_EQ(folder_target_json(FolderTarget{"sdb", "CARD", 31'914'983'424, "DCIM/100CANON"}).dump(),
            R"({"bsd":"sdb","name":"CARD","total":31914983424,"folder":"DCIM/100CANON"})");
}

// Every kind and chance in the words the interface matches on, the space in use as null when it
// is unknown, and names that are not plain ASCII passed through as they are.
TEST(DriveListPayload, EachDriveAsTheInterfaceReceivesIt) {
  // Each kind and chance becomes a lowercase word. A used space of std::nullopt becomes null while
  // 0 stays 0, and an empty name is kept as an empty string.
  const std::pair<SourceInfo, const char*> cases[] = {
      {{"mmcblk0", "EOS_DIGITAL", SourceKind::SdCard, "SD card · FAT32 · Built-in reader",
        31'914'983'424, 1'910'789'120, Chance::High, false},
       R"({"id":"mmcblk0","name":"EOS_DIGITAL","kind":"sd_card","detail":"SD card · FAT32 · Built-in reader","total":31914983424,"used":1910789120,"chance":"high","internal":false})"},
      {{"sdb", "F\uFFFDTE", SourceKind::UsbDrive, "USB drive · FAT16", 1000, std::nullopt,
        Chance::High, false},
       R"({"id":"sdb","name":"F�TE","kind":"usb_drive","detail":"USB drive · FAT16","total":1000,"used":null,"chance":"high","internal":false})"},
      {{"sdb", "WD Elements", SourceKind::HardDrive, "Hard drive · FAT32", 160'000'000'001,
        std::nullopt, Chance::Good, false},
       R"({"id":"sdb","name":"WD Elements","kind":"hard_drive","detail":"Hard drive · FAT32","total":160000000001,"used":null,"chance":"good","internal":false})"},
      {{"sde", "SanDisk Extreme 55AE", SourceKind::ExternalSsd, "External SSD · APFS",
        1'000'204'886'016, std::nullopt, Chance::Varies, false},
       R"({"id":"sde","name":"SanDisk Extreme 55AE","kind":"external_ssd","detail":"External SSD · APFS","total":1000204886016,"used":null,"chance":"varies","internal":false})"},
      {{"loop3", "NIKON", SourceKind::DiskImage, "Disk image · FAT16", 67'108'864, std::nullopt,
        Chance::High, false},
       R"({"id":"loop3","name":"NIKON","kind":"disk_image","detail":"Disk image · FAT16","total":67108864,"used":null,"chance":"high","internal":false})"},
      {{"sda", "Computer", SourceKind::ThisMac, "Internal drive · Unreadable format", 100, 0,
        Chance::Low, true},
       R"({"id":"sda","name":"Computer","kind":"this_mac","detail":"Internal drive · Unreadable format","total":100,"used":0,"chance":"low","internal":true})"},
      {{"sdb", "", SourceKind::UsbDrive, "USB drive · Unreadable format", 0, std::nullopt,
        Chance::High, false},
       R"({"id":"sdb","name":"","kind":"usb_drive","detail":"USB drive · Unreadable format","total":0,"used":null,"chance":"high","internal":false})"},
  };
  for (const auto& [drive, text] : cases) {
    EXPECT_EQ(source_info_json(drive).dump(), text) << drive.detail;
  }
}

TEST(FolderTarget, RefusesFoldersItCannotScanInTheOrderOfItsChecks) {
  FolderTargetMachine machine;
  const std::string not_a_drive = "That folder is not on a drive Tessarin can scan.";
  const std::string not_listed = "That folder is not on a card or USB drive.";
  const std::string own_drive =
      "Folders on this computer's own drive cannot be scanned yet. Choose a folder on a card or "
      "USB drive.";
  // The first failing check decides the message. A path with no drive (outside the machine,
  // missing, or holding a NUL) is not on a drive. data/photos is on sda, which is not listed. The
  // Desktop and CARD2 are on the listed internal drive.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/srv/share/photos", not_a_drive},
      {(machine.root() / "media/bob/CARD/missing").string(), not_a_drive},
      {(machine.root() / "media/bob/CARD").string() + std::string("\0/DCIM", 6), not_a_drive},
      {(machine.root() / "data/photos").string(), not_listed},
      {(machine.root() / "home/bob/Desktop").string(), own_drive},
      // Whole components: CARD2 is not on the card mounted at CARD.
      {(machine.root() / "media/bob/CARD2").string(), own_drive},
  };
  for (const auto& [path, text] : cases) {
    SCOPED_TRACE(path);
    const auto target = resolve_folder_target(path, machine.drives());
    ASSERT_FALSE(target.ok());
    EXPECT_EQ(target.error(), text);
  }
  // From here on the device is still found, but neither the mount point nor the mount root is.
  machine.lose_mount_points();
  const auto target =
      resolve_folder_target((machine.root() / "media/bob/CARD/DCIM").string(), machine.drives());
  ASSERT_FALSE(target.ok());
  EXPECT_EQ(target.error(), "Could not find where that drive is mounted.");
}

// A mount point that does not hold the path (the system answered for another name of it)
// counts as the folder being the mount point itself.
TEST(FolderTarget, AMountPointThatDoesNotHoldThePathMeansTheWholeDrive) {
  FolderTargetMachine machine;
  DriveAccess drives = machine.drives();
  // Answers with a path outside the machine's root, which cannot hold the resolved folder.
  drives.mount_point_for_path = [](std::string_view) {
    return std::optional<std::string>("/media/bob/CARD");
  };
  const auto target =
      resolve_folder_target((machine.root() / "media/bob/CARD/DCIM").string(), drives);
  ASSERT_TRUE(target.ok());
  EXPECT_EQ(target.value().folder, "");
}

using test::ScopedEnv;

TEST(HomeFromEnv, OnlyAnAbsoluteHomeCountsAndTheShellAndScanServiceAgree) {
  ScopedEnv env;
  env.set("XDG_DATA_HOME", std::nullopt);
  env.set("XDG_CACHE_HOME", std::nullopt);
  env.set("HOME", std::nullopt);
  // With HOME unset, home_folder gives the fallback that every case without a usable HOME must
  // match.
  const std::optional<std::filesystem::path> account_home = home_folder();

  struct Case {
    std::optional<std::string> home;
    std::optional<std::filesystem::path> from_env;
  };
  const Case cases[] = {
      {"/home/bob", "/home/bob"},
      {"", std::nullopt},              // set but empty
      {"relative/bob", std::nullopt},  // would follow the folder the program started in
      {".", std::nullopt},
      {std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.home.value_or("(unset)"));
    env.set("HOME", c.home);
    EXPECT_EQ(home_from_env(), c.from_env);
    EXPECT_EQ(home_folder(), c.from_env ? c.from_env : account_home);

    // ShellFolders and XdgFolders must find the same data and cache folders, or both find none,
    // under each HOME.
    const ShellFolders shell = ShellFolders::for_identifier("app.tessarin.desktop");
    const XdgFolders scan("app.tessarin.desktop");
    const auto data = scan.data_dir();
    const auto cache = scan.cache_dir();
    EXPECT_EQ(shell.data, data.ok() ? std::optional(data.value()) : std::nullopt);
    EXPECT_EQ(shell.cache, cache.ok() ? std::optional(cache.value()) : std::nullopt);
    if (shell.data) {
      EXPECT_TRUE(shell.data->is_absolute());
    }
  }
}

TEST(ShellFolders, FollowTheXdgBaseFolders) {
  const auto keep = [](const char* name) {
    const char* v = std::getenv(name);
    return v ? std::optional<std::string>(v) : std::nullopt;
  };
  // The three variables are saved here and put back by hand at the end of the test.
  const auto home = keep("HOME"), data = keep("XDG_DATA_HOME"), cache = keep("XDG_CACHE_HOME");
  ::setenv("HOME", "/home/bob", 1);
  ::setenv("XDG_DATA_HOME", "/xdg/data", 1);
  ::setenv("XDG_CACHE_HOME", "relative/ignored", 1);
  auto folders = ShellFolders::for_identifier("app.tessarin.desktop");
  EXPECT_EQ(folders.data, std::filesystem::path("/xdg/data/app.tessarin.desktop"));
  EXPECT_EQ(folders.cache, std::filesystem::path("/home/bob/.cache/app.tessarin.desktop"));
  ::unsetenv("XDG_DATA_HOME");
  // With XDG_DATA_HOME unset, data falls back to HOME/.local/share.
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
