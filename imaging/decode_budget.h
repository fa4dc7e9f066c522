// The memory that image decodes running at the same time may hold between them. Checks on
// the checker's pool and previews on the task pool each decode a whole picture; one budget
// for all of them bounds the process's peak, where a cap per decode alone would let eight
// large decodes add up. A decode waits for its share; it never fails for want of one.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>

namespace tsn {

// The pictures held and decoding at once: several camera photos (a 24 MP one is 72 MB), or
// alone the largest picture the default decode limits let through (512 MiB of pixels, its
// request cut to the whole budget). The files' own bytes, a dozen checks and previews
// reading at once, and the scan's buffers and records come on top, and the process stays
// under 1 GB.
inline constexpr std::uint64_t kDefaultDecodeBudget = std::uint64_t{512} << 20;

class DecodeBudget {
 public:
  // A share of the budget, given back when it is destroyed.
  class Reservation {
   public:
    Reservation() = default;
    Reservation(Reservation&& other) noexcept;
    Reservation& operator=(Reservation&& other) noexcept;
    Reservation(const Reservation&) = delete;
    Reservation& operator=(const Reservation&) = delete;
    ~Reservation();

    std::uint64_t bytes() const { return bytes_; }
    // Gives back all but `bytes` of the share (nothing when it holds no more).
    void shrink_to(std::uint64_t bytes);

   private:
    friend class DecodeBudget;
    Reservation(DecodeBudget* budget, std::uint64_t bytes) : budget_(budget), bytes_(bytes) {}
    void give_back();

    DecodeBudget* budget_ = nullptr;
    std::uint64_t bytes_ = 0;
  };

  explicit DecodeBudget(std::uint64_t total_bytes);
  DecodeBudget(const DecodeBudget&) = delete;
  DecodeBudget& operator=(const DecodeBudget&) = delete;

  // Waits until the bytes fit beside what the other decodes hold. Requests are served in the
  // order they came, so a large one is not passed over for ever by a stream of small ones; a
  // request over the whole budget is cut to it and so runs alone. A thread that holds a
  // reservation must not ask for another: the one it holds could be what the queue waits for.
  Reservation acquire(std::uint64_t bytes);

  std::uint64_t total() const { return total_; }
  std::uint64_t in_use() const;
  // The most held at once since the budget was made.
  std::uint64_t high_water() const;
  // Requests waiting for their share now.
  std::size_t waiting() const;

  // The budget of every decode that names no other, kDefaultDecodeBudget in all. The memory
  // it stands for is the process's own, so it is one per process.
  static DecodeBudget& shared();

 private:
  void give_back(std::uint64_t bytes);

  const std::uint64_t total_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::uint64_t in_use_ = 0;
  std::uint64_t high_water_ = 0;
  std::uint64_t next_ticket_ = 0;  // handed to each request in turn
  std::uint64_t serving_ = 0;      // the ticket whose request is served next
  std::size_t waiting_ = 0;
};

}  // namespace tsn
