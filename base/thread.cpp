/*
 * Creates POSIX threads with the fixed service stack size and wraps the joinable ones in
 * ServiceThread, which joins at most once and hands that duty over when moved. The body is moved
 * to the heap, passed to the new thread as its argument and deleted by the thread when it returns.
 */
#include "base/thread.h"
#include "base/log.h"

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <utility>

namespace tsn {
namespace {

void* thread_entry(void* arg) {
  // Taking ownership here means the body is freed however it ends, by return or by exception.
  std::unique_ptr<std::function<void()>> body(static_cast<std::function<void()>*>(arg));
  try {
    (*body)();
  } catch (...) {
    log_error("a service thread", "an unexpected exception");
  }
  return nullptr;
}

pthread_t spawn(std::function<void()> body, bool detached) {
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) std::abort();
  pthread_attr_setstacksize(&attr, kServiceThreadStack);
  if (detached) pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  // The heap copy outlives this call, which may return before the new thread has started.
  auto* heap_body = new std::function<void()>(std::move(body));
  pthread_t thread{};
  const int rc = pthread_create(&thread, &attr, thread_entry, heap_body);
  pthread_attr_destroy(&attr);
  // Only when creation fails does no thread take the body, so it is deleted here.
  if (rc != 0) {
    delete heap_body;
    std::fputs("Tessarin could not start a thread and has to close.\n", stderr);
    std::abort();
  }
  return thread;
}

}  // namespace

// The moved-from object's started_ becomes false, so its destructor and join then do nothing.
ServiceThread::ServiceThread(ServiceThread&& other) noexcept
    : thread_(other.thread_), started_(std::exchange(other.started_, false)) {}

ServiceThread& ServiceThread::operator=(ServiceThread&& other) noexcept {
  if (this != &other) {
    // Any thread this object already holds is joined before another's is taken over, so none is
    // left unjoined.
    join();
    thread_ = other.thread_;
    started_ = std::exchange(other.started_, false);
  }
  return *this;
}

ServiceThread::~ServiceThread() {
  join();
}

void ServiceThread::join() {
  if (!started_) return;
  pthread_join(thread_, nullptr);
  started_ = false;
}

ServiceThread start_service_thread(std::function<void()> body) {
  ServiceThread t;
  t.thread_ = spawn(std::move(body), false);
  t.started_ = true;
  return t;
}

void start_detached_service_thread(std::function<void()> body) {
  spawn(std::move(body), true);
}

}  // namespace tsn
