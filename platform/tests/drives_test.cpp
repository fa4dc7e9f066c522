// The drive list's rules over recorded disk-utility answers.
#include <map>

#include <gtest/gtest.h>

#include "platform/drives.h"
#include "platform/tests/listed_drives.h"

namespace tsn {
namespace {

using nlohmann::json;

// Answers keyed by the three words joined with blanks; a missing key is a failed run.
DiskutilPlist recorded(std::map<std::string, json> answers) {
  // Returns a lambda that owns the map by moving it in, so the recorded answers outlive this call
  // and each case's answers stay separate; list_disks sees only this callable, never a real disk
  // utility.
  return [answers = std::move(answers)](std::string_view a, std::string_view b,
                                        std::string_view c) -> std::optional<json> {
    // The lookup key is the three words joined with single blanks, so the question ("info",
    // "-plist", "/") matches the key "info -plist /"; an answer recorded with any other spacing is
    // never found.
    auto it = answers.find(std::string(a) + " " + std::string(b) + " " + std::string(c));
    // An absent key stands for a failed run, which is how NothingAnswers and the partitions with
    // no recorded answer exercise the failure paths.
    if (it == answers.end()) return std::nullopt;
    // The stored JSON is returned inside a fresh optional, so asking the same question twice gives
    // the same answer.
    return it->second;
  };
}

// Builds the shape the external listing is read from: an object whose AllDisksAndPartitions array
// holds just this one element.
json one_disk_list(json element) {
  return json{{"AllDisksAndPartitions", json::array({element})}};
}

// Size is the listing's own size. Most cases pass 0 so the expected size shows it came from the
// disk's info TotalSize instead. Cases with a nonzero Size and a missing or negative TotalSize
// show the listing's value being kept: 8'000'000'000 listed with TotalSize -1 is expected as
// 8'000'000'000.
json disk(const std::string& id, std::uint64_t size, json partitions) {
  return json{{"DeviceIdentifier", id}, {"Size", size}, {"Partitions", std::move(partitions)}};
}

// Content is written only when given, so part("sdb4") has no Content key at all, while the EFI,
// Microsoft Reserved and Apple_Boot contents mark partitions the drive list is expected never to
// ask about.
json part(const std::string& id, const std::string& content = "") {
  json p{{"DeviceIdentifier", id}};
  if (!content.empty()) p["Content"] = content;
  return p;
}

// A complete partition answer. With these sizes the expected space in use is 32'000'000'000 −
// 30'000'000'000 = 2'000'000'000, as in CardInTheBuiltInReader and GenericReaderIsAUsbDrive.
json fat_partition(const std::string& id, const std::string& fs, const std::string& volume) {
  return json{{"DeviceIdentifier", id},
              {"FilesystemName", fs},
              {"VolumeName", volume},
              {"TotalSize", 32'000'000'000ULL},
              {"FreeSpace", 30'000'000'000ULL}};
}

// One recorded scenario: the answers list_disks may look up and the exact list it must return for
// them.
struct Case {
  const char* name;
  // Keyed exactly as recorded() builds its lookup strings, for example "info -plist sdb1".
  std::map<std::string, json> answers;
  Listed expected;  // the list in the order it is offered
};

// Lets gtest print a failing case by its name instead of dumping the whole answer map.
void PrintTo(const Case& c, std::ostream* os) {
  *os << c.name;
}

// Each Case runs as its own test, named from Case::name by the generator passed at the end of the
// instantiation.
class DriveListRules : public ::testing::TestWithParam<Case> {};

TEST_P(DriveListRules, ListsWhatTheAnswersShow) {
  const Case& c = GetParam();
  // The whole list is compared, so the order, every field and the absence of extra entries all
  // count.
  EXPECT_EQ(list_disks(recorded(c.answers)), c.expected);
}

// Info for a card in the built-in reader. The Secure Digital bus is what the expected lists mark
// as "Built-in reader", and its TotalSize wins over the listing's Size: UnreadableCard lists
// 2'000'000'000 and expects 32'000'000'000.
const json kSdInfo = {{"TotalSize", 32'000'000'000ULL},
                      {"MediaName", "SD32G"},
                      {"BusProtocol", "Secure Digital"},
                      {"SolidState", true}};

// Info for a disk on the USB bus. Whether the expected kind is USB drive, SD card, external SSD or
// hard drive then depends on the media name, the solid-state flag and the total size.
json usb_info(const std::string& media, std::uint64_t total, bool solid) {
  return json{
      {"TotalSize", total}, {"MediaName", media}, {"BusProtocol", "USB"}, {"SolidState", solid}};
}

// The root volume's info, read for the internal entry. ParentWholeDisk gives its id, and
// 500'000'000'000 total with 200'000'000'000 free gives an expected 300'000'000'000 in use;
// SolidState true with ext4 gives "Internal SSD · ext4".
const json kRoot = {
    {"ParentWholeDisk", "nvme0n1"},    {"VolumeName", "system"}, {"TotalSize", 500'000'000'000ULL},
    {"FreeSpace", 200'000'000'000ULL}, {"SolidState", true},     {"FilesystemName", "ext4"}};

// A disk with only an EFI partition and an APFS partition, so no partition question is recorded
// for it. The expected label is APFS, and the name comes from APFSVolumes or from the media name.
const json kApfsDisk =
    disk("sdb", 1'000'000'000'000ULL, {part("sdb1", "EFI"), part("sdb2", "Apple_APFS")});

// The cases pin the size thresholds. A solid-state USB disk of 64'000'000'000 bytes is still a USB
// drive with High chance, but one byte more makes it an external SSD with Varies. A spinning disk
// of 160'000'000'000 is a USB drive, but one byte more makes it a hard drive with Good. Virtual
// disks stay only on the Disk Image bus and with a file system found. Without a ParentWholeDisk or
// VolumeName, the internal entry falls back to "sda" and "Computer".
INSTANTIATE_TEST_SUITE_P(
    Cases, DriveListRules,
    ::testing::Values(
        Case{"NothingAnswers", {}, Listed{}},
        Case{"OnlyTheInternalDisk",
             {{"info -plist /", kRoot}},
             Listed{{"nvme0n1", "system", SourceKind::ThisMac, "Internal SSD · ext4",
                     500'000'000'000, 300'000'000'000, Chance::Low, true}}},
        Case{"CardInTheBuiltInReader",
             {{"list -plist external", one_disk_list(disk("mmcblk0", 0, {part("mmcblk0p1")}))},
              {"info -plist mmcblk0", kSdInfo},
              {"info -plist mmcblk0p1", fat_partition("mmcblk0p1", "MS-DOS FAT32", "CARD")}},
             Listed{{"mmcblk0", "CARD", SourceKind::SdCard, "SD card · FAT32 · Built-in reader",
                     32'000'000'000, 2'000'000'000, Chance::High, false}}},
        Case{"GenericReaderIsAUsbDrive",
             {{"list -plist external", one_disk_list(disk("sdb", 0, {part("sdb1")}))},
              {"info -plist sdb", usb_info("Generic STORAGE DEVICE", 32'000'000'000ULL, false)},
              {"info -plist sdb1", fat_partition("sdb1", "ExFAT", "")}},
             Listed{{"sdb", "Generic STORAGE DEVICE", SourceKind::UsbDrive, "USB drive · exFAT",
                     32'000'000'000, 2'000'000'000, Chance::High, false}}},
        Case{"CardReaderInTheMediaName",
             {{"list -plist external", one_disk_list(disk("sdb", 0, {part("sdb1")}))},
              {"info -plist sdb", usb_info("  Multi Card Reader  ", 0, false)},
              {"info -plist sdb1", json{{"FilesystemName", "MS-DOS FAT16"}}}},
             Listed{{"sdb", "Multi Card Reader", SourceKind::SdCard, "SD card · FAT16 · USB reader",
                     0, std::nullopt, Chance::High, false}}},
        Case{"SsdInTheMediaNameCountsAsACard",
             {{"list -plist external", one_disk_list(disk("sdb", 0, {part("sdb1")}))},
              {"info -plist sdb", usb_info("Portable SSD T5", 500'000'000'000ULL, true)},
              {"info -plist sdb1", json{{"FilesystemName", "ExFAT"}}}},
             Listed{{"sdb", "Portable SSD T5", SourceKind::SdCard, "SD card · exFAT · USB reader",
                     500'000'000'000, std::nullopt, Chance::High, false}}},
        Case{"SolidStateAtSixtyFourGigabytes",
             {{"list -plist external", one_disk_list(disk("sdb", 0, {part("sdb1")}))},
              {"info -plist sdb", usb_info("Samsung T7", 64'000'000'000ULL, true)},
              {"info -plist sdb1", json{{"FilesystemName", "ExFAT"}}}},
             Listed{{"sdb", "Samsung T7", SourceKind::UsbDrive, "USB drive · exFAT", 64'000'000'000,
                     std::nullopt, Chance::High, false}}},
        Case{"SolidStateOneByteMore",
             {{"list -plist external", one_disk_list(disk("sdb", 0, {part("sdb1")}))},
              {"info -plist sdb", usb_info("Samsung T7", 64'000'000'001ULL, true)},
              {"info -plist sdb1", json{{"FilesystemName", "ExFAT"}}}},
             Listed{{"sdb", "Samsung T7", SourceKind::ExternalSsd, "External SSD · exFAT",
                     64'000'000'001, std::nullopt, Chance::Varies, false}}},
        Case{"SpinningAtOneHundredSixtyGigabytes",
             {{"list -plist external", one_disk_list(disk("sdb", 0, {part("sdb1")}))},
              {"info -plist sdb", usb_info("WD Elements", 160'000'000'000ULL, false)},
              {"info -plist sdb1", json{{"FilesystemName", "MS-DOS FAT32"}}}},
             Listed{{"sdb", "WD Elements", SourceKind::UsbDrive, "USB drive · FAT32",
                     160'000'000'000, std::nullopt, Chance::High, false}}},
        Case{"SpinningOneByteMoreIsAHardDriveWhateverItsFileSystem",
             {{"list -plist external", one_disk_list(disk("sdb", 0, {part("sdb1")}))},
              {"info -plist sdb", usb_info("WD Elements", 160'000'000'001ULL, false)},
              {"info -plist sdb1", json{{"FilesystemName", "MS-DOS FAT32"}}}},
             Listed{{"sdb", "WD Elements", SourceKind::HardDrive, "Hard drive · FAT32",
                     160'000'000'001, std::nullopt, Chance::Good, false}}},
        Case{"ApfsOnlyDiskNamedByItsFirstNamedVolume",
             {{"list -plist external", one_disk_list([] {
                 // Copies the shared APFS disk, so adding volumes here leaves kApfsDisk unchanged
                 // for the other cases.
                 json d = kApfsDisk;
                 // The list mixes an empty name, a non-object entry and two named volumes. The
                 // expected name "Backup" shows that empty names and non-objects are passed over
                 // and only the first named volume counts, with "Later" ignored.
                 d["APFSVolumes"] =
                     json::array({json{{"VolumeName", ""}}, 7, json{{"VolumeName", "Backup"}},
                                  json{{"VolumeName", "Later"}}});
                 // The lambda is invoked at once, so one_disk_list receives the finished disk
                 // object rather than a callable.
                 return d;
               }())},
              {"info -plist sdb", usb_info("Samsung T7", 1'000'000'000'000ULL, true)}},
             Listed{{"sdb", "Backup", SourceKind::ExternalSsd, "External SSD · APFS",
                     1'000'000'000'000, std::nullopt, Chance::Varies, false}}},
        Case{"ApfsOnlyUsbDriveWithoutVolumeNames",
             {{"list -plist external", one_disk_list(kApfsDisk)},
              {"info -plist sdb", usb_info("USB DISK", 32'000'000'000ULL, true)}},
             Listed{{"sdb", "USB DISK", SourceKind::UsbDrive, "USB drive · APFS", 32'000'000'000,
                     std::nullopt, Chance::Good, false}}},
        Case{"DiskImageWithApfsIsLeftOut",
             {{"list -plist external", one_disk_list(kApfsDisk)},
              {"info -plist sdb",
               json{{"BusProtocol", "Disk Image"}, {"VirtualOrPhysical", "Virtual"}}}},
             Listed{}},
        Case{"DiskImageWithFat",
             {{"list -plist external", one_disk_list(disk("loop3", 67'108'864, {part("loop3")}))},
              {"info -plist loop3", json{{"BusProtocol", "Disk Image"},
                                         {"VirtualOrPhysical", "Virtual"},
                                         {"MediaName", "Disk Image"},
                                         {"FilesystemName", "MS-DOS FAT16"},
                                         {"VolumeName", "NIKON"}}}},
             Listed{{"loop3", "NIKON", SourceKind::DiskImage, "Disk image · FAT16", 67'108'864,
                     std::nullopt, Chance::High, false}}},
        Case{"DiskImageWithNoFileSystemIsLeftOut",
             {{"list -plist external", one_disk_list(disk("loop3", 1024, json::array()))},
              {"info -plist loop3",
               json{{"BusProtocol", "Disk Image"}, {"VirtualOrPhysical", "Virtual"}}}},
             Listed{}},
        Case{"OtherVirtualDiskIsLeftOut",
             {{"list -plist external", one_disk_list(disk("sdb", 0, {part("sdb1")}))},
              {"info -plist sdb", json{{"BusProtocol", "USB"}, {"VirtualOrPhysical", "Virtual"}}},
              {"info -plist sdb1", json{{"FilesystemName", "MS-DOS FAT32"}}}},
             Listed{}},
        Case{"UnreadableCard",
             {{"list -plist external",
               one_disk_list(disk("mmcblk0", 2'000'000'000, {part("mmcblk0p1")}))},
              {"info -plist mmcblk0", kSdInfo},
              {"info -plist mmcblk0p1", json{{"TotalSize", 5}}}},
             Listed{{"mmcblk0", "SD32G", SourceKind::SdCard,
                     "SD card · Unreadable format · Built-in reader", 32'000'000'000, std::nullopt,
                     Chance::High, false}}},
        Case{"MissingMediaNameAndNoVolume",
             {{"list -plist external", one_disk_list(disk("sdb", 8'000'000'000, json::array()))},
              {"info -plist sdb", json{{"MediaName", 5}, {"TotalSize", -1}}}},
             Listed{{"sdb", "External drive", SourceKind::UsbDrive, "USB drive · Unreadable format",
                     8'000'000'000, std::nullopt, Chance::High, false}}},
        Case{"BlankMediaNameBecomesEmpty",
             {{"list -plist external", one_disk_list(disk("sdb", 0, json::array()))},
              {"info -plist sdb", json{{"MediaName", "   "}}}},
             Listed{{"sdb", "", SourceKind::UsbDrive, "USB drive · Unreadable format", 0,
                     std::nullopt, Chance::High, false}}},
        Case{"SkippedPartitionsAndTheFirstOfEachValue",
             // EFI and reserved partitions are not asked for; a partition whose question
             // fails adds nothing; the file system, the volume and the space in use each come
             // from the first partition that has them.
             {{"list -plist external",
               one_disk_list(disk("sdb", 0,
                                  {part("sdb1", "EFI"), part("sdb2", "Microsoft Reserved"),
                                   part("sdb3", "Apple_Boot"), "not a partition", part(""),
                                   part("sdb4"), part("sdb5"),
                                   json{{"DeviceIdentifier", "sdb6"}, {"VolumeName", "LISTED"}},
                                   part("sdb7")}))},
              {"info -plist sdb", usb_info("Stick", 16'000'000'000ULL, false)},
              {"info -plist sdb1", fat_partition("sdb1", "MS-DOS FAT32", "EFI")},
              {"info -plist sdb2", fat_partition("sdb2", "MS-DOS FAT32", "RESERVED")},
              {"info -plist sdb3", fat_partition("sdb3", "MS-DOS FAT32", "BOOT")},
              {"info -plist sdb5", json{{"FilesystemName", "Mac OS Extended (Journaled)"},
                                        {"TotalSize", 10},
                                        {"FreeSpace", 20}}},
              {"info -plist sdb6", json{{"FilesystemName", "ExFAT"}, {"VolumeName", ""}}},
              {"info -plist sdb7", fat_partition("sdb7", "MS-DOS FAT32", "LAST")}},
             Listed{{"sdb", "LISTED", SourceKind::UsbDrive, "USB drive · Mac OS Extended",
                     16'000'000'000, 0, Chance::Good, false}}},
        Case{"ADiskWhoseQuestionFailsIsLeftOutAndTheRestStay",
             {{"list -plist external",
               json{{"AllDisksAndPartitions",
                     json::array({json{{"Size", 1}}, "sdz", disk("sdb", 0, json::array()),
                                  disk("sdc", 0, json::array())})}}},
              {"info -plist sdc", usb_info("Stick", 4'000'000'000ULL, false)},
              {"info -plist /", json{{"TotalSize", 100}}}},
             Listed{{"sdc", "Stick", SourceKind::UsbDrive, "USB drive · Unreadable format",
                     4'000'000'000, std::nullopt, Chance::High, false},
                    {"sda", "Computer", SourceKind::ThisMac, "Internal drive · Unreadable format",
                     100, std::nullopt, Chance::Low, true}}},
        Case{"InternalDiskPrefersTheContainersFreeSpace",
             {{"info -plist /", json{{"ParentWholeDisk", "sda"},
                                     {"TotalSize", 100},
                                     {"APFSContainerFree", 30},
                                     {"FreeSpace", 90},
                                     {"FilesystemName", "Journaled HFS+"},
                                     {"SolidState", false}}}},
             Listed{{"sda", "Computer", SourceKind::ThisMac, "Internal drive · Mac OS Extended",
                     100, 70, Chance::Low, true}}},
        Case{"InternalDiskWithMoreFreeThanTotal",
             {{"info -plist /", json{{"TotalSize", 100}, {"FreeSpace", 900}, {"VolumeName", ""}}}},
             Listed{{"sda", "Computer", SourceKind::ThisMac, "Internal drive · Unreadable format",
                     100, 0, Chance::Low, true}}},
        Case{"InternalDiskWithAFileSystemNoToolNames",
             {{"info -plist /", json{{"ParentWholeDisk", "nvme0n1"},
                                     {"TotalSize", 100},
                                     {"FilesystemName", ""},
                                     {"SolidState", true}}}},
             Listed{{"nvme0n1", "Computer", SourceKind::ThisMac, "Internal SSD · Unreadable format",
                     100, std::nullopt, Chance::Low, true}}}),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

// The external disks keep the listing's order, sdc before sdb rather than sorted by id, and the
// internal disk built from the root info comes last.
TEST(DriveList, ExternalDisksComeInListOrderBeforeTheInternalOne) {
  json list = {{"AllDisksAndPartitions",
                json::array({disk("sdc", 0, {part("sdc1")}), disk("sdb", 0, {part("sdb1")})})}};
  // Neither sdb1 nor sdc1 has a recorded answer, so those partition questions fail; both disks
  // must still be listed.
  auto disks = list_disks(recorded({{"list -plist external", list},
                                    {"info -plist /", kRoot},
                                    {"info -plist sdb", usb_info("B", 1, false)},
                                    {"info -plist sdc", usb_info("C", 1, false)}}));
  // ASSERT stops the test before the indexing below if the count is wrong.
  ASSERT_EQ(disks.size(), 3u);
  EXPECT_EQ(disks[0].id, "sdc");
  EXPECT_EQ(disks[1].id, "sdb");
  // The last entry is checked only for the internal flag, because its id and name come from kRoot.
  EXPECT_TRUE(disks[2].internal);
}

// The ids the drive list offers are the names a scan opens under /dev, so only whole disks pass.
TEST(RawDiskPath, WholeDisksOnly) {
  // The accepted names are whole disks: sd, vd and xvd with one to three lowercase letters, mmcblk
  // and loop with a number, and nvme with both a controller and a namespace number.
  for (const char* name : {"sdb", "sdaa", "sdzzz", "vda", "xvdb", "mmcblk0", "mmcblk9999",
                           "nvme0n1", "nvme12n3", "loop3", "loop9999"}) {
    // Streaming the name makes a failure report which entry broke.
    EXPECT_TRUE(is_raw_disk_path(name)) << name;
  }
  // The rejected names include partitions (sdb1, mmcblk0p1, nvme0n1p2) and boot areas, stems with
  // no number or too long a suffix (sdaaaa, loop12345), uppercase letters, a slash or parent step,
  // the empty string and other device families such as dm, sr, zram, nbd and md.
  for (const char* name :
       {"sdb1",   "sdaaaa", "mmcblk0p1", "mmcblk0boot0", "mmcblk", "nvme0n1p2", "nvme0",
        "nvmen1", "loop",   "loop12345", "disk4",        "",       "sd",        "../sda",
        "sdB",    "sd/a",   "dm-0",      "sr0",          "zram0",  "nbd0",      "md127"}) {
    EXPECT_FALSE(is_raw_disk_path(name)) << name;
  }
}

// The labels shorten the tool's FAT and HFS names and fix exFAT's case. "exfat", "MS-DOS FAT" and
// the NTFS name pass through unchanged, so only exact names are rewritten.
TEST(DriveList, FileSystemLabels) {
  const std::pair<const char*, const char*> cases[] = {
      {"ExFAT", "exFAT"},
      {"MS-DOS FAT32", "FAT32"},
      {"MS-DOS FAT16", "FAT16"},
      {"MS-DOS FAT12", "FAT12"},
      {"Mac OS Extended (Journaled)", "Mac OS Extended"},
      {"Mac OS Extended", "Mac OS Extended"},
      {"Journaled HFS+", "Mac OS Extended"},
      {"APFS", "APFS"},
      {"exfat", "exfat"},
      {"MS-DOS FAT", "MS-DOS FAT"},
      {"Windows NT File System (NTFS)", "Windows NT File System (NTFS)"},
  };
  // The input name is streamed so that a failing pair is identified.
  for (auto [name, label] : cases) EXPECT_EQ(filesystem_label(name), label) << name;
}

}  // namespace
}  // namespace tsn
