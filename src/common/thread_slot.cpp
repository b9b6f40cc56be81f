/*
 * Keeps one number per thread, 0 until set, without locking.
 */
#include "common/thread_slot.h"

namespace vantor::common {

namespace {
thread_local size_t tls_slot = 0;
}  // namespace

void SetThreadSlot(size_t slot) { tls_slot = slot; }

size_t ThreadSlot() { return tls_slot; }

}  // namespace vantor::common
