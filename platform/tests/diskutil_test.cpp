// lsblk's view of a machine, with what sysfs, the mount table and blkid add, read into the
// disk utility's answers and from there into the drive list.
#include <map>
#include <vector>

#include <gtest/gtest.h>

#include "platform/diskutil.h"
#include "platform/drives.h"
#include "platform/tests/listed_drives.h"
#include "platform/tests/machine_fixture.h"

namespace tsn {
namespace {

using nlohmann::json;
using test::FakeMachineRoot;

// One recorded lsblk answer with the fake machine it ran on, and what the drive list and,
// optionally, the external listing must come out as. A case may leave the later fields out:
// expected_external then goes unchecked, and free answers nothing for every folder.
struct LsblkCase {
  const char* name;
  const char* lsblk;
  // SetUp makes every link before any file. In the case without udev, the files under
  // sys/block/sdb lie beneath the link made for sdb.
  std::map<std::string, std::string> links;        // sysfs links, relative to the fake root
  std::map<std::string, std::string> files;        // sysfs and proc files
  // Every run of /usr/sbin/blkid gets this text with exit status 0. The empty default is still an
  // answer, not a run that failed.
  const char* blkid = "";                          // blkid's output when it is asked
  // Compared as a whole, so order counts. In every case that lists the computer's own drive, it
  // comes last, after the removable ones.
  Listed expected_list;                            // the drive list, in the order it is offered
  const char* expected_external = nullptr;         // "list external", when the case shows it
  // Looked up by exact mount point through machine_.free_space. A folder not in the map answers
  // nullopt.
  std::map<std::string, std::uint64_t> free = {};  // free space by mount point
};

// gtest calls PrintTo to show a parameter when a test fails. Printing only the name keeps the JSON
// and maps out of the message.
void PrintTo(const LsblkCase& c, std::ostream* os) {
  *os << c.name;
}

// Each case runs against a fake machine root built from its links and files. The machine's
// free-space query and program runner are replaced by the case's own answers.
class LsblkStandIn : public ::testing::TestWithParam<LsblkCase> {
 protected:
  void SetUp() override {
    const LsblkCase& c = GetParam();
    for (const auto& [at, target] : c.links) root_.link(at, target);
    for (const auto& [rel, content] : c.files) root_.file(rel, content);
    machine_ = root_.machine();
    // The map is copied into the lambda, so the query owns what it answers from.
    machine_.free_space = [free =
                               c.free](const std::string& folder) -> std::optional<std::uint64_t> {
      auto it = free.find(folder);
      if (it == free.end()) return std::nullopt;
      return it->second;
    };
    // Copied out of the case's const char* so that the runner below holds a string of its own.
    const std::string blkid = c.blkid;
    // Every run is recorded in runs_. Only blkid gets an answer; any other program answers
    // nullopt, which the probe test below treats as a run that did not finish.
    machine_.run = [this,
                    blkid](const std::vector<std::string>& argv) -> std::optional<ProgramOutput> {
      runs_.push_back(argv);
      if (argv.at(0) == "/usr/sbin/blkid") return ProgramOutput{0, blkid};
      return std::nullopt;
    };
  }

  FakeMachineRoot root_;
  Machine machine_;
  std::vector<std::vector<std::string>> runs_;
};

// The answers are built once from the recorded lsblk text. list_disks then reads the drive list
// only through them, so the list shows exactly what the answers hold.
TEST_P(LsblkStandIn, AnswersAsTheDiskUtilityWould) {
  const LsblkCase& c = GetParam();
  const DiskutilAnswers answers = read_lsblk(c.lsblk, machine_);
  // Both sides are parsed JSON, so key order and spacing in the expected text do not matter.
  if (c.expected_external) {
    ASSERT_TRUE(answers.list_external.has_value());
    EXPECT_EQ(*answers.list_external, json::parse(c.expected_external));
  }
  // Adapts answers.answer to the three-argument DiskutilPlist query that list_disks asks.
  const DiskutilPlist plist = [&](std::string_view a, std::string_view b, std::string_view d) {
    return answers.answer(a, b, d);
  };
  EXPECT_EQ(list_disks(plist), c.expected_list);
}

// lsblk gives vda no fstype, so the ext4 in its detail can only come from the mountinfo line for
// 254:0. Used is size minus fsavail: 274877906944 − 85421551616 = 189456355328. zram0, of size 0,
// is not listed.
const char* kThisMachine = R"({"blockdevices": [
  {"name": "zram0", "kname": "zram0", "type": "disk", "size": 0, "rm": false, "hotplug": false,
   "tran": null, "vendor": null, "model": null, "rota": false, "fstype": null, "fsver": null,
   "label": null, "parttype": null, "pttype": null, "mountpoints": [null], "fsavail": null,
   "maj:min": "253:0"},
  {"name": "vda", "kname": "vda", "type": "disk", "size": 274877906944, "rm": false,
   "hotplug": false, "tran": null, "vendor": "0x1af4", "model": null, "rota": true,
   "fstype": null, "fsver": null, "label": null, "parttype": null, "pttype": null,
   "mountpoints": ["/"], "fsavail": 85421551616, "maj:min": "254:0"}
]})";

// The total is the whole disk's 31914983424, but used comes from its partition: 31910789120 −
// 30000000000 = 1910789120. mmcblk0boot0 is not listed, and the external listing names only
// mmcblk0 with its one partition.
const char* kSdCardInBuiltInReader = R"({"blockdevices": [
  {"name": "mmcblk0", "kname": "mmcblk0", "type": "disk", "size": 31914983424, "rm": false,
   "hotplug": false, "tran": null, "vendor": null, "model": null, "rota": false,
   "fstype": null, "fsver": null, "label": null, "parttype": null, "pttype": "dos",
   "mountpoints": [null], "fsavail": null, "maj:min": "179:0",
   "children": [
     {"name": "mmcblk0p1", "kname": "mmcblk0p1", "type": "part", "size": 31910789120,
      "rm": false, "hotplug": false, "tran": null, "vendor": null, "model": null,
      "rota": false, "fstype": "vfat", "fsver": "FAT32", "label": "EOS_DIGITAL",
      "parttype": "0xc", "pttype": "dos", "mountpoints": ["/media/anna/EOS_DIGITAL"],
      "fsavail": 30000000000, "maj:min": "179:1"}
   ]},
  {"name": "mmcblk0boot0", "kname": "mmcblk0boot0", "type": "disk", "size": 4194304,
   "rm": false, "hotplug": false, "rota": false, "maj:min": "179:8"}
]})";

// The partition's fsavail is null, so used comes from the case's free space for its mount point:
// 15630073856 − 15000000000 = 630073856. The listed name is the partition's label.
const char* kUsbStick = R"({"blockdevices": [
  {"name": "sdb", "kname": "sdb", "type": "disk", "size": 15631122432, "rm": true,
   "hotplug": true, "tran": "usb", "vendor": "SanDisk ", "model": "Cruzer Blade",
   "rota": true, "fstype": null, "fsver": null, "label": null, "parttype": null,
   "pttype": "dos", "mountpoints": [null], "fsavail": null, "maj:min": "8:16",
   "children": [
     {"name": "sdb1", "kname": "sdb1", "type": "part", "size": 15630073856, "rm": true,
      "hotplug": true, "tran": null, "vendor": null, "model": null, "rota": true,
      "fstype": "exfat", "fsver": "1.0", "label": "STICK", "parttype": "0x7",
      "pttype": "dos", "mountpoints": ["/media/anna/STICK"], "fsavail": null,
      "maj:min": "8:17"}
   ]}
]})";

// sdc holds its file system on the whole disk with no partition table. The external listing shows
// it as its own only partition, with the same identifier and size. sdd, an empty slot of size 0,
// is left out; sdc is not mounted, so used is nullopt.
const char* kSuperfloppyAndEmptySlot = R"({"blockdevices": [
  {"name": "sdc", "kname": "sdc", "type": "disk", "size": 2002780160, "rm": true,
   "hotplug": true, "tran": "usb", "vendor": "Generic-", "model": "SD/MMC", "rota": true,
   "fstype": "vfat", "fsver": "FAT16", "label": "NIKON D3100", "parttype": null,
   "pttype": null, "mountpoints": [null], "fsavail": null, "maj:min": "8:32"},
  {"name": "sdd", "kname": "sdd", "type": "disk", "size": 0, "rm": true, "hotplug": true,
   "tran": "usb", "vendor": "Generic-", "model": "Micro SD/M2", "rota": true,
   "fstype": null, "fsver": null, "label": null, "parttype": null, "pttype": null,
   "mountpoints": [null], "fsavail": null, "maj:min": "8:48"}
]})";

// Of three loop devices, only loop3, with a backing file and a FAT32 file system, is expected as a
// disk image. loop0, a mounted squashfs, and loop1, 4096 bytes with no file system, are not
// listed.
const char* kLoops = R"({"blockdevices": [
  {"name": "loop0", "kname": "loop0", "type": "loop", "size": 77492224, "rm": false,
   "hotplug": false, "tran": null, "vendor": null, "model": null, "rota": false,
   "fstype": "squashfs", "fsver": "4.0", "label": null, "parttype": null, "pttype": null,
   "mountpoints": ["/snap/core22/1380"], "fsavail": 0, "maj:min": "7:0"},
  {"name": "loop1", "kname": "loop1", "type": "loop", "size": 4096, "rm": false,
   "hotplug": false, "rota": false, "fstype": null, "mountpoints": [null], "maj:min": "7:1"},
  {"name": "loop3", "kname": "loop3", "type": "loop", "size": 67108864, "rm": false,
   "hotplug": false, "tran": null, "vendor": null, "model": null, "rota": false,
   "fstype": "vfat", "fsver": "FAT32", "label": "CARD", "parttype": null, "pttype": null,
   "mountpoints": [null], "fsavail": null, "maj:min": "7:3"}
]})";

// Only nvme0n1 is listed; the optical drive sr0 and the swap on zram0 are not. Its total and used
// are the root partition's, not the disk's: 999666221056 − 400000000000 = 599666221056. It is
// named by that partition's label, and since rota is false its detail says SSD.
const char* kNvmeSystem = R"({"blockdevices": [
  {"name": "sr0", "kname": "sr0", "type": "rom", "size": 1073741312, "rm": true,
   "hotplug": true, "tran": "sata", "vendor": "HL-DT-ST", "model": "DVDRAM GP57EB40",
   "rota": true, "fstype": "iso9660", "mountpoints": [null], "maj:min": "11:0"},
  {"name": "zram0", "kname": "zram0", "type": "disk", "size": 8589934592, "rm": false,
   "hotplug": false, "rota": false, "fstype": "swap", "mountpoints": ["[SWAP]"],
   "maj:min": "252:0"},
  {"name": "nvme0n1", "kname": "nvme0n1", "type": "disk", "size": 1000204886016, "rm": false,
   "hotplug": false, "tran": "nvme", "vendor": null, "model": "Samsung SSD 980 PRO 1TB",
   "rota": false, "fstype": null, "fsver": null, "label": null, "parttype": null,
   "pttype": "gpt", "mountpoints": [null], "fsavail": null, "maj:min": "259:0",
   "children": [
     {"name": "nvme0n1p1", "kname": "nvme0n1p1", "type": "part", "size": 536870912,
      "rm": false, "hotplug": false, "rota": false, "fstype": "vfat", "fsver": "FAT32",
      "label": null, "parttype": "c12a7328-f81f-11d2-ba4b-00a0c93ec93b", "pttype": "gpt",
      "mountpoints": ["/boot/efi"], "fsavail": 500000000, "maj:min": "259:1"},
     {"name": "nvme0n1p2", "kname": "nvme0n1p2", "type": "part", "size": 999666221056,
      "rm": false, "hotplug": false, "rota": false, "fstype": "ext4", "fsver": "1.0",
      "label": "debian", "parttype": "0fc63daf-8483-4772-8e79-3d69d8477de4",
      "pttype": "gpt", "mountpoints": ["/home", "/"], "fsavail": 400000000000,
      "maj:min": "259:2"}
   ]}
]})";

// The root lies three layers down (partition, crypt, lvm), and the internal drive's total and used
// come from the lvm device: 500000000000 − 123000000000 = 377000000000. With no label it is named
// Computer. The USB disk is hotplug but not removable and has rota false, so it is expected as an
// external SSD with chance Varies. Its EFI partition type, written in capitals, still gives
// Content EFI.
const char* kLvmRootAndUsbSsd = R"({"blockdevices": [
  {"name": "nvme0n1", "kname": "nvme0n1", "type": "disk", "size": 512110190592, "rm": false,
   "hotplug": false, "tran": "nvme", "model": "WDC PC SN730", "rota": false,
   "pttype": "gpt", "mountpoints": [null], "maj:min": "259:0",
   "children": [
     {"name": "nvme0n1p3", "kname": "nvme0n1p3", "type": "part", "size": 510000000000,
      "rota": false, "fstype": "crypto_LUKS", "mountpoints": [null], "maj:min": "259:3",
      "children": [
        {"name": "luks-0a1b", "kname": "dm-0", "type": "crypt", "size": 509983000000,
         "rota": false, "fstype": "LVM2_member", "mountpoints": [null], "maj:min": "254:0",
         "children": [
           {"name": "vg-root", "kname": "dm-1", "type": "lvm", "size": 500000000000,
            "rota": false, "fstype": "ext4", "label": null, "mountpoints": ["/"],
            "fsavail": 123000000000, "maj:min": "254:1"}
         ]}
      ]}
   ]},
  {"name": "sde", "kname": "sde", "type": "disk", "size": 1000204886016, "rm": false,
   "hotplug": true, "tran": "usb", "vendor": "SanDisk", "model": "Extreme 55AE",
   "rota": false, "pttype": "gpt", "mountpoints": [null], "maj:min": "8:64",
   "children": [
     {"name": "sde1", "kname": "sde1", "type": "part", "size": 209715200,
      "fstype": "vfat", "fsver": "FAT32", "label": "EFI",
      "parttype": "C12A7328-F81F-11D2-BA4B-00A0C93EC93B", "mountpoints": [null],
      "maj:min": "8:65"},
     {"name": "sde2", "kname": "sde2", "type": "part", "size": 999995129856,
      "fstype": "apfs", "parttype": "7c3457ef-0000-11aa-aa11-00306543ecac",
      "mountpoints": [null], "maj:min": "8:66"}
   ]}
]})";

// Without a udev database lsblk leaves out what it would read from it, and an older lsblk
// writes numbers and flags as text with a single mount point.
const char* kNoUdevOldLsblk = R"({"blockdevices": [
  {"name": "sda", "kname": "sda", "type": "disk", "size": "500107862016", "rm": "0",
   "hotplug": "0", "tran": null, "vendor": null, "model": null, "rota": "1",
   "fstype": null, "fsver": null, "label": null, "parttype": null, "pttype": null,
   "mountpoint": null, "fsavail": null, "maj:min": "8:0",
   "children": [
     {"name": "sda1", "kname": "sda1", "type": "part", "size": "500106813440", "rm": "0",
      "fstype": null, "label": null, "parttype": null, "mountpoint": "/",
      "fsavail": null, "maj:min": "8:1"}
   ]},
  {"name": "sdb", "kname": "sdb", "type": "disk", "size": "7864320000", "rm": null,
   "hotplug": null, "tran": null, "vendor": null, "model": null, "rota": null,
   "fstype": null, "fsver": null, "label": null, "parttype": null, "pttype": null,
   "mountpoint": null, "fsavail": null, "maj:min": "8:16",
   "children": [
     {"name": "sdb1", "kname": "sdb1", "type": "part", "size": "7863271424",
      "fstype": null, "label": null, "parttype": null, "mountpoint": "/media/u/MY PHOTOS",
      "fsavail": null, "maj:min": "8:17"}
   ]}
]})";

// Each case's name becomes its test name, which gtest requires to be unique and made of letters,
// digits and underscores. In the older-lsblk case, sizes given as text still count, the label and
// version come from blkid, and mountinfo's \040 reads as a space. A label byte that is not UTF-8
// is listed as the replacement character. nbd0 is left out, while sdb, with no label, is named
// External drive. Text that is not JSON, or a device list that is not an array, gives an empty
// list.
INSTANTIATE_TEST_SUITE_P(
    Cases, LsblkStandIn,
    ::testing::Values(
        LsblkCase{
            "ThisMachineAsRecorded",
            kThisMachine,
            {},
            {{"proc/self/mountinfo", "27 1 254:0 / / rw,relatime - ext4 /dev/vda rw,discard\n"}},
            "",
            Listed{{"vda", "Computer", SourceKind::ThisMac, "Internal drive · ext4",
                    274'877'906'944, 189'456'355'328, Chance::Low, true}},
            R"({"AllDisksAndPartitions":[]})"},
        LsblkCase{
            "SdCardInTheBuiltInReader",
            kSdCardInBuiltInReader,
            {},
            {{"sys/block/mmcblk0/device/name", "SD32G\n"}},
            "",
            Listed{{"mmcblk0", "EOS_DIGITAL", SourceKind::SdCard,
                    "SD card · FAT32 · Built-in reader", 31'914'983'424, 1'910'789'120,
                    Chance::High, false}},
            R"({"AllDisksAndPartitions":[{"DeviceIdentifier":"mmcblk0","Size":31914983424,"Partitions":[{"DeviceIdentifier":"mmcblk0p1","Size":31910789120,"VolumeName":"EOS_DIGITAL"}]}]})"},
        LsblkCase{"UsbStickMeasuredThroughItsMountPoint",
                  kUsbStick,
                  {},
                  {},
                  "",
                  Listed{{"sdb", "STICK", SourceKind::UsbDrive, "USB drive · exFAT", 15'631'122'432,
                          630'073'856, Chance::High, false}},
                  nullptr,
                  {{"/media/anna/STICK", 15'000'000'000ULL}}},
        LsblkCase{
            "CardWithoutPartitionTableInAUsbReader",
            kSuperfloppyAndEmptySlot,
            {},
            {},
            "",
            Listed{{"sdc", "NIKON D3100", SourceKind::SdCard, "SD card · FAT16 · USB reader",
                    2'002'780'160, std::nullopt, Chance::High, false}},
            R"({"AllDisksAndPartitions":[{"DeviceIdentifier":"sdc","Size":2002780160,"Partitions":[{"DeviceIdentifier":"sdc","Size":2002780160,"VolumeName":"NIKON D3100"}]}]})"},
        LsblkCase{"ImageFilesButNotPackages",
                  kLoops,
                  {},
                  {{"sys/block/loop0/loop/backing_file", "/var/lib/snapd/snaps/core22_1380.snap\n"},
                   {"sys/block/loop3/loop/backing_file", "/home/anna/card.img\n"}},
                  "",
                  Listed{{"loop3", "CARD", SourceKind::DiskImage, "Disk image · FAT32", 67'108'864,
                          std::nullopt, Chance::High, false}}},
        LsblkCase{"NvmeSystemDiskWithOpticalDriveAndSwap",
                  kNvmeSystem,
                  {},
                  {},
                  "",
                  Listed{{"nvme0n1", "debian", SourceKind::ThisMac, "Internal SSD · ext4",
                          999'666'221'056, 599'666'221'056, Chance::Low, true}},
                  R"({"AllDisksAndPartitions":[]})"},
        LsblkCase{
            "EncryptedRootAndAnApfsSsdOnUsb",
            kLvmRootAndUsbSsd,
            {},
            {},
            "",
            Listed{{"sde", "SanDisk Extreme 55AE", SourceKind::ExternalSsd, "External SSD · APFS",
                    1'000'204'886'016, std::nullopt, Chance::Varies, false},
                   {"nvme0n1", "Computer", SourceKind::ThisMac, "Internal SSD · ext4",
                    500'000'000'000, 377'000'000'000, Chance::Low, true}},
            R"({"AllDisksAndPartitions":[{"DeviceIdentifier":"sde","Size":1000204886016,"Partitions":[{"DeviceIdentifier":"sde1","Size":209715200,"Content":"EFI","VolumeName":"EFI"},{"DeviceIdentifier":"sde2","Size":999995129856,"Content":"Apple_APFS"}]}]})"},
        LsblkCase{"NoUdevOlderLsblkFilledFromSysfsMountsAndBlkid",
                  kNoUdevOldLsblk,
                  {{"sys/block/sdb", "sys/devices/pci0000:00/usb2/2-1/2-1:1.0/host6/block/sdb"}},
                  {{"sys/block/sdb/removable", "1\n"},
                   {"sys/block/sdb/device/vendor", "Kingston\n"},
                   {"sys/block/sdb/device/model", "DataTraveler 3.0\n"},
                   {"sys/block/sdb/queue/rotational", "1\n"},
                   {"sys/block/sda/queue/rotational", "1\n"},
                   {"proc/self/mountinfo",
                    "27 1 8:1 / / rw - ext4 /dev/sda1 rw\n"
                    "40 27 8:17 / /media/u/MY\\040PHOTOS rw - vfat /dev/sdb1 rw\n"}},
                  "DEVNAME=/x/sdb\nPTTYPE=dos\n\nDEVNAME=/x/sdb1\nLABEL=MY\\ PHOTOS\n"
                  "VERSION=FAT32\nTYPE=vfat\nPART_ENTRY_TYPE=0xc\n",
                  Listed{{"sdb", "MY PHOTOS", SourceKind::UsbDrive, "USB drive · FAT32",
                          7'864'320'000, std::nullopt, Chance::High, false},
                         {"sda", "Computer", SourceKind::ThisMac, "Internal drive · ext4",
                          500'106'813'440, std::nullopt, Chance::Low, true}}},
        LsblkCase{"LabelInALegacyCodePage",
                  "{\"blockdevices\": [{\"kname\": \"sdb\", \"type\": \"disk\", "
                  "\"size\": 1000, \"rm\": true, \"fstype\": \"vfat\", \"fsver\": "
                  "\"FAT16\", \"label\": \"F\xC9TE\"}]}",
                  {},
                  {},
                  "",
                  Listed{{"sdb", "F�TE", SourceKind::UsbDrive, "USB drive · FAT16", 1000,
                          std::nullopt, Chance::High, false}}},
        LsblkCase{
            "OnlyDrivesAScanCanOpen",
            "{\"blockdevices\": [{\"kname\": \"nbd0\", \"type\": \"disk\", \"size\": 1000, "
            "\"hotplug\": true, \"fstype\": \"vfat\", \"fsver\": \"FAT32\"}, {\"kname\": "
            "\"sdb\", \"type\": \"disk\", \"size\": 1000, \"rm\": true, \"fstype\": \"vfat\", "
            "\"fsver\": \"FAT32\"}]}",
            {},
            {},
            "",
            Listed{{"sdb", "External drive", SourceKind::UsbDrive, "USB drive · FAT32", 1000,
                    std::nullopt, Chance::High, false}}},
        LsblkCase{"NotJson", "{\"blockdevices\": [", {}, {}, "", Listed{}},
        LsblkCase{"NoDeviceArray", "{\"blockdevices\": 7}", {}, {}, "", Listed{}}),
    [](const ::testing::TestParamInfo<LsblkCase>& info) { return std::string(info.param.name); });

TEST(LsblkStandInProbes, AsksBlkidOnlyAboutDrivesLsblkKnowsNothingOf) {
  FakeMachineRoot root;
  root.link("sys/block/sdb", "sys/devices/pci0000:00/usb2/2-1/host6/block/sdb");
  std::vector<std::vector<std::string>> runs;
  Machine m = root.machine();
  m.run = [&](const std::vector<std::string>& argv) -> std::optional<ProgramOutput> {
    runs.push_back(argv);
    return ProgramOutput{2, ""};
  };
  read_lsblk(kNoUdevOldLsblk, m);
  // One run covers both the disk and its partition. sda and sda1 are not named, though lsblk gives
  // them no file system either. A status of 2 with no output still counts as that one run.
  ASSERT_EQ(runs.size(), 1u);
  // Low-level probing with KEY=value output, with paths built from m.dev_root rather than /dev.
  const std::vector<std::string> want = {
      "/usr/sbin/blkid", "-p", "-o", "export", m.dev_root + "/sdb", m.dev_root + "/sdb1"};
  EXPECT_EQ(runs[0], want);

  // runs is reused, so it is cleared first. The stick's lsblk already gives its file system and
  // label, so no probe is run for it.
  runs.clear();
  read_lsblk(kUsbStick, m);
  EXPECT_TRUE(runs.empty());
}

// Two cards in USB readers on a machine without a udev database; the second card is failing.
const char* kTwoCardsNoUdev = R"({"blockdevices": [
  {"kname": "sda", "type": "disk", "size": 500107862016, "rm": false, "rota": true,
   "maj:min": "8:0",
   "children": [
     {"kname": "sda1", "type": "part", "size": 500106813440, "fstype": "ext4",
      "mountpoints": ["/"], "maj:min": "8:1"}
   ]},
  {"kname": "sdb", "type": "disk", "size": 7864320000, "rm": true, "tran": "usb",
   "maj:min": "8:16"},
  {"kname": "sdc", "type": "disk", "size": 31914983424, "rm": true, "tran": "usb",
   "maj:min": "8:32"}
]})";

// lsblk gives sdb and sdc no file system, so both are probed. Until sdc_answers is set, sdc's
// probe returns nullopt, as a run cut off at its timeout would.
TEST(LsblkStandInProbes, ADriveWhoseProbeDoesNotFinishIsLeftOutOfThatReadingOnly) {
  FakeMachineRoot root;
  Machine m = root.machine();
  bool sdc_answers = false;
  m.run = [&](const std::vector<std::string>& argv) -> std::optional<ProgramOutput> {
    // A probe is told apart by the device path that ends its arguments.
    if (argv.back() == m.dev_root + "/sdc") {
      if (!sdc_answers) return std::nullopt;  // timed out
      return ProgramOutput{0, "DEVNAME=/dev/sdc\nTYPE=exfat\nLABEL=EOS\n"};
    }
    return ProgramOutput{0, "DEVNAME=/dev/sdb\nTYPE=vfat\nVERSION=FAT32\nLABEL=STICK\n"};
  };
  // Each call reads lsblk afresh and builds the list from that reading's answers alone. The second
  // call therefore shows whether a failed probe is remembered.
  const auto listed_once = [&] {
    const DiskutilAnswers answers = read_lsblk(kTwoCardsNoUdev, m);
    return list_disks([&](std::string_view a, std::string_view b, std::string_view c) {
      return answers.answer(a, b, c);
    });
  };
  const SourceInfo stick{"sdb",         "STICK",      SourceKind::UsbDrive, "USB drive · FAT32",
                         7'864'320'000, std::nullopt, Chance::High,         false};
  // The computer's total is the size of sda1, the partition mounted at /. lsblk gives it no
  // fsavail, and used stays empty.
  const SourceInfo computer{
      "sda",           "Computer",   SourceKind::ThisMac, "Internal drive · ext4",
      500'106'813'440, std::nullopt, Chance::Low,         true};
  // The first reading leaves sdc out but still lists sdb and the computer.
  EXPECT_EQ(listed_once(), (Listed{stick, computer}));

  // The same lsblk text, read again, now probes sdc successfully, and sdc is listed between the
  // stick and the computer.
  sdc_answers = true;
  const SourceInfo card{"sdc",          "EOS",        SourceKind::UsbDrive, "USB drive · exFAT",
                        31'914'983'424, std::nullopt, Chance::High,         false};
  EXPECT_EQ(listed_once(), (Listed{stick, card, computer}));
}

TEST(LsblkStandInAnswers, InfoForDisksPartitionsAndTheRoot) {
  FakeMachineRoot root;
  Machine m = root.machine();
  const DiskutilAnswers answers = read_lsblk(kNvmeSystem, m);
  // The EFI type GUID gives Content EFI, vfat with FAT32 becomes MS-DOS FAT32, and fsavail becomes
  // FreeSpace. ParentWholeDisk names the disk the partition belongs to.
  EXPECT_EQ(answers.answer("info", "-plist", "nvme0n1p1"),
            json::parse(R"({"DeviceIdentifier":"nvme0n1p1","ParentWholeDisk":"nvme0n1",
                "Size":536870912,"TotalSize":536870912,"Content":"EFI",
                "FilesystemName":"MS-DOS FAT32","FreeSpace":500000000})"));
  // A whole disk names itself as its parent. tran nvme is answered as PCI-Express and rota false
  // as SolidState true. It has no file system or free-space keys.
  EXPECT_EQ(answers.answer("info", "-plist", "nvme0n1"),
            json::parse(R"({"DeviceIdentifier":"nvme0n1","ParentWholeDisk":"nvme0n1",
                "Size":1000204886016,"TotalSize":1000204886016,
                "MediaName":"Samsung SSD 980 PRO 1TB","BusProtocol":"PCI-Express",
                "SolidState":true,"VirtualOrPhysical":"Physical"})"));
  // A path is answered by the partition mounted there, found even though / is that partition's
  // second mount point. The answer carries TotalSize and the label as VolumeName, but no Size.
  EXPECT_EQ(answers.answer("info", "-plist", "/"),
            json::parse(R"({"DeviceIdentifier":"nvme0n1p2","ParentWholeDisk":"nvme0n1",
                "TotalSize":999666221056,"SolidState":true,"FilesystemName":"ext4",
                "VolumeName":"debian","FreeSpace":400000000000})"));
  // An unknown device, a query other than info, and any format but -plist each answer nullopt.
  EXPECT_EQ(answers.answer("info", "-plist", "sdz"), std::nullopt);
  EXPECT_EQ(answers.answer("list", "-plist", "internal"), std::nullopt);
  EXPECT_EQ(answers.answer("info", "-xml", "/"), std::nullopt);
}

// Given a machine, list_disks runs lsblk through m.run itself. A nonzero exit status discards the
// output even when it is valid JSON, and a run with no result also gives an empty list.
TEST(LsblkStandInAnswers, NothingAtAllWhenLsblkFails) {
  FakeMachineRoot root;
  Machine m = root.machine();
  m.run = [](const std::vector<std::string>&) -> std::optional<ProgramOutput> {
    return ProgramOutput{1, R"({"blockdevices": []})"};
  };
  EXPECT_TRUE(list_disks(m).empty());
  m.run = [](const std::vector<std::string>&) -> std::optional<ProgramOutput> {
    return std::nullopt;
  };
  EXPECT_TRUE(list_disks(m).empty());
}

// diskutil_filesystem_name turns a type and version, as lsblk or blkid write them, into the disk
// utility's file-system names.
TEST(DiskutilFilesystemName, InTheDiskUtilitysWords) {
  struct Case {
    const char* type;
    const char* version;
    std::optional<std::string> name;
  };
  // vfat and msdos share names, and an empty version gives MS-DOS FAT with no width. ntfs and
  // ntfs3 read alike, ext4 passes through with its version dropped, and an empty type has no name.
  const Case cases[] = {
      {"vfat", "FAT32", "MS-DOS FAT32"},
      {"vfat", "FAT16", "MS-DOS FAT16"},
      {"vfat", "FAT12", "MS-DOS FAT12"},
      {"vfat", "", "MS-DOS FAT"},
      {"msdos", "FAT16", "MS-DOS FAT16"},
      {"exfat", "1.0", "ExFAT"},
      {"hfsplus", "", "Mac OS Extended"},
      {"apfs", "", "APFS"},
      {"ntfs", "", "Windows NT File System (NTFS)"},
      {"ntfs3", "", "Windows NT File System (NTFS)"},
      {"ext4", "1.0", "ext4"},
      {"", "", std::nullopt},
  };
  for (const Case& c : cases) {
    // Type and version are printed together after a failure, to tell which case it was.
    EXPECT_EQ(diskutil_filesystem_name(c.type, c.version), c.name) << c.type << c.version;
  }
}

}  // namespace
}  // namespace tsn
