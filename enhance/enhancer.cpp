#include "enhance/enhancer.h"

#include <unistd.h>

#include <algorithm>
#include <system_error>
#include <thread>
#include <utility>

#include "base/log.h"
#include "enhance/worker.h"

namespace tsn {

void Enhancer::remember_recovered(std::uint32_t scan_id, std::uint64_t file_id, std::string path) {
  std::lock_guard lock(recovered_mutex_);
  recovered_[scan_id][file_id] = std::move(path);
}

std::map<std::uint64_t, std::string> Enhancer::recovered_paths(std::uint32_t scan_id) const {
  std::lock_guard lock(recovered_mutex_);
  auto it = recovered_.find(scan_id);
  if (it == recovered_.end()) return {};
  return it->second;
}

void Enhancer::stop_job(std::uint32_t job) {
  std::lock_guard lock(jobs_mutex_);
  auto it = jobs_.find(job);
  if (it != jobs_.end()) it->second->store(true);
}

bool Enhancer::job_running(std::uint32_t job) const {
  std::lock_guard lock(jobs_mutex_);
  return jobs_.count(job) != 0;
}

std::uint32_t Enhancer::register_job(StopFlag stop) {
  const std::uint32_t job = next_job_.fetch_add(1) + 1;
  std::lock_guard lock(jobs_mutex_);
  jobs_[job] = std::move(stop);
  return job;
}

void Enhancer::end_job(std::uint32_t job) {
  std::lock_guard lock(jobs_mutex_);
  jobs_.erase(job);
}

unsigned enhance_worker_count(unsigned processors) {
  if (processors <= 2) return 1;
  return std::min(processors - 1, 3u);
}

namespace {

unsigned processors_online() {
  const long n = ::sysconf(_SC_NPROCESSORS_ONLN);
  return n > 0 ? static_cast<unsigned>(std::min(n, 1024L)) : 1u;
}

struct EnhanceJob {
  std::shared_ptr<Enhancer> enhancer;
  std::shared_ptr<EnhanceReports> reports;
  std::uint32_t id = 0;
  StopFlag stop;
  std::vector<FoundFile> photos;
  std::map<std::uint64_t, std::string> paths;
  Settings settings;
};

// Runs the workers, the job thread itself being the first of them, and waits for them all. A
// worker thread that cannot be started only leaves its share to the others.
void run_workers(JobShared& shared, std::size_t photo_count) {
  const std::size_t wanted = std::min<std::size_t>(std::max<std::size_t>(photo_count, 1),
                                                   enhance_worker_count(processors_online()));
  std::vector<std::thread> others;
  for (std::size_t i = 1; i < wanted; ++i) {
    try {
      others.emplace_back([&shared] { enhance_worker(shared); });
    } catch (const std::system_error&) {
      break;
    }
  }
  enhance_worker(shared);
  for (std::thread& t : others) t.join();
}

void report_finished(EnhanceReports& reports, const EnhanceFinished& finished) {
  try {
    reports.finished(finished);
  } catch (...) {
    // Nobody is left to tell: the interface is gone.
    log_error("sending an enhancement event", "an unexpected exception");
  }
}

// The body of the job thread. Whatever happens to its workers, the job is forgotten and its
// one finished report goes out, so the interface never waits for ever.
void run_enhance_job(EnhanceJob job) {
  JobShared shared{job.id, job.photos, job.paths, job.settings, *job.reports, *job.stop};
  try {
    run_workers(shared, job.photos.size());
  } catch (...) {
    // enhance_worker keeps per-photo failures to itself; anything else ends the job early.
  }
  job.enhancer->end_job(job.id);
  const EnhanceFinished finished{job.id, shared.enhanced.load(), shared.skipped.load(),
                                 shared.failed.load(), job.stop->load()};
  report_finished(*job.reports, finished);
}

}  // namespace

std::uint32_t launch_enhance_job(const std::shared_ptr<Enhancer>& enhancer,
                                 std::shared_ptr<EnhanceReports> reports, EnhanceRequest request) {
  auto stop = std::make_shared<std::atomic<bool>>(false);
  const std::uint32_t id = enhancer->register_job(stop);
  EnhanceJob job{enhancer,
                 reports,
                 id,
                 std::move(stop),
                 std::move(request.photos),
                 enhancer->recovered_paths(request.scan_id),
                 std::move(request.settings)};
  try {
    std::thread(run_enhance_job, std::move(job)).detach();
  } catch (const std::system_error&) {
    // No thread, no work: the job ends at once as one that did nothing.
    enhancer->end_job(id);
    report_finished(*reports, EnhanceFinished{id});
  }
  return id;
}

}  // namespace tsn
