// What a thread hands the cipher VFS for the database files it opens
// (vfs.h: RequestScope, planAttach), as xOpen reads it (handover.cpp).
#pragma once

#include "vfs/vfs.h"

namespace tarnel {
namespace vfs {

// The request of the connection this thread opens, within its
// RequestScope; null outside one.
KeyRequest *handedRequest();
// The plan of the statement that attaches a file on this thread; null
// when there is none.
AttachPlan *handedPlan();

} // namespace vfs
} // namespace tarnel
