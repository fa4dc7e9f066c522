// The account commands of this version: accounts are not available, and signing out forgets
// a stored account.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "app/call.h"

namespace tsn {

inline constexpr std::string_view kAccountsUnavailable =
    "Accounts are not available in this version of the app.";
inline constexpr std::string_view kNoDataFolder = "Could not find the app's data folder.";
inline constexpr std::string_view kTryAgain = "Something went wrong. Try again.";
inline constexpr std::string_view kAccountFile = "account.json";

// The sign-in providers offered besides email, built in; none in this version.
inline constexpr std::string_view kOauthProviderList = "";

// The accepted names of a comma-separated provider list ("google", "apple"), in list order.
std::vector<std::string> oauth_providers(std::string_view list);

Json account_status_json(const std::vector<std::string>& oauth);

// Deletes "account.json" in the data folder. A missing or malformed file is nothing to worry
// about; false only when a stored account could not be deleted, so that the sign-out is not
// reported as done while the account stays.
bool forget_account(const std::filesystem::path& data_dir);

}  // namespace tsn
