// Room for bytes about to be read from a source: whole found files, file-system tables and the
// windows of the walks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

namespace tsn {

// Not cleared when made or grown: every read into it either fills the bytes it is given or
// fails and the bytes are dropped unseen, so clearing would only touch each page twice.
//
// Its memory comes from a few blocks the calling thread kept from buffers it dropped before. The
// check threads read file after file of much the same size, and fresh memory for each would cost
// a page fault for every page (and giving it back, a pause of every other thread); a kept block
// costs neither. A thread keeps at most kKeptBlocks blocks of kKeptBytes in all, and none larger,
// so one large file does not pin its size for as long as the thread lives.
//
// A buffer converts to a span of its bytes; it belongs to one thread at a time.
class ReadBuffer {
 public:
  static constexpr std::size_t kKeptBlocks = 4;
  static constexpr std::size_t kKeptBytes = std::size_t{24} << 20;

  ReadBuffer() = default;
  // size bytes of no particular value.
  explicit ReadBuffer(std::size_t size);
  ~ReadBuffer();
  ReadBuffer(ReadBuffer&& other) noexcept;
  ReadBuffer& operator=(ReadBuffer&& other) noexcept;
  ReadBuffer(const ReadBuffer&) = delete;
  ReadBuffer& operator=(const ReadBuffer&) = delete;

  // Keeps the first min(old, new) bytes; any bytes past them are of no particular value.
  void resize(std::size_t size);

  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  std::uint8_t* data() { return bytes_.get(); }
  const std::uint8_t* data() const { return bytes_.get(); }
  std::uint8_t* begin() { return data(); }
  std::uint8_t* end() { return data() + size_; }
  const std::uint8_t* begin() const { return data(); }
  const std::uint8_t* end() const { return data() + size_; }
  std::uint8_t& operator[](std::size_t i) { return bytes_[i]; }
  const std::uint8_t& operator[](std::size_t i) const { return bytes_[i]; }

 private:
  // Hands the memory back to the thread's kept blocks, or to the allocator.
  void release();

  std::unique_ptr<std::uint8_t[]> bytes_;
  std::size_t capacity_ = 0;
  std::size_t size_ = 0;
};

}  // namespace tsn
