#include "app/account.h"

#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <iterator>

namespace tsn {
namespace {

bool is_space_at(std::string_view text, std::size_t i, std::size_t& len) {
  static constexpr std::string_view spaces[] = {"\t",           "\n",           "\v",
                                                "\f",           "\r",           " ",
                                                "\xc2\x85",     "\xc2\xa0",     "\xe1\x9a\x80",
                                                "\xe2\x80\x80", "\xe2\x80\x81", "\xe2\x80\x82",
                                                "\xe2\x80\x83", "\xe2\x80\x84", "\xe2\x80\x85",
                                                "\xe2\x80\x86", "\xe2\x80\x87", "\xe2\x80\x88",
                                                "\xe2\x80\x89", "\xe2\x80\x8a", "\xe2\x80\xa8",
                                                "\xe2\x80\xa9", "\xe2\x80\xaf", "\xe2\x81\x9f",
                                                "\xe3\x80\x80"};
  for (auto space : spaces) {
    if (text.substr(i, space.size()) == space) {
      len = space.size();
      return true;
    }
  }
  return false;
}

std::string_view trim_unicode(std::string_view text) {
  std::size_t len = 0;
  while (!text.empty() && is_space_at(text, 0, len)) text.remove_prefix(len);
  for (bool trimmed = true; trimmed && !text.empty();) {
    trimmed = false;
    // A white-space character is at most three bytes long.
    for (std::size_t back = 1; back <= 3 && back <= text.size(); ++back) {
      std::size_t at = text.size() - back;
      if (is_space_at(text, at, len) && at + len == text.size()) {
        text.remove_suffix(len);
        trimmed = true;
        break;
      }
    }
  }
  return text;
}

}  // namespace

std::vector<std::string> oauth_providers(std::string_view list) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (;;) {
    std::size_t comma = list.find(',', start);
    std::string_view item = trim_unicode(list.substr(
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
  {
    std::ifstream in(path, std::ios::binary);
    if (in) {
      std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      const Json account = Json::parse(text, nullptr, /*allow_exceptions=*/false);
      (void)account;
    }
  }
  if (::unlink(path.c_str()) == 0 || errno == ENOENT) return true;
  return false;
}

}  // namespace tsn
