#include "platform/sandbox.h"

#include <fcntl.h>
#include <linux/landlock.h>
#include <sched.h>
#include <seccomp.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <initializer_list>
#include <memory>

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

// The ruleset's layout as the kernel reads it. The network and scope fields came after this
// build's headers; a kernel that predates them accepts them as long as they are zero.
struct RulesetAttr {
  std::uint64_t handled_access_fs = 0;
  std::uint64_t handled_access_net = 0;
  std::uint64_t scoped = 0;
};

// Values from the kernel's interface, which never change once released.
constexpr std::uint64_t kNetBindTcp = 1u << 0;
constexpr std::uint64_t kNetConnectTcp = 1u << 1;
constexpr std::uint64_t kScopeAbstractUnixSocket = 1u << 0;
constexpr std::uint64_t kScopeSignal = 1u << 1;
constexpr long kFirstAbiWithNetwork = 4;
constexpr long kFirstAbiWithScopes = 6;

// The running kernel's version of the file confinement, or 0 when it offers none.
long landlock_abi() {
  const long abi =
      ::syscall(SYS_landlock_create_ruleset, nullptr, 0, LANDLOCK_CREATE_RULESET_VERSION);
  return abi < 1 ? 0 : abi;
}

// What the running kernel can refuse of all this build knows of. With shut_out, also every
// TCP bind and connect, abstract sockets and signals reaching outside the process, where the
// kernel's version offers them.
RulesetAttr handled_by_kernel(long abi, bool shut_out) {
  RulesetAttr attr;
  attr.handled_access_fs = kAllFileAccess;
#ifdef LANDLOCK_ACCESS_FS_REFER
  // Moving files between folders became refusable only in the second version.
  if (abi < 2) attr.handled_access_fs &= ~static_cast<std::uint64_t>(LANDLOCK_ACCESS_FS_REFER);
#endif
  if (shut_out && abi >= kFirstAbiWithNetwork) {
    attr.handled_access_net = kNetBindTcp | kNetConnectTcp;
  }
  if (shut_out && abi >= kFirstAbiWithScopes) {
    attr.scoped = kScopeAbstractUnixSocket | kScopeSignal;
  }
  return attr;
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

Confinement confine(const std::vector<std::string>& read, const std::vector<std::string>& write,
                    bool shut_out) {
  const long abi = landlock_abi();
  if (abi == 0) return Confinement::Unavailable;
  const RulesetAttr attr = handled_by_kernel(abi, shut_out);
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

using Filter = std::unique_ptr<void, void (*)(scmp_filter_ctx)>;

bool refuse_all(const Filter& filter, std::initializer_list<int> calls) {
  for (const int call : calls) {
    if (seccomp_rule_add(filter.get(), SCMP_ACT_ERRNO(EPERM), call, 0) != 0) return false;
  }
  return true;
}

// Signals may go to this process and its own threads only: abort and raise must still work.
bool refuse_signals_to_others(const Filter& filter) {
  const auto self = static_cast<scmp_datum_t>(::getpid());
  for (const int call :
       {SCMP_SYS(kill), SCMP_SYS(tgkill), SCMP_SYS(rt_sigqueueinfo), SCMP_SYS(rt_tgsigqueueinfo)}) {
    // The kernel reads the process id as 32 bits; so does the comparison.
    if (seccomp_rule_add(filter.get(), SCMP_ACT_ERRNO(EPERM), call, 1,
                         SCMP_A0_32(SCMP_CMP_NE, self)) != 0) {
      return false;
    }
  }
  return true;
}

// Threads are clones that share the process; any other clone is a new process.
bool refuse_new_processes(const Filter& filter) {
  if (seccomp_rule_add(filter.get(), SCMP_ACT_ERRNO(EPERM), SCMP_SYS(clone), 1,
                       SCMP_A0_64(SCMP_CMP_MASKED_EQ, CLONE_THREAD, 0)) != 0) {
    return false;
  }
  // clone3's flags lie behind a pointer the filter cannot read. Answered as missing, the C
  // library falls back to clone for its threads, whose flags it can.
  return seccomp_rule_add(filter.get(), SCMP_ACT_ERRNO(ENOSYS), SCMP_SYS(clone3), 0) == 0;
}

}  // namespace

Confinement confine_to_files(const std::vector<std::string>& read,
                             const std::vector<std::string>& write) {
  return confine(read, write, false);
}

bool refuse_reaching_out() {
  Filter filter(seccomp_init(SCMP_ACT_ALLOW), seccomp_release);
  if (filter == nullptr) return false;
  // Every thread already running gets the filter too, or none does.
  if (seccomp_attr_set(filter.get(), SCMP_FLTATR_CTL_TSYNC, 1) != 0) return false;
  const bool built =
      refuse_all(filter, {SCMP_SYS(socket), SCMP_SYS(socketpair), SCMP_SYS(connect), SCMP_SYS(bind),
                          SCMP_SYS(listen), SCMP_SYS(accept), SCMP_SYS(accept4), SCMP_SYS(sendto),
                          SCMP_SYS(sendmsg), SCMP_SYS(sendmmsg),
                          // io_uring would make and connect sockets without any of the above.
                          SCMP_SYS(io_uring_setup)}) &&
      refuse_all(filter, {SCMP_SYS(ptrace), SCMP_SYS(process_vm_readv), SCMP_SYS(process_vm_writev),
                          SCMP_SYS(pidfd_getfd), SCMP_SYS(pidfd_send_signal), SCMP_SYS(tkill)}) &&
      refuse_signals_to_others(filter) &&
      refuse_all(filter, {SCMP_SYS(execve), SCMP_SYS(execveat), SCMP_SYS(fork), SCMP_SYS(vfork)}) &&
      refuse_new_processes(filter);
  return built && seccomp_load(filter.get()) == 0;
}

Confinement confine_decoder(const std::vector<std::string>& read,
                            const std::vector<std::string>& write) {
  const Confinement files = confine(read, write, true);
  if (files == Confinement::Failed) return files;
  if (!refuse_reaching_out()) return Confinement::Failed;
  return files;
}

}  // namespace tsn
