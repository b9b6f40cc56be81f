// The process's termination and reload signals (SIGINT, SIGTERM, SIGHUP).
//
// They are blocked in every thread and taken synchronously: during start-up
// by a watcher thread that ends the process on SIGINT or SIGTERM, and once
// the application serves by the thread that called `App::Start`. The state
// behind these functions is process-wide, like the signals themselves; all
// of them are safe to call from any thread.
#pragma once

#include <functional>

namespace vantor::framework {

// Blocks SIGINT, SIGTERM and SIGHUP in the calling thread and every thread
// it starts later, so that `App::Start` can wait for them. A signal held
// this way before `Start` is acted on once `Start` waits: SIGHUP reloads
// (Driver::Reload), the others stop.
void BlockTerminationSignals();

// The driver's entry calls this first thing in main instead: SIGINT and
// SIGTERM are blocked in every thread as above, and until `App::Start` takes
// them over a thread of the framework waits for them and ends the process
// with the signal's default action, so a signal during start-up (while etcd
// or the broker is still being tried) is not held.
void EndOnTerminationSignalsUntilStart();

// Ends the start-up watcher of EndOnTerminationSignalsUntilStart (nothing
// when none runs): a signal it has not taken stays pending for
// WaitForTerminationSignal.
void TakeOverTerminationSignals();

// Waits in the calling thread for SIGINT or SIGTERM (blocked as above) and
// returns it; each SIGHUP meanwhile runs `on_reload`.
int WaitForTerminationSignal(const std::function<void()>& on_reload);

// "interrupt", "terminated", or "signal" for any other.
const char* SignalName(int sig);

}  // namespace vantor::framework
