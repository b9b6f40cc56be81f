// Collects what a broker subscription hands its handler, so tests can wait
// for a number of messages (bounded in time) and inspect them. Safe to feed
// from the broker client's threads while the test thread waits.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "framework/mq/mq.h"

namespace vantor::testsupport {

struct Received {
  std::string topic;
  std::vector<std::string> parts;
  std::string payload;
};

class Inbox {
 public:
  framework::mq::Handler handler() {
    return [this](const std::string& t, const std::vector<std::string>& p, const std::string& b) {
      std::lock_guard<std::mutex> lock(mu_);
      got_.push_back({t, p, b});
      cv_.notify_all();
    };
  }
  // Whether `n` messages arrived within `timeout`.
  bool WaitFor(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return got_.size() >= n; });
  }
  // Whether `pred` held for the messages received so far within `timeout`.
  template <class Pred>
  bool WaitUntil(Pred pred, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return pred(got_); });
  }
  std::vector<Received> got() {
    std::lock_guard<std::mutex> lock(mu_);
    return got_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Received> got_;  // guarded by mu_
};

}  // namespace vantor::testsupport
