// Photo enhancement's service: where recovery wrote each recovered file, per scan, and the jobs
// that enhance those copies. Enhancement reads only the copies, never the drive.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/found_file.h"
#include "enhance/settings.h"

namespace tsn {

struct EnhanceTile {
  std::uint32_t col = 0;
  std::uint32_t row = 0;
  std::optional<std::string> data_url;
};

// One step of one photo: a tile, a stage or its outcome. Unset values are not sent.
struct EnhanceProgress {
  std::uint32_t job = 0;
  std::uint64_t file_id = 0;
  std::uint64_t index = 0;
  std::uint64_t total = 0;
  std::string state;  // "working", "done", "skipped" or "failed"
  std::uint32_t tiles_done = 0;
  std::optional<EnhanceTile> tile;
  std::optional<std::string> stage_url;
  std::optional<std::uint32_t> width;
  std::optional<std::uint32_t> height;
  std::optional<std::string> before_url;
  std::optional<std::string> result_url;
  std::optional<std::string> path;
  std::optional<std::string> reason;
};

// A job's end, once all its workers have returned.
struct EnhanceFinished {
  std::uint32_t job = 0;
  std::uint64_t enhanced = 0;
  std::uint64_t skipped = 0;
  std::uint64_t failed = 0;
  bool stopped = false;
};

// Where a job's reports go, as they happen and from the jobs' threads; how they reach the
// interface, and what a failure to deliver them does, is the receiver's own business.
class EnhanceReports {
 public:
  virtual ~EnhanceReports() = default;
  virtual void progress(const EnhanceProgress& progress) = 0;
  virtual void finished(const EnhanceFinished& finished) = 0;
};

using StopFlag = std::shared_ptr<std::atomic<bool>>;

// One per application, registered beside the AppState and shared by reference counting.
class Enhancer {
 public:
  // Records the copy of a file written by a recovery; a later copy of the same file replaces
  // the older path. Never fails.
  void remember_recovered(std::uint32_t scan_id, std::uint64_t file_id, std::string path);

  // A copy of one scan's recovered paths by file id; empty for a scan without any.
  std::map<std::uint64_t, std::string> recovered_paths(std::uint32_t scan_id) const;

  // Asks a running job to stop; an id that is not running is ignored.
  void stop_job(std::uint32_t job);

  // True from a job's start until all its workers have returned.
  bool job_running(std::uint32_t job) const;

  // Takes the next job id and registers the job's stop flag under it.
  std::uint32_t register_job(StopFlag stop);

  // Forgets a job whose workers have all returned.
  void end_job(std::uint32_t job);

 private:
  mutable std::mutex recovered_mutex_;
  std::map<std::uint32_t, std::map<std::uint64_t, std::string>> recovered_;
  mutable std::mutex jobs_mutex_;
  std::map<std::uint32_t, StopFlag> jobs_;
  std::atomic<std::uint32_t> next_job_{0};
};

// The photos of one job and what it was asked to do; the found files are copies taken when it
// was started, in the order asked for.
struct EnhanceRequest {
  std::uint32_t scan_id = 0;
  std::vector<FoundFile> photos;
  Settings settings;
};

// Registers a job, copies the scan's recovered paths as they are now, and runs the job on a
// thread of its own that ends with one finished report to reports (never null). Answers the
// job id at once.
std::uint32_t launch_enhance_job(const std::shared_ptr<Enhancer>& enhancer,
                                 std::shared_ptr<EnhanceReports> reports, EnhanceRequest request);

// How many workers a job runs with on a machine of this many processors: one processor is
// left free, and never more than three.
unsigned enhance_worker_count(unsigned processors);

}  // namespace tsn
