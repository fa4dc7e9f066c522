/*
 * Every call from the page comes in through route_call. Names starting with "plugin:" are checked
 * against the calling window's allowed list and answered by the shell itself. Every other name
 * goes to invoke_handler, which finds its row in kCommands by linear search. The row decides how
 * the call runs: on the calling thread, through a handover that keeps the reply for later, or on
 * the runtime pool with the Call moved into shared ownership. Handlers share the ShellHandle's
 * state, app handle, drives and enhancer. Each handler reads its arguments with Args and returns
 * args.failure() at the first one that is missing or bad.
 */
#include "app/dispatcher.h"

#include <stdlib.h>

#include <array>
#include <cerrno>
#include <fstream>
#include <memory>

#include <fmt/format.h>

#include "app/account.h"
#include "app/enhance_jobs.h"
#include "app/scan/history.h"
#include "app/scan/json_forms.h"
#include "app/scan/previews.h"
#include "app/scan/recovery.h"
#include "app/scan/scan_commands.h"
#include "app/update_commands.h"
#include "base/io_error.h"
#include "base/log.h"
#include "base/text.h"

namespace tsn {
namespace {

using Handler = Answer (*)(ShellHandle&, const Call&);
// A handler that takes the call's reply and answers it itself, possibly later.
using Handover = void (*)(ShellHandle&, Call&);

// Inline commands answer before the dispatcher returns; Handover ones start on the calling
// thread and answer when the desktop has done its part, without holding that thread.
enum class Runs { Inline, Task, Handover };

// One row of the command table. Inline and Task rows use handler. Only Handover rows use handover,
// which defaults to null so the other rows can leave it out.
struct Command {
  std::string_view name;
  Runs runs;
  Handler handler;
  Handover handover = nullptr;
};

// --- scans ---

Answer start_scan_command(ShellHandle& shell, const Call& call) {
  // The target is read raw, with repeated keys collected, so parse_scan_target can refuse
  // duplicates itself; its error is pinned to the "target" argument through refuse before the
  // failure answer is built.
  Args args(call.cmd, call.args);
  std::vector<strict_json::RepeatedKey> repeated;
  const Json* raw = args.raw("target", repeated);
  if (!raw) return args.failure();
  auto target = parse_scan_target(nlohmann::json(*raw), repeated);
  if (!target) {
    args.refuse("target", target.error());
    return args.failure();
  }
  return Answer::value(Json(start_scan(shell.state, shell.app, std::move(target).value())));
}

// An unknown scan or a refusal from stop_scan comes back as its error text; a stop that succeeds
// answers null.
Answer stop_scan_command(ShellHandle& shell, const Call& call) {
  Args args(call.cmd, call.args);
  std::uint32_t scan_id = 0;
  if (!args.u32("scanId", scan_id)) return args.failure();
  auto stopped = stop_scan(shell.state, scan_id);
  if (!stopped) return Answer::error(stopped.error());
  return Answer::null();
}

// The && stops at the first bad argument, so a bad scanId is reported without paused being read.
Answer set_paused_command(ShellHandle& shell, const Call& call) {
  Args args(call.cmd, call.args);
  std::uint32_t scan_id = 0;
  bool paused = false;
  if (!args.u32("scanId", scan_id) || !args.boolean("paused", paused)) return args.failure();
  auto set = set_paused(shell.state, scan_id, paused);
  if (!set) return Answer::error(set.error());
  return Answer::null();
}

// The scan already keeps its files as JSON text, so the answer carries that text through json_text
// rather than building a Json value from it.
Answer scan_files_command(ShellHandle& shell, const Call& call) {
  Args args(call.cmd, call.args);
  std::uint32_t scan_id = 0;
  if (!args.u32("scanId", scan_id)) return args.failure();
  auto scan = find_scan(shell.state, scan_id);
  if (!scan) return Answer::error(scan.error());
  return Answer::json_text(scan.value()->files_json());
}

// A task: it reads and decodes on the pool thread it runs on.
Answer preview_command(ShellHandle& shell, const Call& call) {
  // The three arguments are read in the order scanId, fileId, maxPx, and the first one that fails
  // ends the call.
  Args args(call.cmd, call.args);
  std::uint32_t scan_id = 0, max_px = 0;
  std::uint64_t file_id = 0;
  if (!args.u32("scanId", scan_id) || !args.u64("fileId", file_id) || !args.u32("maxPx", max_px)) {
    return args.failure();
  }
  auto reply = preview(shell.state, shell.app, scan_id, file_id, max_px);
  if (!reply) return Answer::error(reply.error());
  return Answer::value(preview_reply_json(reply.value()));
}

// The registered Enhancer, or the shell's error for a value start-up never registered.
TextResult<std::shared_ptr<Enhancer>> enhancer_state(ShellHandle& shell, const Call& call) {
  // Hands back its own copy of the shared pointer, so the enhancer stays alive for as long as the
  // handler holds it, even on a pool thread.
  if (!shell.enhancer) {
    return TextResult<std::shared_ptr<Enhancer>>::failure(
        fmt::format("state not registered for key `enhancer` of command `{}`", call.cmd));
  }
  return shell.enhancer;
}

// A task: the copying runs on the pool thread it runs on.
Answer recover_files_command(ShellHandle& shell, const Call& call) {
  // The enhancer is checked before any argument, so a shell without one reports that error even
  // when the arguments are also bad.
  auto enhancer = enhancer_state(shell, call);
  if (!enhancer) return Answer::error(enhancer.error());
  Args args(call.cmd, call.args);
  std::uint32_t scan_id = 0;
  std::vector<std::uint64_t> file_ids;
  std::string dest;
  if (!args.u32("scanId", scan_id) || !parse_file_ids(args, file_ids) || !args.text("dest", dest)) {
    return args.failure();
  }
  // The default hooks are replaced only where the shell supplies them: display names come from
  // folder_info with a fresh folder_env, and the drive lookups are swapped in only when
  // DriveAccess holds them.
  RecoveryHooks hooks = default_recovery_hooks();
  // shell is captured by reference, so the hook must not be kept past the recover_files call
  // below.
  hooks.display = [&shell](const std::string& path) {
    return folder_info(path, shell.folder_env()).display;
  };
  if (shell.drives.disks_for_path) hooks.drives_of = shell.drives.disks_for_path;
  if (shell.drives.disks_for_descriptor) hooks.drives_of_opened = shell.drives.disks_for_descriptor;
  auto result =
      recover_files(shell.state, shell.app, enhancer.value(), scan_id, file_ids, dest, hooks);
  if (!result) return Answer::error(result.error());
  return Answer::json_text(dump_compact(recovery_result_json(result.value())));
}

// --- enhancement ---

Answer enhance_status_command(ShellHandle&, const Call&) {
  // A fixed answer: local enhancement is always reported on and cloud always off, whatever the
  // shell holds.
  Json status = Json::object();
  status["local"] = true;
  status["cloud"] = false;
  return Answer::value(status);
}

// Checks run in the order enhancer, scanId, fileIds, settings. The drive lookup is passed through
// to start_enhance_job, which uses it when an output folder is given.
Answer enhance_start_command(ShellHandle& shell, const Call& call) {
  auto enhancer = enhancer_state(shell, call);
  if (!enhancer) return Answer::error(enhancer.error());
  Args args(call.cmd, call.args);
  std::uint32_t scan_id = 0;
  std::vector<std::uint64_t> file_ids;
  if (!args.u32("scanId", scan_id) || !parse_file_ids(args, file_ids)) return args.failure();
  std::vector<strict_json::RepeatedKey> repeated;
  const Json* raw = args.raw("settings", repeated);
  if (!raw) return args.failure();
  auto settings = parse_enhance_settings(*raw, repeated);
  if (!settings) {
    args.refuse("settings", settings.error());
    return args.failure();
  }
  auto job = start_enhance_job(shell.app, shell.state, enhancer.value(), scan_id, file_ids,
                               std::move(settings).value(), shell.drives.disks_for_path);
  if (!job) return Answer::error(job.error());
  return Answer::value(Json(job.value()));
}

// The result of stop_job is not looked at, so an unknown job number is answered with null like any
// other.
Answer enhance_stop_command(ShellHandle& shell, const Call& call) {
  auto enhancer = enhancer_state(shell, call);
  if (!enhancer) return Answer::error(enhancer.error());
  Args args(call.cmd, call.args);
  std::uint32_t job = 0;
  if (!args.u32("job", job)) return args.failure();
  enhancer.value()->stop_job(job);
  return Answer::null();
}

// --- folders ---

Answer describe_folder_command(ShellHandle& shell, const Call& call) {
  // Describing a folder needs only the path; folder_env is read afresh for this call.
  Args args(call.cmd, call.args);
  std::string path;
  if (!args.text("path", path)) return args.failure();
  return Answer::value(folder_info_json(folder_info(path, shell.folder_env())));
}

// A task: the drive list runs tools and waits for them on the pool thread it runs on.
Answer list_sources_command(ShellHandle& shell, const Call&) {
  // disks stays empty when list_disks throws, so any failure is logged and answered as an empty
  // array, never as an error.
  std::vector<SourceInfo> disks;
  try {
    disks = shell.drives.list_disks();
  } catch (...) {
    // The list never fails: a drive list that could not be built is an empty one.
    log_error("listing the drives", "an unexpected exception");
    disks.clear();
  }
  Json out = Json::array();
  for (const SourceInfo& disk : disks) out.push_back(source_info_json(disk));
  return Answer::value(out);
}

// A task, for the same reason as list_sources.
Answer folder_target_command(ShellHandle& shell, const Call& call) {
  Args args(call.cmd, call.args);
  std::string path;
  if (!args.text("path", path)) return args.failure();
  auto target = resolve_folder_target(path, shell.drives);
  if (!target) return Answer::error(target.error());
  return Answer::value(folder_target_json(target.value()));
}

// The folder comes from the shell's pictures hook, else $HOME/Pictures. For a scan named "SD card"
// the answer describes <Pictures>/Recovered from SD card, after sanitize_file_name has cleaned the
// name. The folder is only described, not created.
Answer default_destination_command(ShellHandle& shell, const Call& call) {
  Args args(call.cmd, call.args);
  std::uint32_t scan_id = 0;
  if (!args.u32("scanId", scan_id)) return args.failure();
  auto scan = find_scan(shell.state, scan_id);
  if (!scan) return Answer::error(scan.error());
  std::optional<std::filesystem::path> pictures;
  if (shell.pictures_folder) pictures = shell.pictures_folder();
  if (!pictures) {
    if (auto home = home_from_env()) pictures = *home / "Pictures";
  }
  // Reached only when the hook gave nothing and no home folder is known from the environment.
  if (!pictures) return Answer::error("No Pictures folder");
  const auto name = fmt::format("Recovered from {}", sanitize_file_name(scan.value()->name));
  return Answer::value(
      folder_info_json(folder_info((*pictures / name).string(), shell.folder_env())));
}

// The records are written to text and parsed back into a Json value; if that text did not parse,
// Json::parse would throw and run_handler would answer kDroppedText.
Answer past_recoveries_command(ShellHandle& shell, const Call&) {
  Json out = Json::parse(write_past_recoveries(load_past_recoveries(shell.app)));
  return Answer::value(out);
}

// --- desktop ---

// The file manager may take its time to answer, or never: the window must not wait for it.
void reveal_command(ShellHandle& shell, Call& call) {
  // A NUL byte is refused up front because c_str() would cut the path there. realpath turns a
  // missing or unreadable path into its errno text before the opener is asked anything.
  Args args(call.cmd, call.args);
  std::string path;
  if (!args.text("path", path)) return call.reply.send(args.failure());
  if (path.find('\0') != std::string::npos)
    return call.reply.send(Answer::error(IoError::from_errno(EINVAL).text()));
  // realpath with a null buffer returns memory from malloc, which is why free is the deleter.
  std::unique_ptr<char, decltype(&::free)> real(::realpath(path.c_str(), nullptr), &::free);
  if (!real) return call.reply.send(Answer::error(IoError::from_errno(errno).text()));
  // Once the reply is moved into shared ownership, call.reply is no longer pending, so an
  // exception from reveal after this point is not answered a second time by invoke_handler. Every
  // copy of the callback shares the one Reply.
  auto reply = std::make_shared<Reply>(std::move(call.reply));
  shell.opener.reveal(real.get(), [reply](std::optional<std::string> error) {
    reply->send(error ? Answer::error(std::move(*error)) : Answer::null());
  });
}

// The path is checked with site_path_allowed before it is appended to site_base, so only a
// single-slash path of safe characters reaches the browser.
Answer open_site_command(ShellHandle& shell, const Call& call) {
  Args args(call.cmd, call.args);
  std::string path;
  if (!args.text("path", path)) return args.failure();
  if (!site_path_allowed(path)) return Answer::error("That page cannot be opened.");
  if (!shell.opener.open_url(shell.config.site_base + path)) {
    return Answer::error("Could not open the browser.");
  }
  return Answer::null();
}

// --- account ---

Answer account_status_command(ShellHandle& shell, const Call&) {
  if (!shell.folders.data) return Answer::error(std::string(kNoDataFolder));
  return Answer::value(account_status_json(oauth_providers(kOauthProviderList)));
}

// The email is read only so that a missing one fails as a bad argument; with it present the answer
// is always kAccountsUnavailable.
Answer account_send_code_command(ShellHandle&, const Call& call) {
  Args args(call.cmd, call.args);
  std::string email;
  if (!args.text("email", email)) return args.failure();
  return Answer::error(std::string(kAccountsUnavailable));
}

// Arguments are checked before the data folder, so bad arguments are reported first.
Answer account_verify_command(ShellHandle& shell, const Call& call) {
  Args args(call.cmd, call.args);
  std::string challenge, code;
  if (!args.text("challenge", challenge) || !args.text("code", code)) return args.failure();
  if (!shell.folders.data) return Answer::error(std::string(kNoDataFolder));
  return Answer::error(std::string(kAccountsUnavailable));
}

Answer account_overview_command(ShellHandle& shell, const Call&) {
  if (!shell.folders.data) return Answer::error(std::string(kNoDataFolder));
  return Answer::error(std::string(kAccountsUnavailable));
}

// A false result from forget_account is answered with kTryAgain rather than with a cause.
Answer account_sign_out_command(ShellHandle& shell, const Call&) {
  if (!shell.folders.data) return Answer::error(std::string(kNoDataFolder));
  if (!forget_account(*shell.folders.data)) return Answer::error(std::string(kTryAgain));
  return Answer::null();
}

// The commands of this build.
constexpr Command kCommands[] = {
    {"list_sources", Runs::Task, list_sources_command},
    {"describe_folder", Runs::Inline, describe_folder_command},
    {"folder_target", Runs::Task, folder_target_command},
    {"start_scan", Runs::Inline, start_scan_command},
    {"stop_scan", Runs::Inline, stop_scan_command},
    {"set_paused", Runs::Inline, set_paused_command},
    {"scan_files", Runs::Inline, scan_files_command},
    {"preview", Runs::Task, preview_command},
    {"default_destination", Runs::Inline, default_destination_command},
    {"recover_files", Runs::Task, recover_files_command},
    {"reveal", Runs::Handover, nullptr, reveal_command},
    {"open_site", Runs::Inline, open_site_command},
    {"past_recoveries", Runs::Inline, past_recoveries_command},
    {"enhance_status", Runs::Inline, enhance_status_command},
    {"enhance_start", Runs::Inline, enhance_start_command},
    {"enhance_stop", Runs::Inline, enhance_stop_command},
    {"check_update", Runs::Task, check_update_command},
    {"install_update", Runs::Task, install_update_command},
    {"account_status", Runs::Inline, account_status_command},
    {"account_send_code", Runs::Task, account_send_code_command},
    {"account_verify", Runs::Task, account_verify_command},
    {"account_sign_out", Runs::Task, account_sign_out_command},
    {"account_overview", Runs::Task, account_overview_command},
};

// Built at compile time from the table, in the same order and of the same size, so command_names
// never drifts from kCommands.
constexpr auto kNames = [] {
  std::array<std::string_view, std::size(kCommands)> names{};
  for (std::size_t i = 0; i < names.size(); ++i) names[i] = kCommands[i].name;
  return names;
}();

// The first row whose name matches wins, so a name listed twice would leave its later row
// unreachable.
const Command* find_command(std::string_view name) {
  for (const Command& command : kCommands) {
    // Lengths first: most unknown names stop here.
    if (command.name.size() == name.size() && command.name == name) return &command;
  }
  return nullptr;
}

// Runs a handler so that whatever happens the call gets one answer.
void run_handler(ShellHandle& shell, Call& call, Handler handler) {
  Answer answer;
  try {
    // Any exception type is caught, and the send after the try runs on both paths, giving the call
    // exactly one answer.
    answer = handler(shell, call);
  } catch (...) {
    answer = Answer::error(std::string(kDroppedText));
  }
  call.reply.send(std::move(answer));
}

bool refused_in_site_path(char32_t c) {
  // 0x00 to 0x20 covers the C0 controls and the space, and 0x7f to 0x9f covers DEL and the C1
  // controls.
  if (c <= 0x20 || (c >= 0x7f && c <= 0x9f)) return true;  // controls, the blank
  // So "/a b", "/a\b" and "/a@b" are all refused, as is any other Unicode space.
  return c == U'\\' || c == U'@' || is_unicode_space(c);
}

}  // namespace

// For "foo" this gives "Command foo not found".
std::string not_found_text(std::string_view name) {
  return fmt::format("Command {} not found", name);
}

// The span points at the static kNames array, so it stays valid for the life of the program.
std::span<const std::string_view> command_names() {
  return kNames;
}

// Task commands capture shell by reference, so the ShellHandle must outlive every task spawned on
// the runtime.
bool invoke_handler(ShellHandle& shell, Call& call) {
  const Command* command = find_command(call.cmd);
  if (!command) return false;
  if (command->runs == Runs::Inline) {
    run_handler(shell, call, command->handler);
    return true;
  }
  if (command->runs == Runs::Handover) {
    // Handover commands answer through call.reply themselves; nothing is sent here unless they
    // throw.
    try {
      command->handover(shell, call);
    } catch (...) {
      // An answer not yet handed on is sent here; one handed on is the taker's to send.
      if (call.reply.pending()) call.reply.send(Answer::error(std::string(kDroppedText)));
    }
    return true;
  }
  // The Call is moved out, leaving the caller's copy hollow; returning true tells the caller not
  // to answer it.
  auto owned = std::make_shared<Call>(std::move(call));
  shell.runtime.spawn(
      [&shell, owned, handler = command->handler] { run_handler(shell, *owned, handler); });
  return true;
}

void route_call(ShellHandle& shell, std::string_view window_label, Call call) {
  constexpr std::string_view plugin_prefix = "plugin:";
  // compare(0, n, ...) is safe on names shorter than the prefix: it just compares unequal, so
  // "plug" goes to the dispatcher.
  if (call.cmd.compare(0, plugin_prefix.size(), plugin_prefix) == 0) {
    if (!plugin_command_allowed(window_label, call.cmd)) {
      call.reply.send(Answer::error(fmt::format("{} not allowed", call.cmd)));
      return;
    }
    if (call.cmd == "plugin:app|version") {
      call.reply.send(Answer::value(Json(std::string(shell.config.version))));
    } else if (call.cmd == "plugin:dialog|open") {
      // Options default to an empty object when the arguments are missing, are not an object, or
      // have no "options" key.
      const Json* object = args_value(call.args);
      Json options = object && object->is_object() && object->contains("options")
                         ? (*object)["options"]
                         : Json::object();
      // The dialog service takes the reply and is the one to answer it.
      shell.dialogs.open(options, std::move(call.reply));
    } else {
      // Allowed, but this desktop has nothing behind it.
      call.reply.send(Answer::error(not_found_text(call.cmd)));
    }
    return;
  }
  if (!invoke_handler(shell, call)) call.reply.send(Answer::error(not_found_text(call.cmd)));
}

// A path must start with exactly one slash, so "/help" passes and "//x" does not. It may be at
// most 200 bytes, counted before decoding. Characters are then decoded one at a time, advancing by
// each character's encoded length, and the first refused one ends the check.
bool site_path_allowed(std::string_view path) {
  if (path.empty() || path.front() != '/') return false;
  if (path.size() >= 2 && path[1] == '/') return false;
  if (path.size() > 200) return false;
  for (std::size_t i = 0; i < path.size();) {
    const Utf8Char c = decode_utf8(path, i);
    if (refused_in_site_path(c.code)) return false;
    i += c.len;
  }
  return true;
}

// Simply forwards the result of pictures_folder.
std::optional<std::filesystem::path> xdg_pictures_folder() {
  return pictures_folder();
}

}  // namespace tsn
