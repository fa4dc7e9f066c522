// The launcher against stand-ins for the password prompt: a script in pkexec's place answers
// as pkexec would, or runs a stand-in reader that never answers.
#include "helper/launch.h"

#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "helper/reader.h"
#include "testing/waits.h"

namespace tsn {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

class LaunchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "tsn-launch-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  fs::path script(const std::string& name, const std::string& body) {
    const fs::path path = dir_ / name;
    std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
    fs::permissions(path, fs::perms::owner_all);
    return path;
  }

  ReaderLaunch launch(const std::string& prompt_body) {
    ReaderLaunch l;
    l.reader = script("tsn-helper", "sleep 30");
    l.cache_dir = dir_ / "cache";
    l.device_name = "sdz";
    l.prompt_program = script("prompt", prompt_body).string();
    l.connect_window = 300ms;
    return l;
  }

  std::string read(const std::string& name) {
    std::ifstream in(dir_ / name);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  fs::path dir_;
};

// The runner that started the prompt reaps it once killed, on its own time.
bool gone_once_reaped(pid_t pid) {
  return testing::eventually([pid] { return ::kill(pid, 0) == -1 && errno == ESRCH; });
}

TEST_F(LaunchTest, HowAPromptThatEndsIsReported) {
  struct Case {
    const char* name;
    std::string prompt;
    std::string text;
  };
  const Case cases[] = {
      {"dialog dismissed", "exit 126", "cancelled"},
      // pkexec's own failures: what it says reaches the user, not a quiet "nothing found".
      {"no authentication agent",
       "echo 'Error executing command as another user: No authentication agent found.' >&2; "
       "exit 127",
       "Linux did not start the helper: Error executing command as another user: No "
       "authentication agent found."},
      {"not authorised",
       "printf 'Error executing command as another user: Not authorized\\n\\nThis incident "
       "has been reported.\\n' >&2; exit 127",
       "Linux did not start the helper: Error executing command as another user: Not "
       "authorized\n\nThis incident has been reported."},
      {"prompt failed", "echo ' no session for cookie ' >&2; exit 1",
       "Linux did not start the helper: no session for cookie"},
      // Once the password is taken the reader runs; one that never makes its socket is given up.
      {"reader never answers", "exec \"$@\"",
       "The helper did not start. Try again, or restart this computer if it keeps happening."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::atomic<bool> stop{false};
    const auto launched = start_helper(launch(c.prompt), stop);
    ASSERT_FALSE(launched.ok());
    EXPECT_EQ(launched.error(), c.text);
  }
}

TEST_F(LaunchTest, AMissingPromptProgramIsNamed) {
  ReaderLaunch l = launch("exit 0");
  l.prompt_program = (dir_ / "no-such-prompt").string();
  const std::atomic<bool> stop{false};
  const auto launched = start_helper(l, stop);
  ASSERT_FALSE(launched.ok());
  EXPECT_EQ(launched.error(),
            "Linux did not start the helper: the password prompt (pkexec) is missing.");
}

// The prompt runs the installed reader with the four options, after a private socket folder
// was made (also from an older, open one) and a stale socket removed.
TEST_F(LaunchTest, ThePromptRunsTheReaderForAPrivateSocket) {
  ReaderLaunch l = launch("printf '%s\\n' \"$@\" > \"$(dirname \"$0\")/args\"; exit 126");
  const fs::path socket = reader_socket_path(l.cache_dir, "sdz");
  EXPECT_EQ(socket, l.cache_dir / "helper" / "sdz.sock");
  fs::create_directories(socket.parent_path());
  fs::permissions(socket.parent_path(), fs::perms(0755));
  std::ofstream(socket) << "stale";

  const std::atomic<bool> stop{false};
  ASSERT_FALSE(start_helper(l, stop).ok());

  struct stat st {};
  ASSERT_EQ(::stat(socket.parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_FALSE(fs::exists(socket));

  std::vector<std::string> args;
  std::istringstream lines(read("args"));
  for (std::string line; std::getline(lines, line);) args.push_back(line);
  ASSERT_FALSE(args.empty());
  EXPECT_EQ(args.front(), l.reader.string());
  const auto parsed = parse_reader_args(std::span(args).subspan(1));
  ASSERT_TRUE(parsed.ok()) << parsed.error();
  EXPECT_EQ(parsed.value().device, "/dev/sdz");
  EXPECT_EQ(parsed.value().socket, socket.string());
  EXPECT_EQ(parsed.value().uid, ::getuid());
  EXPECT_EQ(parsed.value().parent_pid, ::getpid());
}

TEST_F(LaunchTest, StoppingTheScanClosesTheOpenPrompt) {
  const ReaderLaunch l = launch("echo $$ > \"$(dirname \"$0\")/pid\"; exec sleep 30");
  std::atomic<bool> stop{false};
  // Stopped once the prompt is open: before that there is no prompt to close.
  std::thread stopper([&] {
    testing::eventually([&] { return !read("pid").empty(); });
    stop = true;
  });
  const auto launched = start_helper(l, stop);
  stopper.join();
  ASSERT_FALSE(launched.ok());
  EXPECT_EQ(launched.error(), "cancelled");
  const pid_t prompt = std::stoi(read("pid"));
  EXPECT_TRUE(gone_once_reaped(prompt));
}

}  // namespace
}  // namespace tsn
