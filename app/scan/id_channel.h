// The queue of found-file ids from a scan's event sink to its condition checker: unbounded,
// so the scan never waits for the checker, and closed by the scan when its engine pass is over.
//
// Several workers may take from it. The sender is the scan thread, and each worker woken costs
// it a system call and the workers a switch of threads: on a card of small files that is more
// than a check. So a sleeping worker is woken only for work the ones awake would take more than
// a moment to get through, judged by how long the ids taken lately took each, and a worker that
// runs dry while none other is awake watches the queue for a moment before it sleeps.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <vector>

namespace tsn {

class IdChannel {
 public:
  struct Numbered {
    std::uint64_t order;  // how many ids were sent before this one
    std::uint64_t id;
  };

  // One worker's hold on the channel, from its first id to its leaving.
  class Taker {
   public:
    explicit Taker(IdChannel& ids);
    ~Taker();
    Taker(const Taker&) = delete;
    Taker& operator=(const Taker&) = delete;

    // Blocks for the next ids and their places among all ids sent, so that several takers
    // can still tell the order the ids came in; false once the channel is closed and empty.
    // Asking for more says the ones in `batch` are done. Ids that take long come one at a
    // time, so the checks start in the order the ids came whichever worker is free; cheap
    // ones come a few at a time, as many as take a moment together.
    bool next(std::vector<Numbered>& batch);

    // Puts the ids of `batch` from `from` on back at the head of the queue, for any taker,
    // and drops them from `batch`: for when the batch turns out slower than it seemed.
    void give_back(std::vector<Numbered>& batch, std::size_t from);

   private:
    IdChannel& channel_;
    std::optional<std::chrono::steady_clock::time_point> took_;
  };

  // Ignored once the channel is closed.
  void send(std::uint64_t id);

  // The sender's side is gone: the takers take what is queued, then see the end.
  void close();

  // For whoever watches over the takers, now and then: wakes a sleeping one if ids wait and
  // none was taken since the last call, as when the takers awake are all held by checks far
  // slower than the ones before.
  void nudge();

  // How many takers wait for ids with none queued for them: with the ids all sent, every
  // taker not at work is one of these once the queue is empty.
  unsigned sleeping();

  // Blocks for the next id, for a receiver that takes ids alone; nullopt once the channel is
  // closed and empty.
  std::optional<std::uint64_t> receive();

 private:
  // `spent` on the last `ids` taken by one taker, into the running mean.
  void note_cost(std::chrono::nanoseconds spent, std::size_t ids);
  // As many ids as take a moment together, going by the running mean.
  std::size_t batch_size() const;
  // Waits for ids or the end and moves up to `most` of them into `batch`.
  bool take(std::unique_lock<std::mutex>& lock, std::vector<Numbered>& batch, std::size_t most);
  // Until an id comes, the channel closes or the watch is over.
  void watch();
  bool should_wake() const;

  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<Numbered> ids_;
  std::uint64_t sent_ = 0;
  std::uint64_t takes_ = 0;
  std::uint64_t takes_at_nudge_ = 0;
  unsigned takers_ = 0;
  unsigned sleepers_ = 0;
  // What an id took its taker lately, as a running mean; until one is done, each id is taken
  // to be worth a worker of its own.
  std::optional<std::chrono::nanoseconds> cost_;
  bool closed_ = false;
  // Read by the watching taker without the lock.
  std::atomic<bool> has_ids_{false};
  std::atomic<bool> ended_{false};
};

}  // namespace tsn
