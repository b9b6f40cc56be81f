#include "framework/host/signals.h"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <mutex>
#include <thread>

namespace vantor::framework {

namespace {

sigset_t TerminationSet() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

// What `Start` waits for: the termination signals and SIGHUP.
sigset_t StartSet() {
  sigset_t set = TerminationSet();
  sigaddset(&set, SIGHUP);
  return set;
}

// Until `Start` takes SIGINT and SIGTERM over, a thread of its own waits for
// them (they are blocked in every thread, so none else receives them) and
// ends the process with the signal's default action. `End` stops that
// thread; a signal that has not been taken by then stays pending for
// `Start`.
class StartupSignalWatcher {
 public:
  ~StartupSignalWatcher() { End(); }

  void Begin() {
    std::lock_guard lock(mu_);
    if (thread_.joinable()) return;
    sigset_t set = TerminationSet();
    // SIGHUP (reload) is held for Start as well; only the termination
    // signals end the process before it.
    sigset_t held = StartSet();
    ::pthread_sigmask(SIG_BLOCK, &held, nullptr);
    signal_fd_ = ::signalfd(-1, &set, SFD_CLOEXEC);
    stop_fd_ = ::eventfd(0, EFD_CLOEXEC);
    if (signal_fd_ < 0 || stop_fd_ < 0) {
      Close();
      return;  // the signals stay held until Start, as without the watcher
    }
    thread_ = std::thread([this] { Run(); });
  }

  void End() {
    std::lock_guard lock(mu_);
    if (!thread_.joinable()) return;
    uint64_t one = 1;
    (void)!::write(stop_fd_, &one, sizeof(one));
    thread_.join();
    Close();
  }

 private:
  void Run() {
    for (;;) {
      pollfd p[2] = {{stop_fd_, POLLIN, 0}, {signal_fd_, POLLIN, 0}};
      if (::poll(p, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (p[0].revents != 0) return;  // Start takes over
      signalfd_siginfo si{};
      if (::read(signal_fd_, &si, sizeof(si)) != static_cast<ssize_t>(sizeof(si))) continue;
      int sig = static_cast<int>(si.ssi_signo);
      // The default action: the process ends by this signal.
      ::signal(sig, SIG_DFL);
      sigset_t one;
      sigemptyset(&one);
      sigaddset(&one, sig);
      ::pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
      ::raise(sig);
    }
  }

  void Close() {
    if (signal_fd_ >= 0) ::close(signal_fd_);
    if (stop_fd_ >= 0) ::close(stop_fd_);
    signal_fd_ = stop_fd_ = -1;
  }

  std::mutex mu_;  // Begin and End
  int signal_fd_ = -1;
  int stop_fd_ = -1;
  std::thread thread_;
};

StartupSignalWatcher& Watcher() {
  static StartupSignalWatcher watcher;
  return watcher;
}

}  // namespace

void BlockTerminationSignals() {
  sigset_t set = StartSet();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void EndOnTerminationSignalsUntilStart() { Watcher().Begin(); }

void TakeOverTerminationSignals() { Watcher().End(); }

int WaitForTerminationSignal(const std::function<void()>& on_reload) {
  sigset_t set = StartSet();
  int sig = 0;
  for (;;) {
    if (sigwait(&set, &sig) != 0) continue;
    if (sig != SIGHUP) return sig;
    if (on_reload) on_reload();
  }
}

const char* SignalName(int sig) {
  switch (sig) {
    case SIGINT:
      return "interrupt";
    case SIGTERM:
      return "terminated";
    default:
      return "signal";
  }
}

}  // namespace vantor::framework
