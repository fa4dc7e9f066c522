// A scan's found files and the index of their latest records by id.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <unordered_map>
#include <vector>

#include "engine/found_file.h"

namespace tsn {

// A scan's found files in stored order, kept in blocks that never move: the list of a large
// card grows by one block at a time instead of copying every record into a larger array.
class FoundFileList {
 public:
  std::size_t size() const { return size_; }
  const FoundFile& operator[](std::size_t pos) const { return blocks_[pos / kBlock][pos % kBlock]; }
  FoundFile& operator[](std::size_t pos) { return blocks_[pos / kBlock][pos % kBlock]; }
  void push_back(FoundFile file);
  std::vector<FoundFile> copy() const;

 private:
  static constexpr std::size_t kBlock = 4096;
  std::vector<std::vector<FoundFile>> blocks_;
  std::size_t size_ = 0;
};

// Where the latest record of each file id sits in a FoundFileList. The driver numbers its files
// 1, 2, 3 … so nearly every id indexes a plain array; an id far past the number of records,
// as a session file from elsewhere may hold, goes to a map instead.
class FoundFileIndex {
 public:
  void set(std::uint64_t id, std::size_t pos);
  std::optional<std::size_t> find(std::uint64_t id) const;

 private:
  // Position + 1 of each id below its size; 0 for none.
  std::vector<std::size_t> near_;
  std::unordered_map<std::uint64_t, std::size_t> far_;
};

}  // namespace tsn
