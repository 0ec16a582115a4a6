// How many cores this process may run on: what worker pools are sized by.
#pragma once

namespace tarnel {
namespace detail {

// The CPUs in the process's affinity mask (taskset, cgroup cpusets), at
// least 1. std::thread::hardware_concurrency() counts every CPU of the
// machine, which oversubscribes a process pinned to a few of them.
unsigned usableCores();

} // namespace detail
} // namespace tarnel
