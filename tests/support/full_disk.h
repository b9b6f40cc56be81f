// Segment-file writes of an outage buffer directory that fail as on a full
// disk, for tests that hand them to a spool (BufferConfig::Files): while
// `full` is set, each record's first write goes through in part and the
// next one fails with ENOSPC, as write(2) does when the disk fills up in the
// middle of a record. Header-only: the test links vantor_mq.
#pragma once

#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "framework/mq/spool.h"

namespace vantor::testsupport {

class FullDisk : public framework::mq::SpoolFiles {
 public:
  ssize_t Write(int fd, const char* data, size_t n) override {
    if (!full) return ::write(fd, data, n);
    failures++;
    if (!cut_ && n > 1) {
      cut_ = true;
      return ::write(fd, data, n / 2);
    }
    cut_ = false;
    errno = ENOSPC;
    return -1;
  }
  std::atomic<bool> full{false};
  std::atomic<int> failures{0};  // writes made while full

 private:
  bool cut_ = false;  // the spool calls under its lock: one call at a time
};

}  // namespace vantor::testsupport
