#include "app/scan/scan.h"

#include <algorithm>
#include <mutex>

#include "app/scan/json_forms.h"
#include "base/bytes.h"

namespace tsn {
namespace {

// Whether meets(from, to) holds for any run of the file's own bytes on the source.
template <class Meets>
bool any_run_meets(const FoundFile& file, Meets meets) {
  std::uint64_t left = file.size;
  for (const Extent& extent : file.extents) {
    if (left == 0) break;
    const std::uint64_t take = std::min(extent.len, left);
    left -= take;
    if (meets(extent.offset, saturating_add(extent.offset, take))) return true;
  }
  return false;
}

}  // namespace

bool file_meets(const FoundFile& file, Stretch patch) {
  return any_run_meets(file, [&patch](std::uint64_t from, std::uint64_t to) {
    return from < to && from < patch.to && patch.from < to;
  });
}

bool file_meets(const FoundFile& file, const UnreadableSectors& record) {
  return any_run_meets(
      file, [&record](std::uint64_t from, std::uint64_t to) { return record.meets(from, to); });
}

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

std::shared_ptr<const UnreadableSectors> Scan::unreadable() const {
  std::shared_lock lock(source_mutex_);
  return unreadable_;
}

std::optional<Volume> Scan::volume() const {
  std::shared_lock lock(volume_mutex_);
  return volume_;
}

void Scan::set_source(SharedSource source) {
  auto unreadable = std::dynamic_pointer_cast<const UnreadableSectors>(source);
  std::unique_lock lock(source_mutex_);
  source_ = std::move(source);
  unreadable_ = std::move(unreadable);
}

void Scan::remember_first_volume(Volume volume) {
  std::unique_lock lock(volume_mutex_);
  if (!volume_) volume_ = std::move(volume);
}

bool Scan::store_found(FoundFile file) {
  const auto record = unreadable();
  std::unique_lock files(files_mutex_);
  // Looked at under the lock that damage_meeting waits for: a patch found before this look is
  // seen here, and the finder of one found after it sees the file in the list.
  const bool damaged = record && file.condition != Condition::Damaged && file_meets(file, *record);
  if (damaged) file.condition = Condition::Damaged;
  {
    std::unique_lock index(index_mutex_);
    index_.set(file.id, files_.size());
  }
  files_.push_back(std::move(file));
  return damaged;
}

void Scan::set_condition(std::uint64_t file_id, Condition condition) {
  std::unique_lock files(files_mutex_);
  std::shared_lock index(index_mutex_);
  const auto pos = index_.find(file_id);
  if (!pos || *pos >= files_.size()) return;
  files_[*pos].condition = condition;
}

std::vector<std::uint64_t> Scan::damage_meeting(Stretch patch) {
  // Looked for under the read locks, so that the checker and previews go on meanwhile; the
  // rare files found are marked after, each judged again as it then stands.
  std::vector<std::uint64_t> meeting;
  {
    std::shared_lock files(files_mutex_);
    std::shared_lock index(index_mutex_);
    for (std::size_t i = 0; i < files_.size(); ++i) {
      const FoundFile& file = files_[i];
      if (file.condition == Condition::Damaged || !file_meets(file, patch)) continue;
      // An earlier record of an id that was stored again is no longer the file.
      if (index_.find(file.id) == std::optional<std::size_t>(i)) meeting.push_back(file.id);
    }
  }
  std::vector<std::uint64_t> damaged;
  if (meeting.empty()) return damaged;
  std::unique_lock files(files_mutex_);
  std::shared_lock index(index_mutex_);
  for (const std::uint64_t id : meeting) {
    const auto pos = index_.find(id);
    if (!pos || *pos >= files_.size()) continue;
    FoundFile& file = files_[*pos];
    if (file.condition == Condition::Damaged || !file_meets(file, patch)) continue;
    file.condition = Condition::Damaged;
    damaged.push_back(id);
  }
  return damaged;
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
