/*
 * Converts an IoBackend to and from its exact, case-sensitive text.
 */
#include "driver/http/io_backend.h"

namespace vantor::driver {

bool ParseIoBackend(std::string_view text, IoBackend& out) {
  if (text == "epoll") {
    out = IoBackend::kEpoll;
    return true;
  }
  if (text == "io_uring") {
    out = IoBackend::kIoUring;
    return true;
  }
  // `out` is left untouched here, so the caller's earlier value stays.
  return false;
}

// Any value but kEpoll yields "io_uring"; a new enumerator needs its own branch.
std::string_view IoBackendName(IoBackend b) { return b == IoBackend::kEpoll ? "epoll" : "io_uring"; }

}  // namespace vantor::driver
