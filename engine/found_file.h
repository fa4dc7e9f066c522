// The records the engine produces: found files, volumes, scan events and the scan plan.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace tsn {

// One contiguous run of a found file's bytes, as offsets on the whole source.
struct Extent {
  std::uint64_t offset = 0;
  std::uint64_t len = 0;
  friend bool operator==(const Extent&, const Extent&) = default;
};

enum class FileKind : std::uint8_t { Photo = 0, Video, Audio, Document, Archive, Other };
enum class FoundBy : std::uint8_t { QuickScan = 0, DeepScan = 1 };
enum class Condition : std::uint8_t { Intact = 0, Damaged = 1, Unchecked = 2 };

// The folder names of a found file, outermost first. A path is one folder of a tree that holds
// every folder once, below its parent: the files of a folder and the folders inside it share
// the names above them, so a copy costs nothing and a deep card costs memory by the folder,
// not by the folder times its depth. A path never grows past kMaxFolderBytes: a folder that
// would take it past is left out, and what lies inside it is listed, and recovered, in the
// deepest folder kept.
class FolderPath {
 public:
  // The names (each with its separator) that a path holds at most: well within what a path on
  // this computer can hold with the destination folder and the file's own name around it, and
  // deeper than any folder that a camera, a phone or a person makes.
  static constexpr std::size_t kMaxFolderBytes = 1024;

  FolderPath() = default;
  FolderPath(std::initializer_list<std::string> names);
  FolderPath(const std::vector<std::string>& names);

  // This path with one folder more inside it, or this same path, marked cut, when that folder
  // would take it past kMaxFolderBytes. Nothing is added to a cut path, so a shorter name
  // deeper down never stands in for the folder left out above it.
  FolderPath child(std::string name) const;
  // The first `depth` folders of this path (all of them when it is not that deep).
  FolderPath prefix(std::size_t depth) const;

  bool empty() const { return leaf_ == nullptr; }
  // True when folders were left out below this path's deepest one.
  bool cut() const { return cut_; }
  std::size_t size() const { return leaf_ != nullptr ? leaf_->depth : 0; }
  std::vector<std::string> names() const;

  // Calls each(name) for every folder, outermost first.
  template <class Each>
  void for_each(Each each) const {
    for (const Node* node : nodes()) each(std::as_const(node->name));
  }

  // Paths are equal by their names, whether they share their folders or not, and whether
  // they were cut or not: a cut path read back from its JSON form is the same path.
  friend bool operator==(const FolderPath& a, const FolderPath& b);
  // True when both are the very same folder of one tree.
  bool same_node(const FolderPath& other) const { return leaf_ == other.leaf_; }

 private:
  struct Node {
    std::shared_ptr<const Node> parent;
    std::string name;
    std::uint32_t depth = 0;
    // The names' bytes with one separator each, from the outermost folder down to this one.
    std::uint32_t bytes = 0;
  };
  std::vector<const Node*> nodes() const;

  std::shared_ptr<const Node> leaf_;
  bool cut_ = false;
};

struct FoundFile {
  std::uint64_t id = 0;
  std::string name;
  FolderPath folder;
  bool has_original_folder = false;
  std::uint64_t size = 0;
  FileKind kind = FileKind::Other;
  std::string ext;
  bool deleted = false;
  FoundBy found_by = FoundBy::QuickScan;
  std::optional<std::string> modified;
  std::vector<Extent> extents;
  Condition condition = Condition::Unchecked;
  bool likely_overwritten = false;
  friend bool operator==(const FoundFile&, const FoundFile&) = default;
};

enum class FsKind : std::uint8_t { Fat12 = 0, Fat16, Fat32, ExFat, Ntfs, Apfs, Hfs, Unknown };

struct Volume {
  std::optional<std::string> label;
  std::optional<std::uint32_t> serial;
  std::uint64_t offset = 0;
  std::uint64_t size = 0;
  FsKind fs = FsKind::Unknown;
  friend bool operator==(const Volume&, const Volume&) = default;
};

// The events the scan driver reports, one at a time; the variant index is the event's tag.
namespace scan_event {
struct Volume {
  tsn::Volume volume;
};
struct PhaseStarted {
  bool deep = false;
};
struct PhaseFinished {
  bool deep = false;
};
struct Progress {
  std::uint64_t done = 0;
};
struct Found {
  FoundFile file;
};
}  // namespace scan_event

using ScanEvent = std::variant<scan_event::Volume, scan_event::PhaseStarted,
                               scan_event::PhaseFinished, scan_event::Progress, scan_event::Found>;

// Called synchronously, in order, on the driver's thread; takes ownership of each event.
using EventSink = std::function<void(ScanEvent)>;

// Written by other threads, read by the scan without a lock.
using ScanFlag = std::atomic<bool>;

struct ScanPlan {
  // Present (even empty): continue a saved session whose records these are.
  std::optional<std::vector<FoundFile>> resume;
  std::uint64_t resume_offset = 0;
  bool quick = true;
  bool deep = true;
  // Called on the scanning thread each time a paused deep pass has looked at its flags and
  // holds on, so a test knows the pass was held rather than merely slow.
  std::function<void()> on_pause_poll;
};

// The kind of a lower-case extension; anything unknown, and no extension, is Other.
FileKind category_for_ext(std::string_view ext);

// The lower-cased part after the last dot of a file name, or "" when there is none usable.
std::string extension_of(std::string_view name);

// "Recovered 00001.jpg" for the first carved JPEG.
std::string carved_name(std::uint64_t counter, std::string_view ext);

// The texts that name each value in JSON and in the interface.
std::string_view file_kind_name(FileKind kind);
std::string_view found_by_name(FoundBy found_by);
std::string_view condition_name(Condition condition);
std::string_view fs_kind_name(FsKind fs);

}  // namespace tsn
