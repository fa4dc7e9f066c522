// Whether a found document, archive or stream still holds together, judged by walking its own
// structure: the check its extension's row names, over a copy of its bytes or through a window
// over the file where it lies. Only ZIP-based files, 7z archives, FLAC and Ogg prove themselves
// whole; every other family can only be caught broken, and so can a file whose bytes the check
// needed do not all read back.
#include "engine/internal/formats.h"
#include "engine/verify.h"

namespace tsn {
namespace {

// The found file as a walk reads it, remembering whether any of its bytes could not be read:
// a source that fails or ends before the file does. Reads past the file's end are the walk's
// own business, as they are over bytes held in memory, and never reach the card: an unreadable
// sector beyond the file is no fault of it. For one walk on one thread.
class WatchedReads final : public Source {
 public:
  explicit WatchedReads(const Source& file) : file_(file) {}

  std::uint64_t size() const override { return file_.size(); }
  Result<std::size_t> read_at(std::uint64_t offset, std::span<std::uint8_t> buf) const override {
    // The file is damaged from its first failed read on. A worn card can take seconds over
    // each read of a bad sector, and a window that meets one asks again in ever smaller
    // pieces: those fail here without reaching the card.
    if (failure_) return *failure_;
    auto got = file_.read_at(offset, buf);
    if (!got) {
      failure_ = got.error();
    } else if (got.value() == 0 && !buf.empty() && offset < file_.size()) {
      failure_ = IoError::end_of_data();
    }
    return got;
  }

  bool failed() const { return failure_.has_value(); }

 private:
  const Source& file_;
  mutable std::optional<IoError> failure_;
};

std::optional<Condition> held_check(StructureCheck check, const Source& source,
                                    const FoundFile& file) {
  // The whole file is held while its check runs, so nothing larger is checked.
  if (ExtentReader(source, file).size() > MAX_STRUCTURE_CHECK_SIZE) return std::nullopt;
  // A file that does not read back whole cannot be recovered whole either.
  auto bytes = read_found_file(source, file);
  if (!bytes) return Condition::Damaged;
  return check(bytes.value());
}

}  // namespace

// A walk holds a window, never the file, so it has no size limit: it costs what the carver's
// walk of the same file cost the deep pass.
std::optional<Condition> walk_found_file(const Source& source, const FoundFile& file,
                                         std::optional<Condition> (*walk)(WindowReader&)) {
  const ExtentReader reader(source, file);
  const WatchedReads watched(reader);
  WindowReader window(watched);
  const std::optional<Condition> verdict = walk(window);
  // A window that meets an unreadable sector still serves the bytes before it, so the walk may
  // end well without them; the file is no less unreadable for that.
  if (watched.failed()) return Condition::Damaged;
  return verdict;
}

bool has_structure_check(std::string_view ext) {
  const ExtFacts* facts = ext_facts(ext);
  return facts != nullptr && (facts->check || facts->walk);
}

std::optional<Condition> structure_check(const Source& source, const FoundFile& file,
                                         std::string_view ext) {
  const ExtFacts* facts = ext_facts(ext);
  if (facts == nullptr) return std::nullopt;
  if (facts->walk) return walk_found_file(source, file, *facts->walk);
  if (facts->check) return held_check(*facts->check, source, file);
  return std::nullopt;
}

}  // namespace tsn
