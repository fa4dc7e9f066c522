#include "app/account.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <iterator>

#include "base/text.h"

namespace tsn {
namespace {}  // namespace

std::vector<std::string> oauth_providers(std::string_view list) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (;;) {
    std::size_t comma = list.find(',', start);
    std::string_view item = trim_unicode_space(list.substr(
        start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
    if (!item.empty()) {
      std::string name(item);
      for (char& c : name) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      }
      if (name == "google" || name == "apple") out.push_back(std::move(name));
    }
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return out;
}

Json account_status_json(const std::vector<std::string>& oauth) {
  Json out = Json::object();
  out["available"] = false;
  out["oauth"] = oauth;
  out["signed_in"] = false;
  out["email"] = nullptr;
  out["name"] = nullptr;
  out["site"] = true;
  return out;
}

bool forget_account(const std::filesystem::path& data_dir) {
  const auto path = data_dir / kAccountFile;
  // The stored account is read and checked before it goes; this version has no service to
  // tell, so what it holds changes nothing.
  // Only a file holds an account: reading a folder in its place would throw from the stream.
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
    try {
      std::ifstream in(path, std::ios::binary);
      std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      const Json account = Json::parse(text, nullptr, /*allow_exceptions=*/false);
      (void)account;
    } catch (const std::exception&) {
      // An unreadable account is forgotten all the same.
    }
  }
  if (::unlink(path.c_str()) == 0 || errno == ENOENT) return true;
  // A folder in the file's place holds no account, so nobody is signed in; only a real file
  // that stays behind keeps the account.
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace tsn
