#include "app/scan/scan.h"

#include <algorithm>
#include <mutex>

#include "app/scan/json_forms.h"

namespace tsn {

std::optional<FoundFile> Scan::found_file(std::uint64_t file_id) const {
  return found_files(std::span<const std::uint64_t>(&file_id, 1)).front();
}

std::vector<FoundFile> Scan::files_snapshot() const {
  std::shared_lock files(files_mutex_);
  return files_.copy();
}

std::string Scan::files_json() const {
  std::string out;
  append_files_json(out);
  return out;
}

void Scan::append_files_json(std::string& out) const {
  // The sink waits for the lock between blocks, so a scan goes on storing what it finds.
  constexpr std::size_t kBlock = 4096;
  std::size_t count = 0;
  {
    std::shared_lock files(files_mutex_);
    count = files_.size();
  }
  out += '[';
  for (std::size_t from = 0; from < count; from += kBlock) {
    std::shared_lock files(files_mutex_);
    for (std::size_t i = from; i < std::min(count, from + kBlock); ++i) {
      if (i != 0) out += ',';
      append_found_file_json(out, files_[i]);
    }
  }
  out += ']';
}

SharedSource Scan::source() const {
  std::shared_lock lock(source_mutex_);
  return source_;
}

std::optional<Volume> Scan::volume() const {
  std::shared_lock lock(volume_mutex_);
  return volume_;
}

void Scan::set_source(SharedSource source) {
  std::unique_lock lock(source_mutex_);
  source_ = std::move(source);
}

void Scan::remember_first_volume(Volume volume) {
  std::unique_lock lock(volume_mutex_);
  if (!volume_) volume_ = std::move(volume);
}

void Scan::store_found(FoundFile file) {
  std::unique_lock files(files_mutex_);
  {
    std::unique_lock index(index_mutex_);
    index_.set(file.id, files_.size());
  }
  files_.push_back(std::move(file));
}

void Scan::set_condition(std::uint64_t file_id, Condition condition) {
  std::unique_lock files(files_mutex_);
  std::shared_lock index(index_mutex_);
  const auto pos = index_.find(file_id);
  if (!pos || *pos >= files_.size()) return;
  files_[*pos].condition = condition;
}

std::vector<std::optional<FoundFile>> Scan::found_files(
    std::span<const std::uint64_t> file_ids) const {
  std::vector<std::optional<FoundFile>> out(file_ids.size());
  std::shared_lock files(files_mutex_);
  std::shared_lock index(index_mutex_);
  for (std::size_t i = 0; i < file_ids.size(); ++i) {
    const auto pos = index_.find(file_ids[i]);
    if (pos && *pos < files_.size()) out[i] = files_[*pos];
  }
  return out;
}

std::vector<bool> Scan::store_verdicts(
    std::span<const std::pair<std::uint64_t, Condition>> verdicts) {
  std::vector<bool> stored(verdicts.size(), false);
  std::unique_lock files(files_mutex_);
  std::shared_lock index(index_mutex_);
  for (std::size_t i = 0; i < verdicts.size(); ++i) {
    const auto [file_id, verdict] = verdicts[i];
    const auto pos = index_.find(file_id);
    if (!pos || *pos >= files_.size()) continue;
    Condition& condition = files_[*pos].condition;
    if (condition == Condition::Damaged && verdict != Condition::Damaged) continue;
    condition = verdict;
    stored[i] = true;
  }
  return stored;
}

}  // namespace tsn
