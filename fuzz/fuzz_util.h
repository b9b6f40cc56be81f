// Small helpers shared by the fuzz targets.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string_view>

#include "logger/logger.h"

namespace vantor::fuzz {

// A property every input must keep; a broken one ends the run as a finding.
inline void Check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "fuzz property broken: %s\n", what);
    std::abort();
  }
}

// Log records go nowhere: the targets run millions of inputs.
class DiscardSink : public logger::Sink {
 public:
  void Write(std::string_view) override {}
};

inline void SilenceLogs() {
  logger::SetDefault(logger::Logger(std::make_shared<DiscardSink>(), logger::Form::Json,
                                    std::make_shared<std::atomic<int>>(
                                        static_cast<int>(logger::Level::Debug))));
}

}  // namespace vantor::fuzz
