#include "app/update_commands.h"

namespace tsn {

std::string update_feed_address(const AppConfig& config) {
  return config.site_base + "/updates/latest.json";
}

TextResult<Updater> make_updater(const ShellHandle& shell) {
  UpdaterOptions options = shell.updater;
  options.endpoint = update_feed_address(shell.config);
  options.public_key = shell.config.update_pubkey;
  options.current_version = std::string(shell.config.version);
  return Updater::build(std::move(options));
}

Json update_info_json(const OfferedUpdate& update) {
  Json info = Json::object();
  info["version"] = update.version;
  info["notes"] = update.notes ? Json(*update.notes) : Json(nullptr);
  return info;
}

Answer check_update_command(ShellHandle& shell, const Call&) {
  auto updater = make_updater(shell);
  if (!updater) return Answer::error(updater.error());
  auto offered = updater->check();
  if (!offered) return Answer::error(offered.error());
  if (!offered.value()) return Answer::null();
  return Answer::value(update_info_json(**offered));
}

Answer install_update_command(ShellHandle& shell, const Call&) {
  auto updater = make_updater(shell);
  if (!updater) return Answer::error(updater.error());
  // Before the feed is asked: an install that can only fail says what to do instead.
  if (auto may = updater->check_replaceable(); !may) return Answer::error(may.error());
  auto offered = updater->check();
  if (!offered) return Answer::error(offered.error());
  if (!offered.value()) return Answer::null();
  if (auto installed = updater->download_and_install(**offered); !installed) {
    return Answer::error(installed.error());
  }
  // A real restart does not come back, and the page that asked is gone with the process; a
  // stand-in that does come back leaves the call to be answered like one without an update.
  if (shell.restart) shell.restart();
  return Answer::null();
}

}  // namespace tsn
