#include "platform/priority.h"

#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace tsn {

bool become_background_thread() {
  // Both calls name one thread: on Linux a thread's nice value and policy are its own, and a
  // child copies the ones of the thread that starts it.
  const pid_t self = ::gettid();
  // Batch work is never let in ahead of a thread that has just woken, such as a deep pass
  // whose read came back.
  const sched_param batch{};
  const bool batched = ::sched_setscheduler(self, SCHED_BATCH, &batch) == 0;
  errno = 0;
  const int nice = ::getpriority(PRIO_PROCESS, static_cast<id_t>(self));
  if (errno != 0) return false;
  const bool lowered =
      ::setpriority(PRIO_PROCESS, static_cast<id_t>(self), std::max(nice, kBackgroundNice)) == 0;
  return batched && lowered;
}

}  // namespace tsn
