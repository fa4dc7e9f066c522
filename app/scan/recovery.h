// Recovery to a folder: copies chosen found files of an open scan from its source into a
// folder on another drive, laid out by the folders they were found in, damaged ones apart (a
// copy that meets sectors of the card that do not read holds zeros for them and is one of those),
// never over an existing file, never through a link already in the folder and never hidden (a
// leading "." becomes "_"); reports
// recover-progress, tells the Enhancer where each copy went and adds the recovery to the
// history.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/scan/app_handle.h"
#include "app/scan/app_state.h"
#include "app/scan/json_forms.h"
#include "enhance/enhancer.h"

namespace tsn {

inline constexpr std::size_t kCopyBufferBytes = std::size_t{1} << 20;
inline constexpr const char* kNotReadingYet = "The scan has not started reading yet.";
inline constexpr const char* kSameDriveText =
    "Choose a folder on a different drive. Saving to the drive you are recovering from can "
    "overwrite the files you want back.";
inline constexpr const char* kDriveUnknownText =
    "Could not tell which drive this folder is on. Choose another folder.";
inline constexpr std::string_view kNeedsChecking = "Needs Checking";
inline constexpr std::string_view kFoundByDeepScan = "Found by deep scan";

struct RecoveryResult {
  std::string dest;
  std::string display;
  std::uint64_t recovered = 0;
  std::uint64_t intact = 0;
  std::uint64_t damaged = 0;
  std::uint64_t unchecked = 0;
  std::uint64_t failed = 0;
  std::uint64_t bytes = 0;
  std::uint64_t elapsed_ms = 0;
  std::vector<std::uint64_t> recovered_ids;
  // Of failed, the files the destination would not take (it filled up, turned read-only or went
  // away, or refused that one file), so nobody blames the card for them.
  std::uint64_t dest_failed = 0;
  // The system's reason for those: the one that stopped the copies, else the first.
  std::optional<std::string> dest_error;
};

// {"dest":…,"display":…,"recovered":…,"intact":…,"damaged":…,"unchecked":…,"failed":…,
//  "bytes":…,"elapsed_ms":…,"recovered_ids":[…],"dest_failed":…,"dest_error":…|null}
OrderedJson recovery_result_json(const RecoveryResult& result);
void write_recovered_ids(OrderedJson& object, std::span<const std::uint64_t> ids);

// Every whole disk beneath a path's file system: one for a partition, several for a file
// system spread over disks, none when it is not known.
using DrivesOf = std::function<std::vector<std::string>(std::string_view)>;
// The same for the file system of an opened folder, judged by its descriptor; none when it
// cannot be told.
using DrivesOfOpened = std::function<std::optional<std::vector<std::string>>(int)>;

// What a recovery asks of the shell and of drive access.
struct RecoveryHooks {
  // The destination as people read it (the display of the shell's folder description).
  std::function<std::string(const std::string&)> display;
  // The whole disks that hold a path (folder to drive), or none.
  DrivesOf drives_of;
  // The whole disks beneath the opened destination, where the copies really go.
  DrivesOfOpened drives_of_opened;
};

// The real drive lookup, and the destination itself as its display.
RecoveryHooks default_recovery_hooks();

// Makes a folder for copies, with its missing parents, unless it would lie on the drive the
// scan reads: that is judged first, through the nearest folder that exists, so a refusal
// leaves nothing behind; so is a file system any of whose disks is that drive. The error is the
// text a command answers with.
TextResult<void> make_folder_off_drive(const Scan& scan, const std::string& folder,
                                       const DrivesOf& drives_of);

// The blocking part: one recovery from start to end, for a pool thread. The error texts are
// the command's; once copying has begun it always answers a result.
TextResult<RecoveryResult> recover_in_background(const AppHandle& app,
                                                 const std::shared_ptr<Scan>& scan,
                                                 const std::shared_ptr<Enhancer>& enhancer,
                                                 const std::vector<std::uint64_t>& file_ids,
                                                 const std::string& dest,
                                                 const RecoveryHooks& hooks);

// The command once its arguments are read: looks the scan up and recovers. Blocks.
TextResult<RecoveryResult> recover_files(AppState& state, const AppHandle& app,
                                         const std::shared_ptr<Enhancer>& enhancer,
                                         std::uint32_t scan_id,
                                         const std::vector<std::uint64_t>& file_ids,
                                         const std::string& dest, const RecoveryHooks& hooks);

// Sends {"done":…,"total":…,"name":…}; the closing one has done == total and an empty name.
void emit_recover_progress(const AppHandle& app, std::uint64_t done, std::uint64_t total,
                           std::string_view name);

// Any text as one safe path component: never empty, no '/', never "." or "..", no control
// character and none of the invisible ones that turn text around, at most 240 bytes, whole
// characters only.
std::string sanitize_file_name(std::string_view name);

}  // namespace tsn
