// Waiting for a state that can only be asked for, not waited on: a
// readiness endpoint, a file another process writes, a log line of a child
// process. Where the code under test offers an event (a callback, a
// condition variable, a subscriber's inbox), wait on that instead.
#pragma once

#include <chrono>
#include <thread>

namespace vantor::testsupport {

// Whether `pred` holds within `timeout`, asked every 20 ms.
template <class Pred>
bool Eventually(Pred pred, std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

}  // namespace vantor::testsupport
