/*
 * Holds each thread's runner in a thread-local pointer and passes deferrals on to it.
 */
#include "common/turn.h"

namespace vantor::common {

namespace {
thread_local TurnRunner* tls_runner = nullptr;
}  // namespace

void SetThreadTurnRunner(TurnRunner* runner) { tls_runner = runner; }

bool DeferToTurnEnd(TurnEnd* t) { return tls_runner != nullptr && tls_runner->Defer(t); }

}  // namespace vantor::common
