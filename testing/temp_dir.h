// A fresh folder of the test's own under the system's temporary folder, removed with all it
// holds when the test is done.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>

namespace tsn::testing {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  // Writes a file of these bytes in the folder and answers its path.
  std::filesystem::path file(const std::string& name, std::span<const std::uint8_t> bytes) const;

 private:
  std::filesystem::path path_;
};

}  // namespace tsn::testing
