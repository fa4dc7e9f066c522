// The program's own updates: a feed over https names the newest version and, per platform, an
// archive of the installed tree with its minisign signature; an offered archive is checked
// against the publisher's key, unpacked beside the installed tree and swapped in with one
// rename.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/expected.h"

namespace tsn {

// The only text a second install gets while one runs.
inline constexpr std::string_view kUpdateInProgress = "An update is already being installed.";
// What an install answers when this process may not replace the installed folder.
inline constexpr std::string_view kInstalledForAllUsers =
    "Tessarin is installed for all users, so it cannot update itself. Update it the way it was "
    "installed.";

struct UpdaterOptions {
  // The feed's address; only https is ever fetched.
  std::string endpoint;
  // The publisher's minisign public key: the Base64 of the key file, or the key line itself.
  std::string public_key;
  // The running version; only a greater one is offered.
  std::string current_version;
  // The feed's name for this machine ("linux-x86_64"); empty means this machine's own.
  std::string platform;
  // The folder the program runs from, replaced whole; empty means the running executable's.
  std::filesystem::path install_dir;
  // Certificate authorities trusted instead of the system's, as a PEM file; empty means the
  // system's.
  std::string ca_file;
  // The file the new tree must hold, or it is no tree of this program; empty means the running
  // executable's name.
  std::string program_name;
  std::chrono::milliseconds connect_timeout{15'000};
  std::chrono::milliseconds feed_timeout{30'000};
  // An archive may be large and the line slow, so its transfer is bounded twice: in total,
  // and by how long it may go without receiving anything.
  std::chrono::milliseconds archive_timeout{std::chrono::hours(2)};
  std::chrono::milliseconds stall_timeout{60'000};
  std::uint64_t max_feed_bytes = 1u << 20;
  std::uint64_t max_archive_bytes = std::uint64_t{1} << 30;
  // What the unpacked tree may take: a small archive must not fill the disk.
  std::uint64_t max_unpacked_bytes = std::uint64_t{4} << 30;
  std::uint64_t max_entries = 100'000;
};

// A newer version, as the feed offers it for this platform.
struct OfferedUpdate {
  std::string version;
  std::optional<std::string> notes;
  std::string url;
  // The minisign signature file's text.
  std::string signature;
};

class Updater {
 public:
  // Refuses an address that is not a valid https URL, and a key that is not a minisign
  // Ed25519 public key, before anything is fetched.
  static TextResult<Updater> build(UpdaterOptions options);

  // Nothing when the feed's version is not newer than the running one.
  TextResult<std::optional<OfferedUpdate>> check() const;

  // Whether this process may put a new tree in place of the installed one; asked before
  // anything is fetched, so an install that can only fail says so at once.
  TextResult<void> check_replaceable() const;

  // Downloads, verifies and puts the update in place of the installed tree. On any failure
  // the installed tree is as it was and nothing of the attempt is left beside it. One install
  // at a time in this process: another call meanwhile fails with kUpdateInProgress.
  TextResult<void> download_and_install(const OfferedUpdate& update) const;

  const UpdaterOptions& options() const { return options_; }

 private:
  explicit Updater(UpdaterOptions options) : options_(std::move(options)) {}
  UpdaterOptions options_;
  // The publisher's key as its key file gives it: an 8-byte id and a 32-byte Ed25519 key.
  std::string key_id_;
  std::string key_;
};

// The feed's name for this machine: "linux-" and the processor ("x86_64", "aarch64").
std::string this_update_platform();

// Dotted numeric versions compared part by part, a missing part counting as 0; none when
// either is not such a version.
std::optional<int> compare_versions(std::string_view a, std::string_view b);

}  // namespace tsn
