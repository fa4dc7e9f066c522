// Photo enhancement's service, as far as recovery feeds it: where the latest copy of each
// recovered file was written, per scan. Enhancement reads those copies, never the drive.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>

namespace tsn {

// One per application, registered beside the AppState and shared by reference counting.
class Enhancer {
 public:
  // Records the copy of a file written by a recovery; a later copy of the same file replaces
  // the older path. Never fails.
  void remember_recovered(std::uint32_t scan_id, std::uint64_t file_id, std::string path);

  // A copy of one scan's recovered paths by file id; empty for a scan without any.
  std::map<std::uint64_t, std::string> recovered_paths(std::uint32_t scan_id) const;

 private:
  mutable std::mutex recovered_mutex_;
  std::map<std::uint32_t, std::map<std::uint64_t, std::string>> recovered_;
};

}  // namespace tsn
