/*
 * Builds folder paths as a tree of shared nodes and turns extensions, counters and enum values
 * into text. A path holds only its deepest node, which keeps its parent, its depth and the bytes
 * of all names down to it; child() adds one node, and the other path methods walk parent links
 * upward from there.
 */
#include "engine/found_file.h"

#include <array>
#include <utility>

#include <fmt/format.h>

#include "engine/internal/formats.h"

namespace tsn {

FolderPath::FolderPath(std::initializer_list<std::string> names) {
  for (const std::string& name : names) *this = child(name);
}

FolderPath::FolderPath(const std::vector<std::string>& names) {
  for (const std::string& name : names) *this = child(name);
}

FolderPath FolderPath::child(std::string name) const {
  const std::size_t above = leaf_ != nullptr ? leaf_->bytes : 0;
  // Subtracting from the limit cannot overflow, since above never passes kMaxFolderBytes. Example:
  // with above at 1000, a 30-byte name needs 31 bytes but only 24 are left, so only a cut copy
  // comes back.
  if (cut_ || name.size() + 1 > kMaxFolderBytes - above) {
    FolderPath out = *this;
    out.cut_ = true;
    return out;
  }
  auto node = std::make_shared<Node>();
  node->depth = static_cast<std::uint32_t>(size() + 1);
  node->bytes = static_cast<std::uint32_t>(above + name.size() + 1);
  node->name = std::move(name);
  node->parent = leaf_;
  FolderPath out;
  out.leaf_ = std::move(node);
  return out;
}

FolderPath FolderPath::prefix(std::size_t depth) const {
  FolderPath out = *this;
  // The cut lay below the folders being dropped, so the shorter path has nothing left out.
  if (out.size() > depth) out.cut_ = false;
  while (out.size() > depth) out.leaf_ = out.leaf_->parent;
  return out;
}

std::vector<const FolderPath::Node*> FolderPath::nodes() const {
  std::vector<const Node*> out(size());
  const Node* node = leaf_.get();
  for (std::size_t i = out.size(); i > 0 && node != nullptr; --i, node = node->parent.get()) {
    out[i - 1] = node;
  }
  return out;
}

std::vector<std::string> FolderPath::names() const {
  std::vector<std::string> out;
  out.reserve(size());
  for_each([&](const std::string& name) { out.push_back(name); });
  return out;
}

bool operator==(const FolderPath& a, const FolderPath& b) {
  const FolderPath::Node* x = a.leaf_.get();
  const FolderPath::Node* y = b.leaf_.get();
  if (a.size() != b.size()) return false;
  // Equal depths make both walks reach a shared node, or null past the roots, at the same step.
  for (; x != y; x = x->parent.get(), y = y->parent.get()) {
    if (x->name != y->name) return false;
  }
  return true;
}

FileKind category_for_ext(std::string_view ext) {
  // Lengths outside two to seven skip the table, so an eight-letter result of extension_of counts
  // as Other.
  if (ext.size() < 2 || ext.size() > 7) return FileKind::Other;
  const ExtFacts* facts = ext_facts(ext);
  return facts != nullptr ? facts->kind : FileKind::Other;
}

std::string extension_of(std::string_view name) {
  const auto dot = name.rfind('.');
  // A leading dot, as in ".profile", gives no extension. Only ASCII capitals are lowered, so
  // "IMG.JPG" gives "jpg".
  if (dot == std::string_view::npos || dot == 0) return {};
  const std::size_t len = name.size() - dot - 1;
  if (len < 1 || len > 8) return {};
  std::string ext(name.substr(dot + 1));
  for (char& c : ext) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return ext;
}

// Counters under 100000 are padded to five digits; larger ones print in full.
std::string carved_name(std::uint64_t counter, std::string_view ext) {
  return fmt::format("Recovered {:05}.{}", counter, ext);
}

std::string_view file_kind_name(FileKind kind) {
  static constexpr std::string_view names[] = {"photo",    "video",   "audio",
                                               "document", "archive", "other"};
  // The table follows the enum's order; a value past its end reads as "other".
  auto i = static_cast<std::size_t>(kind);
  return i < std::size(names) ? names[i] : "other";
}

std::string_view found_by_name(FoundBy found_by) {
  return found_by == FoundBy::DeepScan ? "deep_scan" : "quick_scan";
}

std::string_view condition_name(Condition condition) {
  switch (condition) {
    case Condition::Intact:
      return "intact";
    case Condition::Damaged:
      return "damaged";
    default:
      return "unchecked";
  }
}

std::string_view fs_kind_name(FsKind fs) {
  static constexpr std::string_view names[] = {"fat12", "fat16", "fat32", "ex_fat",
                                               "ntfs",  "apfs",  "hfs",   "unknown"};
  auto i = static_cast<std::size_t>(fs);
  return i < std::size(names) ? names[i] : "unknown";
}

}  // namespace tsn
