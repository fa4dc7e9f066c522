// tsn-bridge-stdio: the real dispatcher with its real handlers over JSON lines, so that the
// interface can be driven in a headless browser against the real backend.
//
// In, one JSON object a line:
//   {"id": n, "cmd": name, "args": {...}}   a call from the page (window "main")
//   {"dialog": "/path"} or {"dialog": null}  the next answer of the file dialog (queued;
//                                            an empty queue answers null, as a cancel)
// Out, one JSON object a line:
//   {"id": n, "ok": value} or {"id": n, "error": text}   the call's one answer
//   {"event": name, "payload": value}                  an event to the interface
//   {"dialog": options}, {"opened": url}, {"revealed": path}, {"restarted": true}
//                                                      what the desktop was asked to do
//
// The program's folders lie under a new temporary HOME, removed at the end; with --home DIR
// they lie under DIR, which is kept. The host exits when its input ends and every call has
// been answered.
#include <signal.h>
#include <stdlib.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>

#include "app/bridge_messages.h"
#include "app/dispatcher.h"
#include "app/scan/json_forms.h"
#include "app/scan/scan_commands.h"

namespace tsn {
namespace {

class Output {
 public:
  void line(const Json& message) { text(dump_compact(message)); }

  void text(const std::string& line) {
    std::lock_guard lock(mutex_);
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
  }

 private:
  std::mutex mutex_;
};

bool is_last_phase(const Json& phase) {
  return phase == "done" || phase == "stopped" || phase == "error";
}

// The scan service's emitter. It also counts the scans that have sent their last
// scan-progress, so that the host can let every scan end before it does.
class StdioEvents final : public EventEmitter {
 public:
  explicit StdioEvents(std::shared_ptr<Output> out) : out_(std::move(out)) {}

  void emit(std::string_view name, std::string payload) override {
    out_->text(format_event(name, payload));
    if (name != "scan-progress") return;
    const Json parsed = Json::parse(payload, nullptr, false);
    if (!parsed.is_object() || !is_last_phase(parsed.value("phase", Json()))) return;
    std::lock_guard lock(mutex_);
    ++ended_;
    changed_.notify_all();
  }

  // Waits until n scans have ended, or the limit has passed.
  bool wait_for_ended(std::uint32_t n, std::chrono::seconds limit) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return ended_ >= n; });
  }

 private:
  std::shared_ptr<Output> out_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::uint32_t ended_ = 0;
};

struct StdioOpener : Opener {
  Output& out;
  explicit StdioOpener(Output& o) : out(o) {}
  bool open_url(const std::string& url) override {
    out.line(Json{{"opened", url}});
    return true;
  }
  void reveal(const std::string& path, Revealed done) override {
    out.line(Json{{"revealed", path}});
    done(std::nullopt);
  }
};

struct QueuedDialogs : Dialogs {
  Output& out;
  std::mutex mutex;
  std::deque<Json> answers;
  explicit QueuedDialogs(Output& o) : out(o) {}
  void push(Json answer) {
    std::lock_guard lock(mutex);
    answers.push_back(std::move(answer));
  }
  void open(const Json& options, Reply reply) override {
    out.line(Json{{"dialog", options}});
    Json answer = nullptr;
    {
      std::lock_guard lock(mutex);
      if (!answers.empty()) {
        answer = std::move(answers.front());
        answers.pop_front();
      }
    }
    reply.send(Answer::value(answer));
  }
};

// Counts the calls still owed an answer, so the host does not end before them.
class Outstanding {
 public:
  void add() {
    std::lock_guard lock(mutex_);
    ++count_;
  }
  void done() {
    std::lock_guard lock(mutex_);
    --count_;
    zero_.notify_all();
  }
  void wait() {
    std::unique_lock lock(mutex_);
    zero_.wait(lock, [&] { return count_ == 0; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable zero_;
  long count_ = 0;
};

int run(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  namespace fs = std::filesystem;
  fs::path home;
  bool keep_home = false;
  if (argc == 3 && std::string(argv[1]) == "--home") {
    home = argv[2];
    keep_home = true;
  } else {
    std::string pattern = (fs::temp_directory_path() / "tsn-bridge-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) {
      std::cerr << "tsn-bridge-stdio: cannot make a temporary home\n";
      return 1;
    }
    home = pattern;
  }
  ::setenv("HOME", home.c_str(), 1);
  for (const char* name : {"XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_CONFIG_HOME"}) ::unsetenv(name);

  auto config = generate_config();
  if (!config) {
    std::cerr << "tsn-bridge-stdio: " << config.error() << "\n";
    return 1;
  }
  // Scan threads are detached and hold the emitter, and with it the output.
  auto shared_out = std::make_shared<Output>();
  Output& out = *shared_out;
  auto events = std::make_shared<StdioEvents>(shared_out);
  StdioOpener opener(out);
  QueuedDialogs dialogs(out);
  AppState state;
  auto enhancer = std::make_shared<Enhancer>();
  Outstanding outstanding;
  {
    TaskRuntime runtime;
    ShellHandle shell{config.value(),
                      ShellFolders::for_identifier(config.value().identifier),
                      state,
                      runtime,
                      default_app_handle(events),
                      opener,
                      dialogs};
    shell.pictures_folder = xdg_pictures_folder;
    shell.enhancer = enhancer;
    // A test host that started itself again would leave its test talking to nobody.
    shell.restart = [&out] { out.line(Json{{"restarted", true}}); };

    std::string line;
    while (std::getline(std::cin, line)) {
      if (line.empty()) continue;
      BridgeCall call = parse_call(line);
      if (!call.message.is_object()) {
        out.text(format_reply(nullptr, Answer::error("The line is not a JSON object.")));
        continue;
      }
      if (auto dialog = call.message.find("dialog"); dialog != call.message.end()) {
        dialogs.push(*dialog);
        continue;
      }
      if (!call.cmd) {
        out.text(format_reply(call.id, Answer::error(std::string(kNoCommandText))));
        continue;
      }
      outstanding.add();
      Reply reply([&out, &outstanding, id = call.id](Answer answer) {
        out.text(format_reply(id, std::move(answer)));
        outstanding.done();
      });
      route_call(shell, "main", Call{std::move(*call.cmd), std::move(call.args), std::move(reply)});
    }
    outstanding.wait();
    // The page is gone: every scan is stopped and may write its session before the home
    // folder goes.
    const std::uint32_t started = state.next_scan_id.load();
    for (std::uint32_t id = 1; id <= started; ++id) (void)stop_scan(state, id);
    if (!events->wait_for_ended(started, std::chrono::seconds(60))) {
      std::cerr << "tsn-bridge-stdio: a scan did not end\n";
    }
  }
  if (!keep_home) {
    std::error_code ec;
    fs::remove_all(home, ec);
  }
  return 0;
}

}  // namespace
}  // namespace tsn

int main(int argc, char** argv) {
  try {
    return tsn::run(argc, argv);
  } catch (const std::exception& e) {
    std::cerr << "tsn-bridge-stdio: " << e.what() << "\n";
    return 1;
  }
}
