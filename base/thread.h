// Service threads (scans, checks, the shell's own work): a fixed 2 MiB stack, so deep
// recursion in a walk fails the same way on every machine rather than depending on the
// system's default.
#pragma once

#include <pthread.h>

#include <cstddef>
#include <functional>

namespace tsn {

inline constexpr std::size_t kServiceThreadStack = 2u << 20;

// A started thread that must be joined once. Destroying it unjoined joins it.
class ServiceThread {
 public:
  ServiceThread() = default;
  ServiceThread(ServiceThread&& other) noexcept;
  ServiceThread& operator=(ServiceThread&& other) noexcept;
  ~ServiceThread();

  bool joinable() const { return started_; }
  void join();

 private:
  friend ServiceThread start_service_thread(std::function<void()> body);
  pthread_t thread_{};
  bool started_ = false;
};

// Starts body on a new thread with the service stack. Any exception body lets out is dropped
// at the thread's edge. Failing to create the thread ends the process: a registered scan has no
// state to fall back to without one.
ServiceThread start_service_thread(std::function<void()> body);

// The same, detached: nobody waits for it.
void start_detached_service_thread(std::function<void()> body);

}  // namespace tsn
