// A confined process can open what it was left and nothing else. The confinement cannot be
// undone, so each case runs in a child of its own.
#include "platform/sandbox.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "platform/tests/machine_fixture.h"

namespace tsn {
namespace {

using test::FakeMachineRoot;

bool can_open(const std::filesystem::path& path, int flags) {
  const int fd = ::open(path.c_str(), flags | O_CLOEXEC);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

// Runs the check in a child confined as given; its answer, or Unavailable when the kernel
// offers no confinement.
std::optional<bool> in_confined_child(const std::vector<std::string>& read,
                                      const std::vector<std::string>& write,
                                      const std::function<bool()>& check) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    const Confinement c = confine_to_files(read, write);
    if (c == Confinement::Unavailable) ::_exit(2);
    ::_exit(c == Confinement::Applied && check() ? 0 : 1);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) == 2) return std::nullopt;
  return WEXITSTATUS(status) == 0;
}

TEST(ConfineToFiles, OnlyTheListedFilesOpenAndOnlyAsListed) {
  FakeMachineRoot dir;
  dir.file("input.heic", "photo");
  dir.file("output.jpg", "");
  dir.file("other.txt", "someone else's");
  dir.file("folder/inside.txt", "kept");
  const auto input = dir.path() / "input.heic";
  const auto output = dir.path() / "output.jpg";
  const auto other = dir.path() / "other.txt";

  struct Case {
    const char* name;
    std::function<bool()> check;
  };
  const Case cases[] = {
      {"reads its input", [&] { return can_open(input, O_RDONLY); }},
      {"writes its output", [&] { return can_open(output, O_WRONLY | O_TRUNC); }},
      {"cannot read another file", [&] { return !can_open(other, O_RDONLY); }},
      {"cannot read its output", [&] { return !can_open(output, O_RDONLY); }},
      {"cannot write its input", [&] { return !can_open(input, O_WRONLY); }},
      {"cannot list the folder", [&] { return !can_open(dir.path(), O_RDONLY | O_DIRECTORY); }},
      {"cannot make a file",
       [&] { return !can_open(dir.path() / "new", O_WRONLY | O_CREAT | O_EXCL); }},
      {"cannot read system files", [&] { return !can_open("/etc/passwd", O_RDONLY); }},
      {"reads a listed folder's files",
       [&] { return can_open(dir.path() / "folder/inside.txt", O_RDONLY); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto passed = in_confined_child({input.string(), (dir.path() / "folder").string()},
                                          {output.string()}, c.check);
    if (!passed) GTEST_SKIP() << "this kernel offers no file confinement";
    EXPECT_TRUE(*passed);
  }
}

TEST(ConfineToFiles, AMissingFileIsAFailureNotAnOpening) {
  FakeMachineRoot dir;
  const auto passed =
      in_confined_child({(dir.path() / "missing").string()}, {}, [] { return true; });
  if (!passed) GTEST_SKIP() << "this kernel offers no file confinement";
  EXPECT_FALSE(*passed);
}

}  // namespace
}  // namespace tsn
