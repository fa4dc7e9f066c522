/*
 * Makes a unique folder with mkdtemp and removes it whole in the destructor, ignoring errors
 * there. file() writes into it.
 */
#include "testing/temp_dir.h"

#include <stdlib.h>

#include <fstream>
#include <stdexcept>

namespace tsn::testing {

namespace fs = std::filesystem;

TempDir::TempDir() {
  std::string pattern = (fs::temp_directory_path() / "tsn-test-XXXXXX").string();
  // mkdtemp fills in the XXXXXX in place, so the pattern is passed as writable data.
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("no temporary folder");
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ec;
  // A test may have taken the folder's own rights away to see a refusal.
  fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
  fs::remove_all(path_, ec);
}

fs::path TempDir::file(const std::string& name, std::span<const std::uint8_t> bytes) const {
  const fs::path p = path_ / name;
  // A name with subfolders needs them made first; otherwise the open fails and the flush check
  // throws.
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
  if (!out.flush()) throw std::runtime_error("could not write " + p.string());
  return p;
}

}  // namespace tsn::testing
