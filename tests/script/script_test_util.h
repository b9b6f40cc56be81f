// Helpers shared by the script tests: evaluating a snippet in an environment
// and capturing log records.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/json.h"
#include "logger/logger.h"
#include "script/runtime.h"
#include "script/value.h"

namespace vantor::script::testing {

// Runs `code` in `rt` and returns its value as a host value, or the error
// text prefixed with "error: ".
inline common::Json Eval(Runtime& rt, const std::string& code) {
  Runtime::Scope scope(rt);
  auto r = rt.RunString("test", code);
  if (!r.ok()) return "error: " + r.error().Text();
  return Export(rt.context(), r.value());
}

// Collects the records written through the default logger (JSON form) while
// alive.
class LogCapture : public logger::Sink {
 public:
  void Write(std::string_view line) override {
    std::lock_guard lock(mu_);
    lines_.emplace_back(line);
  }
  std::vector<common::Json> Records() {
    std::lock_guard lock(mu_);
    std::vector<common::Json> out;
    for (const auto& l : lines_) out.push_back(common::Json::parse(l));
    return out;
  }

  static std::shared_ptr<LogCapture> Install() {
    auto sink = std::make_shared<LogCapture>();
    logger::SetDefault(
        logger::Logger(sink, logger::Form::Json,
                       std::make_shared<std::atomic<int>>(static_cast<int>(logger::Level::Debug))));
    return sink;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

}  // namespace vantor::script::testing
