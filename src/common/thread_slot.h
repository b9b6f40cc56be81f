// A small number that groups the threads which work on behalf of one event
// loop (the loop's own thread and the spares standing in for it), so that
// per-thread resources (script executors) are handed back to the loop that
// used them last. Threads of no loop have slot 0.
#pragma once

#include <cstddef>

namespace vantor::common {

void SetThreadSlot(size_t slot);
size_t ThreadSlot();

}  // namespace vantor::common
