/*
 * Sizes a pool by its smallest limit: 3 jobs on 8 cores give 3.
 */
#include "base/workers.h"

#include "platform/platform.h"

namespace tarnel {
namespace detail {

unsigned workerCount(int64_t jobs)
{
    return unsigned(std::min<int64_t>(jobs, std::min(platform::usableCores(), kMaxWorkers)));
}

} // namespace detail
} // namespace tarnel
