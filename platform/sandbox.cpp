#include "platform/sandbox.h"

#include <fcntl.h>
#include <linux/landlock.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "base/fd.h"

namespace tsn {
namespace {

// Every access right this build knows of. The kernel's own version decides which of them it
// can refuse; the rest cannot be refused there anyway.
constexpr std::uint64_t kAllFileAccess =
    LANDLOCK_ACCESS_FS_EXECUTE | LANDLOCK_ACCESS_FS_WRITE_FILE | LANDLOCK_ACCESS_FS_READ_FILE |
    LANDLOCK_ACCESS_FS_READ_DIR | LANDLOCK_ACCESS_FS_REMOVE_DIR | LANDLOCK_ACCESS_FS_REMOVE_FILE |
    LANDLOCK_ACCESS_FS_MAKE_CHAR | LANDLOCK_ACCESS_FS_MAKE_DIR | LANDLOCK_ACCESS_FS_MAKE_REG |
    LANDLOCK_ACCESS_FS_MAKE_SOCK | LANDLOCK_ACCESS_FS_MAKE_FIFO | LANDLOCK_ACCESS_FS_MAKE_BLOCK |
    LANDLOCK_ACCESS_FS_MAKE_SYM
#ifdef LANDLOCK_ACCESS_FS_REFER
    | LANDLOCK_ACCESS_FS_REFER
#endif
    ;

// The rights the running kernel's version can refuse, or 0 when it offers no confinement.
std::uint64_t handled_by_kernel() {
  const long abi =
      ::syscall(SYS_landlock_create_ruleset, nullptr, 0, LANDLOCK_CREATE_RULESET_VERSION);
  if (abi < 1) return 0;
  std::uint64_t access = kAllFileAccess;
#ifdef LANDLOCK_ACCESS_FS_REFER
  // Moving files between folders became refusable only in the second version.
  if (abi < 2) access &= ~static_cast<std::uint64_t>(LANDLOCK_ACCESS_FS_REFER);
#endif
  return access;
}

bool allow(int ruleset, const std::string& path, std::uint64_t access) {
  const Fd file(::open(path.c_str(), O_PATH | O_CLOEXEC));
  if (file.get() < 0) return false;
  struct stat st {};
  if (::fstat(file.get(), &st) != 0) return false;
  if (S_ISDIR(st.st_mode) && access == LANDLOCK_ACCESS_FS_READ_FILE) {
    access |= LANDLOCK_ACCESS_FS_READ_DIR;
  }
  landlock_path_beneath_attr rule{};
  rule.allowed_access = access;
  rule.parent_fd = file.get();
  return ::syscall(SYS_landlock_add_rule, ruleset, LANDLOCK_RULE_PATH_BENEATH, &rule, 0) == 0;
}

}  // namespace

Confinement confine_to_files(const std::vector<std::string>& read,
                             const std::vector<std::string>& write) {
  const std::uint64_t handled = handled_by_kernel();
  if (handled == 0) return Confinement::Unavailable;
  landlock_ruleset_attr attr{};
  attr.handled_access_fs = handled;
  const Fd ruleset(static_cast<int>(
      ::syscall(SYS_landlock_create_ruleset, &attr, sizeof attr, std::uint32_t{0})));
  if (ruleset.get() < 0) return Confinement::Failed;
  for (const std::string& path : read) {
    if (!allow(ruleset.get(), path, LANDLOCK_ACCESS_FS_READ_FILE)) return Confinement::Failed;
  }
  for (const std::string& path : write) {
    if (!allow(ruleset.get(), path, LANDLOCK_ACCESS_FS_WRITE_FILE)) return Confinement::Failed;
  }
  // Required of an unprivileged process, so that it cannot escape through a set-user-id
  // program started afterwards.
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return Confinement::Failed;
  if (::syscall(SYS_landlock_restrict_self, ruleset.get(), std::uint32_t{0}) != 0) {
    return Confinement::Failed;
  }
  return Confinement::Applied;
}

}  // namespace tsn
