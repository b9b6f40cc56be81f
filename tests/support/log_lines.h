// The default logger's records while a LogLines is alive, for tests that
// check what was logged and how often. Header-only: a test that includes it
// links the logger (vantor_logger, or a library that brings it).
//
// Safe to write from many threads; read from the test thread.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "logger/logger.h"

namespace vantor::testsupport {

class LogLines : public logger::Sink {
 public:
  LogLines() : previous_(logger::Default()) {
    logger::SetDefault(logger::Logger(std::shared_ptr<logger::Sink>(this, [](logger::Sink*) {}),
                                      logger::Form::Json, std::make_shared<std::atomic<int>>(0)));
  }
  ~LogLines() override { logger::SetDefault(previous_); }
  LogLines(const LogLines&) = delete;
  LogLines& operator=(const LogLines&) = delete;

  void Write(std::string_view line) override {
    std::lock_guard<std::mutex> lock(mu_);
    lines_.emplace_back(line);
  }
  // Lines at `level` ("WARN") that contain `part`.
  size_t Count(const std::string& level, const std::string& part) {
    std::lock_guard<std::mutex> lock(mu_);
    size_t n = 0;
    for (const auto& l : lines_) {
      if (l.find("\"level\":\"" + level + "\"") != std::string::npos &&
          l.find(part) != std::string::npos) {
        n++;
      }
    }
    return n;
  }
  // Every line that contains `part`, whatever its level.
  std::vector<std::string> Find(const std::string& part) {
    std::lock_guard<std::mutex> lock(mu_);
    std::vector<std::string> out;
    for (const auto& l : lines_) {
      if (l.find(part) != std::string::npos) out.push_back(l);
    }
    return out;
  }

 private:
  logger::Logger previous_;
  std::mutex mu_;
  std::vector<std::string> lines_;
};

}  // namespace vantor::testsupport
