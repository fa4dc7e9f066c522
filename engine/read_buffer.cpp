#include "engine/read_buffer.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <utility>

namespace tsn {
namespace {

// Smaller buffers come straight from the allocator, which serves them from memory it holds.
constexpr std::size_t kSmallest = std::size_t{64} << 10;
// Larger ones are made in steps of this, so that files of about the same size share a block.
constexpr std::size_t kStep = std::size_t{1} << 20;

// What all threads keep together. Every pool thread (checks, previews, recovery) keeps blocks,
// and a scan runs a dozen or more of them: without a bound for the whole process the kept
// blocks alone could add a few hundred megabytes to a scan with previews open.
constexpr std::size_t kProcessKeptBytes = std::size_t{48} << 20;
std::atomic<std::size_t> process_kept{0};

// Counts capacity bytes towards the process's bound; false when they would pass it.
bool count_kept(std::size_t bytes) {
  std::size_t now = process_kept.load(std::memory_order_relaxed);
  do {
    if (bytes > kProcessKeptBytes - std::min(now, kProcessKeptBytes)) return false;
  } while (!process_kept.compare_exchange_weak(now, now + bytes, std::memory_order_relaxed));
  return true;
}

void uncount_kept(std::size_t bytes) {
  process_kept.fetch_sub(bytes, std::memory_order_relaxed);
}

struct Block {
  std::unique_ptr<std::uint8_t[]> bytes;
  std::size_t capacity = 0;
};

std::size_t rounded_up(std::size_t size) {
  if (size > SIZE_MAX - (kStep - 1)) return size;
  return (size + kStep - 1) / kStep * kStep;
}

class KeptBlocks {
 public:
  KeptBlocks() = default;
  KeptBlocks(const KeptBlocks&) = delete;
  KeptBlocks& operator=(const KeptBlocks&) = delete;
  ~KeptBlocks() { uncount_kept(held_); }

  // The smallest kept block that holds size bytes, else a new one.
  Block take(std::size_t size) {
    Block* best = nullptr;
    for (Block& b : blocks_) {
      if (b.bytes && b.capacity >= size && (best == nullptr || b.capacity < best->capacity)) {
        best = &b;
      }
    }
    if (best != nullptr) {
      held_ -= best->capacity;
      uncount_kept(best->capacity);
      return std::exchange(*best, Block{});
    }
    const std::size_t capacity = size < kSmallest ? size : rounded_up(size);
    return Block{std::make_unique_for_overwrite<std::uint8_t[]>(capacity), capacity};
  }

  // Keeps the block unless it is too small to matter or too large to keep; over the limits,
  // the smallest blocks go first.
  void give(Block block) {
    if (block.capacity < kSmallest || block.capacity > ReadBuffer::kKeptBytes) return;
    Block& slot = smallest();
    if (slot.capacity >= block.capacity) return;
    if (!count_kept(block.capacity)) return;
    held_ = held_ - slot.capacity + block.capacity;
    uncount_kept(slot.capacity);
    slot = std::move(block);
    while (held_ > ReadBuffer::kKeptBytes) {
      Block& out = smallest_kept();
      held_ -= out.capacity;
      uncount_kept(out.capacity);
      out = Block{};
    }
  }

 private:
  // An empty slot counts as the smallest.
  Block& smallest() {
    Block* least = &blocks_[0];
    for (Block& b : blocks_) {
      if (b.capacity < least->capacity) least = &b;
    }
    return *least;
  }

  Block& smallest_kept() {
    Block* least = nullptr;
    for (Block& b : blocks_) {
      if (b.bytes && (least == nullptr || b.capacity < least->capacity)) least = &b;
    }
    return *least;
  }

  std::array<Block, ReadBuffer::kKeptBlocks> blocks_;
  std::size_t held_ = 0;
};

thread_local KeptBlocks kept;

}  // namespace

ReadBuffer::ReadBuffer(std::size_t size) {
  if (size == 0) return;
  Block block = kept.take(size);
  bytes_ = std::move(block.bytes);
  capacity_ = block.capacity;
  size_ = size;
}

ReadBuffer::~ReadBuffer() {
  release();
}

ReadBuffer::ReadBuffer(ReadBuffer&& other) noexcept
    : bytes_(std::move(other.bytes_)),
      capacity_(std::exchange(other.capacity_, 0)),
      size_(std::exchange(other.size_, 0)) {}

ReadBuffer& ReadBuffer::operator=(ReadBuffer&& other) noexcept {
  if (this != &other) {
    release();
    bytes_ = std::move(other.bytes_);
    capacity_ = std::exchange(other.capacity_, 0);
    size_ = std::exchange(other.size_, 0);
  }
  return *this;
}

void ReadBuffer::resize(std::size_t size) {
  if (size <= capacity_) {
    size_ = size;
    return;
  }
  ReadBuffer grown(size);
  if (size_ > 0) std::memcpy(grown.data(), data(), size_);
  *this = std::move(grown);
}

void ReadBuffer::release() {
  if (bytes_) kept.give(Block{std::move(bytes_), capacity_});
  capacity_ = 0;
  size_ = 0;
}

}  // namespace tsn
