// Folder to drive over recorded mount tables and sysfs trees, then on this machine.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <filesystem>
#include <map>

#include <gtest/gtest.h>

#include "base/fd.h"
#include "base/text.h"
#include "platform/mounts.h"
#include "platform/tests/machine_fixture.h"

namespace tsn {
namespace {

namespace fs = std::filesystem;
using test::FakeMachineRoot;

TEST(Utf8Lossy, ReplacesEachInvalidRunOnce) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"CARD", "CARD"},
      {"Fotos \xC3\xA9t\xC3\xA9", "Fotos \xC3\xA9t\xC3\xA9"},
      {"a\xFF"
       "b",
       "a\xEF\xBF\xBD"
       "b"},
      {"\xE2\x82", "\xEF\xBF\xBD"},                              // cut short at the end
      {"\xE2\x82x", "\xEF\xBF\xBDx"},                            // cut short before ASCII
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // a surrogate is not text
      {"\xF0\x9F\x93\xB7", "\xF0\x9F\x93\xB7"},
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},  // overlong
  };
  for (const Case& c : cases) EXPECT_EQ(utf8_lossy(c.in), c.out) << c.in;
}

TEST(ParseMountinfo, ReadsFieldsAroundOptionalOnesAndDecodesEscapes) {
  const std::string text =
      "27 1 254:0 / / rw,relatime - ext4 /dev/vda rw\n"
      "40 27 8:17 / /media/u/My\\040Card rw,nosuid shared:20 master:3 - vfat /dev/sdb1 rw\n"
      "41 27 8:17 /DCIM /home/u/back\\134slash rw - vfat /dev/sdb1 rw\n"
      "garbage line\n"
      "42 27 x:y / /bad rw - tmpfs tmpfs rw\n"
      "\n"
      "43 27 0:50 / /mnt/share rw - cifs //server/share rw";
  const std::vector<MountEntry> m = parse_mountinfo(text);
  ASSERT_EQ(m.size(), 4u);
  EXPECT_EQ(m[0].mount_point, "/");
  EXPECT_EQ(m[1].mount_point, "/media/u/My Card");
  EXPECT_EQ(m[1].fs_type, "vfat");
  EXPECT_EQ(m[1].source, "/dev/sdb1");
  EXPECT_EQ(m[2].root, "/DCIM");
  EXPECT_EQ(m[2].mount_point, "/home/u/back\\slash");
  EXPECT_EQ(m[3].major_minor, "0:50");
  EXPECT_EQ(m[3].source, "//server/share");
  EXPECT_EQ(m[0].id, 27u);
  EXPECT_EQ(m[3].id, 43u);
}

// A machine with a system disk, two USB cards whose names share a prefix, a card without a
// partition table in the built-in reader, an attached image, an encrypted stick, btrfs on
// NVMe, a network share, a FUSE file system that names no source of its own, a device that
// has gone, and bind and stacked mounts.
class FolderToDrive : public ::testing::Test {
 protected:
  void SetUp() override {
    root_.file("proc/self/mountinfo",
               "22 1 8:2 / / rw,relatime shared:1 - ext4 /dev/sda2 rw\n"
               "30 22 0:25 / /run rw shared:5 - tmpfs tmpfs rw\n"
               "40 22 8:17 / /media/u/CARD rw,nosuid shared:20 - vfat /dev/sdb1 rw\n"
               "41 22 8:33 / /media/u/CARD2 rw - exfat /dev/sdc1 rw\n"
               "42 22 179:0 / /media/u/My\\040Card rw - vfat /dev/mmcblk0 rw\n"
               "44 22 8:17 /DCIM /home/u/dcim rw - vfat /dev/sdb1 rw\n"
               "45 22 7:3 / /mnt/image rw - vfat /dev/loop3 rw\n"
               "46 22 253:0 / /media/u/secret rw - ext4 /dev/mapper/luks-1 rw\n"
               "47 22 0:40 /@home /home rw - btrfs /dev/nvme0n1p2 rw\n"
               "48 22 0:50 / /mnt/share rw - cifs //server/share rw\n"
               "49 22 8:65 / /media/u/gone rw - vfat /dev/sde1 rw\n"
               "50 40 0:60 / /media/u/CARD/over rw - tmpfs tmpfs rw\n"
               "51 22 8:17 / /media/u/stack rw - vfat /dev/sdb1 rw\n"
               "52 51 7:3 / /media/u/stack rw - vfat /dev/loop3 rw\n"
               "53 22 8:33 / /media/u/\\377x rw - exfat /dev/sdc1 rw\n"
               "54 22 0:70 / /run/user/1000/doc rw - fuse /dev/fuse rw\n");
    // A character device on a real machine; any node but a block device stands for it.
    root_.file("dev/fuse", "");
    const std::string pci = "sys/devices/pci0000:00/0000:00:17.0/ata1/host0/block/";
    const std::string usb1 = "sys/devices/pci0000:00/usb1/1-1/host6/block/";
    const std::string usb2 = "sys/devices/pci0000:00/usb1/1-2/host7/block/";
    const std::string& usb3 = usb3_;
    const std::string mmc = "sys/devices/pci0000:00/mmc_host/mmc0/mmc0:aaaa/block/";
    const std::string nvme = "sys/devices/pci0000:00/nvme/nvme0/block/";
    root_.file(pci + "sda/sda2/partition", "2\n");
    root_.file(usb1 + "sdb/sdb1/partition", "1\n");
    root_.file(usb2 + "sdc/sdc1/partition", "1\n");
    root_.file(usb3 + "sdd/sdd1/partition", "1\n");
    root_.dir(mmc + "mmcblk0");
    root_.dir("sys/devices/virtual/block/loop3");
    root_.file(nvme + "nvme0n1/nvme0n1p2/partition", "2\n");
    root_.link("sys/devices/virtual/block/dm-0/slaves/sdd1", usb3 + "sdd/sdd1");
    root_.link("sys/dev/block/8:2", pci + "sda/sda2");
    root_.link("sys/dev/block/8:17", usb1 + "sdb/sdb1");
    root_.link("sys/dev/block/8:33", usb2 + "sdc/sdc1");
    root_.link("sys/dev/block/179:0", mmc + "mmcblk0");
    root_.link("sys/dev/block/7:3", "sys/devices/virtual/block/loop3");
    root_.link("sys/dev/block/253:0", "sys/devices/virtual/block/dm-0");
    root_.link("sys/class/block/nvme0n1p2", nvme + "nvme0n1/nvme0n1p2");
  }

  Machine machine() const {
    Machine m = root_.machine();
    // Links the system would follow before it looks a path up.
    const std::map<std::string, std::string> links = {
        {"/home/u/card-link/DCIM", "/media/u/CARD/DCIM"},
        {"/home/u/CARD2-ish", "/media/u/CARD2"},
    };
    m.real_path = [links](const std::string& p) -> std::optional<std::string> {
      if (p.find("missing") != std::string::npos) return std::nullopt;
      auto it = links.find(p);
      return it == links.end() ? p : it->second;
    };
    return m;
  }

  FakeMachineRoot root_;
  const std::string usb3_ = "sys/devices/pci0000:00/usb1/1-3/host8/block/";
};

TEST_F(FolderToDrive, GivesTheWholeDiskAndTheMountPoint) {
  struct Case {
    std::string path;
    std::optional<std::string> device;
    std::optional<std::string> mount_point;
  };
  const Case cases[] = {
      {"/", "sda", "/"},
      {"/etc/fstab", "sda", "/"},
      {"/media/u/CARD", "sdb", "/media/u/CARD"},
      {"/media/u/CARD/DCIM/100CANON", "sdb", "/media/u/CARD"},
      // Whole components: CARD2 is its own card, not a folder of CARD.
      {"/media/u/CARD2/DCIM", "sdc", "/media/u/CARD2"},
      {"/media/u/CARDS", "sda", "/"},
      {"/media/u/My Card/DCIM", "mmcblk0", "/media/u/My Card"},
      // A folder of the card bound elsewhere is still on the card.
      {"/home/u/dcim/IMG_0001.JPG", "sdb", "/home/u/dcim"},
      {"/mnt/image/DCIM", "loop3", "/mnt/image"},
      // An opened encrypted volume lives on the stick beneath it.
      {"/media/u/secret/photos", "sdd", "/media/u/secret"},
      // btrfs reports an anonymous device; the device it was mounted from names the disk.
      {"/home/u/Pictures", "nvme0n1", "/home"},
      {"/home/u/card-link/DCIM", "sdb", "/media/u/CARD"},
      {"/home/u/CARD2-ish", "sdc", "/media/u/CARD2"},
      // File systems without a block device behind them.
      {"/run/user/1000", std::nullopt, "/run"},
      {"/mnt/share/docs", std::nullopt, "/mnt/share"},
      {"/media/u/CARD/over/x", std::nullopt, "/media/u/CARD/over"},
      // The device is in the mount table but gone from the kernel.
      {"/media/u/gone/DCIM", std::nullopt, "/media/u/gone"},
      // The latest of two mounts on one folder is the one that is seen.
      {"/media/u/stack/x", "loop3", "/media/u/stack"},
      {"/media/u/\xFFx/DCIM", "sdc", "/media/u/\xEF\xBF\xBDx"},
      {"/media/u/missing", std::nullopt, std::nullopt},
      {std::string("/media/u/CARD/a\0b", 17), std::nullopt, std::nullopt},
      {"", std::nullopt, std::nullopt},
  };
  const Machine m = machine();
  for (const Case& c : cases) {
    EXPECT_EQ(device_for_path(c.path, m), c.device) << c.path;
    EXPECT_EQ(mount_point_for_path(c.path, m), c.mount_point) << c.path;
  }
}

TEST_F(FolderToDrive, GivesWhereOnItsFileSystemTheMountBegins) {
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"/media/u/CARD/DCIM", "/"},
      {"/home/u/dcim/IMG_0001.JPG", "/DCIM"},
      {"/home/u/Pictures", "/@home"},
      {"/media/u/missing", std::nullopt},
  };
  for (const auto& [path, root] : cases) {
    EXPECT_EQ(mount_root_for_path(path, machine()), root) << path;
  }
}

TEST_F(FolderToDrive, NoMountTableMeansNoAnswer) {
  fs::remove(root_.path() / "proc/self/mountinfo");
  EXPECT_EQ(device_for_path("/media/u/CARD", machine()), std::nullopt);
  EXPECT_EQ(mount_point_for_path("/media/u/CARD", machine()), std::nullopt);
}

TEST_F(FolderToDrive, AStackOnSeveralDisksHasNoSingleDriveButNamesThemAll) {
  const std::string usb = "sys/devices/pci0000:00/usb1/1-4/host9/block/";
  root_.file(usb + "sdf/sdf1/partition", "1\n");
  root_.link("sys/devices/virtual/block/dm-0/slaves/sdf1", usb + "sdf/sdf1");
  EXPECT_EQ(device_for_path("/media/u/secret/photos", machine()), std::nullopt);
  using Disks = std::vector<std::string>;
  EXPECT_EQ(disks_for_path("/media/u/secret/photos", machine()), (Disks{"sdd", "sdf"}));
  // One disk, a card without partitions, a file system with no disk, and none known.
  EXPECT_EQ(disks_for_path("/media/u/CARD/DCIM", machine()), Disks{"sdb"});
  EXPECT_EQ(disks_for_path("/media/u/My Card", machine()), Disks{"mmcblk0"});
  EXPECT_EQ(disks_for_path("/home/u/Pictures", machine()), Disks{"nvme0n1"});
  EXPECT_EQ(disks_for_path("/run/user/1000", machine()), Disks{});
  EXPECT_EQ(disks_for_path("/media/u/missing", machine()), Disks{});

  // A volume group on an array of two disks and on the stick: every disk, each once, at any
  // depth of the stack.
  const std::string text = read_text_file((root_.path() / "proc/self/mountinfo").string()).value();
  root_.file("proc/self/mountinfo", text + "60 22 253:1 / /media/u/pool rw - ext4 /dev/dm-1 rw\n");
  const std::string ata = "sys/devices/pci0000:00/0000:00:17.0/ata2/host1/block/";
  root_.file(ata + "sdg/sdg1/partition", "1\n");
  root_.dir(ata + "sdh");
  root_.link("sys/dev/block/253:1", "sys/devices/virtual/block/dm-1");
  root_.link("sys/devices/virtual/block/dm-1/slaves/md0", "sys/devices/virtual/block/md0");
  root_.link("sys/devices/virtual/block/dm-1/slaves/sdd1", usb3_ + "sdd/sdd1");
  root_.link("sys/devices/virtual/block/md0/slaves/sdg1", ata + "sdg/sdg1");
  root_.link("sys/devices/virtual/block/md0/slaves/sdh", ata + "sdh");
  root_.link("sys/devices/virtual/block/dm-1/slaves/dm-0", "sys/devices/virtual/block/dm-0");
  EXPECT_EQ(disks_for_path("/media/u/pool/x", machine()), (Disks{"sdd", "sdf", "sdg", "sdh"}));
  EXPECT_EQ(device_for_path("/media/u/pool/x", machine()), std::nullopt);
  EXPECT_EQ(whole_disk_for_device("8:17", machine()), "sdb");
  EXPECT_EQ(whole_disk_for_device("../8:17", machine()), std::nullopt);
}

TEST_F(FolderToDrive, JudgesAnOpenedFileByItsDeviceAndTheMountItWasReachedBy) {
  // A mapped device part of whose stack cannot be read: its disk may be any one.
  root_.link("sys/dev/block/253:5", "sys/devices/virtual/block/dm-5");
  root_.link("sys/devices/virtual/block/dm-5/slaves/sdx1", "sys/devices/gone/sdx1");
  fs::remove_all(root_.path() / "sys/devices/gone");
  using Disks = std::optional<std::vector<std::string>>;
  struct Case {
    const char* name;
    OpenedDevice device;
    Disks disks;
  };
  const Case cases[] = {
      {"a partition", {8, 17, 40}, Disks{{"sdb"}}},
      {"a card without partitions, no mount number", {179, 0, std::nullopt}, Disks{{"mmcblk0"}}},
      {"an opened encrypted volume", {253, 0, 46}, Disks{{"sdd"}}},
      {"memory", {0, 25, 30}, Disks{std::vector<std::string>()}},
      {"a network share found by its device",
       {0, 50, std::nullopt},
       Disks{std::vector<std::string>()}},
      {"btrfs", {0, 40, 47}, Disks{{"nvme0n1"}}},
      // A subvolume has a device of its own that the table never shows.
      {"a btrfs subvolume", {0, 97, 47}, Disks{{"nvme0n1"}}},
      {"a subvolume without a mount number", {0, 97, std::nullopt}, std::nullopt},
      {"a FUSE mount whose source is its own device",
       {0, 70, 54},
       Disks{std::vector<std::string>()}},
      {"a mount not in the table", {0, 25, 999}, std::nullopt},
      {"a device gone from the kernel", {8, 65, 49}, std::nullopt},
      {"a stack that cannot be read", {253, 5, std::nullopt}, std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(disks_for_device(c.device, machine()), c.disks) << c.name;
}

TEST(FolderToDriveOnThisMachine, AnOpenedFileGivesTheDeviceItsStatusDoes) {
  const Fd root(::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  struct stat st {};
  ASSERT_EQ(::fstat(root.get(), &st), 0);
  const std::optional<OpenedDevice> device = opened_device(root.get());
  ASSERT_TRUE(device);
  EXPECT_EQ(device->major, major(st.st_dev));
  EXPECT_EQ(device->minor, minor(st.st_dev));

  const Fd proc(::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  EXPECT_EQ(disks_for_descriptor(proc.get()), std::vector<std::string>());
  EXPECT_EQ(disks_for_descriptor(-1), std::nullopt);
}

TEST(FolderToDriveOnThisMachine, FollowsLinksAndRefusesMissingPaths) {
  EXPECT_EQ(mount_point_for_path("/"), "/");
  EXPECT_EQ(mount_point_for_path("/proc/self"), "/proc");
  EXPECT_EQ(device_for_path("/proc/self"), std::nullopt);
  EXPECT_EQ(device_for_path("/no/such/folder/anywhere"), std::nullopt);
  EXPECT_EQ(mount_point_for_path("/no/such/folder/anywhere"), std::nullopt);

  FakeMachineRoot tmp;
  fs::create_directory_symlink("/proc", tmp.path() / "to-proc");
  EXPECT_EQ(mount_point_for_path((tmp.path() / "to-proc" / "self").string()), "/proc");
}

}  // namespace
}  // namespace tsn
