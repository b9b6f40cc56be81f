// How the event loops of the HTTP listener move bytes: readiness (epoll)
// with a system call per read and per write, or an io_uring that takes the
// reads and writes of a loop's turn in one.
#pragma once

#include <string_view>

namespace vantor::driver {

enum class IoBackend { kEpoll, kIoUring };

// "epoll" or "io_uring"; false for any other text.
bool ParseIoBackend(std::string_view text, IoBackend& out);
std::string_view IoBackendName(IoBackend b);

}  // namespace vantor::driver
