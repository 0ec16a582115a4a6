/*
 * Caps a pool at the job count, the usable cores and kMaxWorkers.
 */
#include "workers.h"

#include "cores.h"

namespace tarnel {
namespace detail {

unsigned workerCount(int64_t jobs)
{
    return unsigned(std::min<int64_t>(jobs, std::min(usableCores(), kMaxWorkers)));
}

} // namespace detail
} // namespace tarnel
