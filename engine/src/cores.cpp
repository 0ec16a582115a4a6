/*
 * Counts the CPUs in the affinity mask the system reports, and falls back to the machine's count
 * where there is no usable mask.
 */
#include "cores.h"

#include <algorithm>
#include <thread>

#if defined(__linux__)
#include <sched.h>
#elif defined(_WIN32)
#include <windows.h>
#endif

namespace tarnel {
namespace detail {

unsigned usableCores()
{
    // hardware_concurrency() may return 0 when it cannot tell.
    const unsigned all = std::max(1u, std::thread::hardware_concurrency());
#if defined(__linux__)
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0)
        return unsigned(CPU_COUNT(&set));
#elif defined(_WIN32)
    // The mask covers the process's processor group (up to 64 CPUs).
    DWORD_PTR process = 0, system = 0;
    if (GetProcessAffinityMask(GetCurrentProcess(), &process, &system) && process) {
        unsigned n = 0;
        // Each step clears the lowest set bit: 1010, 1000, 0 gives 2.
        for (; process; process &= process - 1)
            ++n;
        return std::min(n, all);
    }
#endif
    return all;
}

} // namespace detail
} // namespace tarnel
