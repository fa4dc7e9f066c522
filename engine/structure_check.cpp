// Whether a found document, archive or stream still holds together, judged by walking its own
// structure: the check its extension's row names, over a copy of its bytes or through a window
// over the file where it lies. Only ZIP-based files, 7z archives, FLAC and Ogg prove themselves
// whole; every other family can only be caught broken.
#include "engine/internal/formats.h"
#include "engine/verify.h"

namespace tsn {
namespace {

// The found file as a walk reads it, remembering whether any of its bytes could not be read:
// a source that fails or ends before the file does. Reads past the file's end are the walk's
// own business, as they are over bytes held in memory. For one walk on one thread.
class WatchedReads final : public Source {
 public:
  explicit WatchedReads(const Source& file) : file_(file) {}

  std::uint64_t size() const override { return file_.size(); }
  Result<std::size_t> read_at(std::uint64_t offset, std::span<std::uint8_t> buf) const override {
    auto got = file_.read_at(offset, buf);
    if (!got || (got.value() == 0 && !buf.empty() && offset < file_.size())) failed_ = true;
    return got;
  }

  bool failed() const { return failed_; }

 private:
  const Source& file_;
  mutable bool failed_ = false;
};

// A walk holds a window, never the file, so it has no size limit: it costs what the carver's
// walk of the same file cost the deep pass.
std::optional<Condition> walk_check(StructureWalk walk, const Source& source,
                                    const FoundFile& file) {
  const ExtentReader reader(source, file);
  const WatchedReads watched(reader);
  WindowReader window(watched);
  const std::optional<Condition> verdict = walk(window);
  // A walk that met unreadable bytes would have been given none of them held in memory: the
  // file's signature decides, whatever the walk made of them.
  if (watched.failed()) return std::nullopt;
  return verdict;
}

std::optional<Condition> held_check(StructureCheck check, const Source& source,
                                    const FoundFile& file) {
  // The whole file is held while its check runs, so nothing larger is checked.
  if (ExtentReader(source, file).size() > MAX_STRUCTURE_CHECK_SIZE) return std::nullopt;
  // Unreadable bytes prove nothing about the file's structure: its signature decides.
  auto bytes = read_found_file(source, file);
  if (!bytes) return std::nullopt;
  return check(bytes.value());
}

}  // namespace

bool has_structure_check(std::string_view ext) {
  const ExtFacts* facts = ext_facts(ext);
  return facts != nullptr && (facts->check || facts->walk);
}

std::optional<Condition> structure_check(const Source& source, const FoundFile& file,
                                         std::string_view ext) {
  const ExtFacts* facts = ext_facts(ext);
  if (facts == nullptr) return std::nullopt;
  if (facts->walk) return walk_check(*facts->walk, source, file);
  if (facts->check) return held_check(*facts->check, source, file);
  return std::nullopt;
}

}  // namespace tsn
