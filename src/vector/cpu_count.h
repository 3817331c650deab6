// How many threads the vector layer may run at once: the CPUs this process may
// run on (its affinity mask, which `taskset` and a container's CPU set
// narrow), not the machine's hardware threads, so that a process confined to
// a few CPUs does not start a thread for every CPU of the machine. The
// environment variable OSTREL_THREADS (a whole number from 1 up) chooses fewer;
// more than the CPUs the process may use is held to that number.
//
// Header-only: the benchmark's native programs and the tests' reference layer
// size their thread contexts the same way without linking the layer.
#pragma once

#include <sched.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <thread>

namespace ostrel {

// The CPUs in this thread's affinity mask (threads inherit the mask of the
// thread that starts them), at least 1. Where the mask cannot be read, the
// machine's hardware threads.
inline std::size_t usable_cpus() noexcept {
  // The kernel refuses a set smaller than its own (EINVAL): a machine of more
  // than 1 024 CPUs is asked again with room for twice as many.
  for (std::size_t cpus = 1024; cpus <= (std::size_t{1} << 20); cpus *= 2) {
    cpu_set_t* set = CPU_ALLOC(cpus);
    if (set == nullptr) break;
    const std::size_t bytes = CPU_ALLOC_SIZE(cpus);
    CPU_ZERO_S(bytes, set);
    const int got = sched_getaffinity(0, bytes, set);
    const int count = got == 0 ? CPU_COUNT_S(bytes, set) : 0;
    const int error = errno;
    CPU_FREE(set);
    if (got == 0 && count > 0) return static_cast<std::size_t>(count);
    if (got != 0 && error == EINVAL) continue;
    break;
  }
  const unsigned hardware = std::thread::hardware_concurrency();
  return hardware == 0 ? 1 : hardware;
}

// The threads a batch, a batch search or a rebuild may use: OSTREL_THREADS
// when it is a whole number from 1 up, held to usable_cpus(); else usable_cpus().
inline std::size_t chosen_threads() noexcept {
  const std::size_t cpus = usable_cpus();
  if (const char* chosen = std::getenv("OSTREL_THREADS")) {
    char* end = nullptr;
    const unsigned long n = std::strtoul(chosen, &end, 10);
    if (end != chosen && *end == '\0' && n >= 1) return std::min<std::size_t>(n, cpus);
  }
  return cpus;
}

}  // namespace ostrel
