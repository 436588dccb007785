#pragma once

// The scheduling of the IO threads: the service's IO thread and the thread that serves a client's
// IO proc for the daemon both run the real-time part of a cycle, and a cycle waits for both, so
// they ask for the same class. Private to this folder.

#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace platform {

/// How the calling thread is scheduled after `promoteToRealTime`.
enum class IOScheduling { fifo, roundRobin, raisedNice, ordinary };

/// Makes the calling thread an IO thread: SCHED_FIFO one step above the lowest real-time
/// priority; where that is refused, SCHED_RR at the same priority; where that is refused too,
/// the ordinary policy at the highest priority (lowest nice value) the process may take
/// (RLIMIT_NICE, or any with the right to), so that a busy machine's ordinary work does not
/// delay a cycle by whole scheduling periods. Says what it got. The thread itself.
inline IOScheduling promoteToRealTime() {
  sched_param parameters{};
  parameters.sched_priority = sched_get_priority_min(SCHED_FIFO) + 1;
  if (pthread_setschedparam(pthread_self(), SCHED_FIFO, &parameters) == 0) return IOScheduling::fifo;
  if (pthread_setschedparam(pthread_self(), SCHED_RR, &parameters) == 0) return IOScheduling::roundRobin;
  // setpriority on the thread's own ID changes only this thread's nice value on Linux.
  const auto thread = static_cast<id_t>(syscall(SYS_gettid));
  rlimit limit{};
  int lowest = -20;
  if (getrlimit(RLIMIT_NICE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < 40) {
    lowest = 20 - static_cast<int>(limit.rlim_cur);  // RLIMIT_NICE n allows nice values down to 20 - n
  }
  for (int nice = -20; nice < 0; ++nice) {
    if (nice < lowest) continue;
    if (setpriority(PRIO_PROCESS, thread, nice) == 0) return IOScheduling::raisedNice;
  }
  return IOScheduling::ordinary;
}

}  // namespace platform
