// check_update and install_update: the updater built afresh for every call, pointed at the
// feed under the site's address and given the configured key.
#pragma once

#include <string>

#include "app/call.h"
#include "app/dispatcher.h"
#include "base/expected.h"
#include "platform/updater.h"

namespace tsn {

// The feed's address under the maker's site.
std::string update_feed_address(const AppConfig& config);

// The shell's updater options with the feed address, key and running version of this build.
TextResult<Updater> make_updater(const ShellHandle& shell);

// UpdateInfo: {"version": …, "notes": … or null}.
Json update_info_json(const OfferedUpdate& update);

// Tasks: both wait on the network on the pool thread they run on.
Answer check_update_command(ShellHandle& shell, const Call& call);
Answer install_update_command(ShellHandle& shell, const Call& call);

}  // namespace tsn
