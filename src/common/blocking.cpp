/*
 * Keeps an observer and a nesting depth per thread, so regions need no locking.
 */
#include "common/blocking.h"

namespace vantor::common {

namespace {
thread_local BlockingObserver* tls_observer = nullptr;
thread_local int tls_depth = 0;
}  // namespace

void SetThreadBlockingObserver(BlockingObserver* observer) { tls_observer = observer; }

bool ThreadWaitsAreCompensated() { return tls_observer != nullptr && tls_observer->Compensates(); }

// Only the step from depth 0 captures the observer; nested regions hold null. Keeping the pointer
// ensures that begin and end reach the same observer.
BlockingRegion::BlockingRegion() : observer_(tls_depth++ == 0 ? tls_observer : nullptr) {
  if (observer_ != nullptr) observer_->BlockingBegin();
}

BlockingRegion::~BlockingRegion() {
  --tls_depth;
  if (observer_ != nullptr) observer_->BlockingEnd();
}

}  // namespace vantor::common
