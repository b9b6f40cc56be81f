/*
 * Runs a program as a child process in its own process group, gathers its output and collects its
 * exit code. The constructor forks and keeps the read ends of the pipes. ReadUntil and Wait both
 * move output through Pump into strings, while Reap polls for the end without blocking and stores
 * the code, so later calls answer from it. RunChild strings these steps together for a program
 * that should simply run to its end.
 */
#include "support/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "support/poll.h"

extern char** environ;

namespace vantor::testsupport {

namespace {

using Clock = std::chrono::steady_clock;

// Clamped at zero because poll takes a negative timeout as no limit at all.
std::chrono::milliseconds Left(Clock::time_point until) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
  return left.count() > 0 ? left : std::chrono::milliseconds(0);
}

std::string Name(const std::string& kv) { return kv.substr(0, kv.find('=')); }

}  // namespace

Child::Child(const std::vector<std::string>& argv, ChildOptions opts) {
  if (argv.empty()) return;
  // Everything the child needs is prepared before fork: after it only
  // async-signal-safe calls are allowed.
  std::vector<std::string> argv_s(argv);
  // These pointers refer into argv_s, which must stay unchanged until execve; the list has to end
  // with a null.
  std::vector<char*> args;
  for (auto& a : argv_s) args.push_back(a.data());
  args.push_back(nullptr);
  std::vector<std::string> env_s;
  if (!opts.own_env) {
    for (char** e = environ; *e != nullptr; ++e) {
      std::string kv(*e);
      bool replaced = false;
      // An inherited variable gives way to one of the same name in opts.env, so the child does not
      // receive two entries for it.
      for (const auto& x : opts.env) replaced |= Name(x) == Name(kv);
      if (!replaced) env_s.push_back(std::move(kv));
    }
  }
  env_s.insert(env_s.end(), opts.env.begin(), opts.env.end());
  std::vector<char*> envp;
  for (auto& e : env_s) envp.push_back(e.data());
  envp.push_back(nullptr);

  int out[2] = {-1, -1};
  int err[2] = {-1, -1};
  int log = -1;
  if (opts.output == ChildOptions::Output::kFile) {
    log = ::open(opts.log_file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (log < 0) return;
  } else {
    if (::pipe2(out, O_CLOEXEC) != 0) return;
    if (opts.output == ChildOptions::Output::kSplit && ::pipe2(err, O_CLOEXEC) != 0) {
      ::close(out[0]);
      ::close(out[1]);
      return;
    }
  }
  const int to_out = log >= 0 ? log : out[1];
  // Three cases: a log file takes both streams, a split run has its own pipe for errors, and
  // otherwise both share one pipe in the order written.
  const int to_err = log >= 0 ? log : (err[1] >= 0 ? err[1] : out[1]);
  const pid_t parent = ::getpid();

  pid_ = ::fork();
  if (pid_ == 0) {
    ::setpgid(0, 0);
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    // The death signal covers a parent that dies after prctl. One that died earlier shows as a
    // changed parent id.
    if (::getppid() != parent) ::_exit(127);
    ::dup2(to_out, 1);
    ::dup2(to_err, 2);
    int null = ::open("/dev/null", O_RDONLY);
    if (null >= 0) ::dup2(null, 0);
    // Sockets of the test process (a driver's listener among them) are
    // opened without close-on-exec; a child keeping one would hold its port.
    ::close_range(3, ~0U, 0);
    ::execve(args[0], args.data(), envp.data());
    ::_exit(127);
  }
  // The parent must drop its write ends, or its reads would not see end of file when the child
  // exits.
  for (int fd : {out[1], err[1], log}) {
    if (fd >= 0) ::close(fd);
  }
  out_fd_ = out[0];
  err_fd_ = err[0];
  if (pid_ < 0) {
    ClosePipe();
    return;
  }
  pidfd_ = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
}

Child::~Child() {
  ClosePipe();
  // The whole group is killed, then the child is waited for so that no zombie remains.
  if (pid_ > 0 && !Reap()) {
    ::kill(-pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  if (pidfd_ >= 0) ::close(pidfd_);
}

void Child::ClosePipe() {
  for (int* fd : {&out_fd_, &err_fd_}) {
    if (*fd >= 0) ::close(*fd);
    *fd = -1;
  }
}

// Makes one poll and reads at most 4096 bytes per ready pipe. False means that both pipes are
// closed; a timeout returns true.
bool Child::Pump(std::chrono::milliseconds limit) {
  pollfd p[2];
  std::string* into[2];
  int* fds[2];
  nfds_t n = 0;
  for (auto [fd, text] : {std::pair{&out_fd_, &out_}, std::pair{&err_fd_, &err_}}) {
    if (*fd < 0) continue;
    p[n] = {*fd, POLLIN, 0};
    into[n] = text;
    fds[n] = fd;
    ++n;
  }
  if (n == 0) return false;
  if (::poll(p, n, static_cast<int>(limit.count())) <= 0) return true;
  for (nfds_t i = 0; i < n; ++i) {
    // A hang-up without data still needs the read, whose result of 0 closes the descriptor.
    if ((p[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
    char buf[4096];
    ssize_t got = ::read(*fds[i], buf, sizeof buf);
    if (got > 0) {
      into[i]->append(buf, static_cast<size_t>(got));
    } else {
      ::close(*fds[i]);
      *fds[i] = -1;
    }
  }
  return true;
}

bool Child::ReadUntil(const std::string& text, std::chrono::milliseconds limit) {
  const auto until = Clock::now() + limit;
  while (out_.find(text) == std::string::npos) {
    // Searched once more, as the last Pump may have brought the text.
    if (Clock::now() >= until || !Pump(Left(until))) return out_.find(text) != std::string::npos;
  }
  return true;
}

bool Child::Reap() {
  if (code_ >= 0) return true;
  if (pid_ <= 0) return false;
  int status = 0;
  if (::waitpid(pid_, &status, WNOHANG) != pid_) return false;
  // Death by signal follows the shell's convention: SIGKILL, 9, gives 137.
  code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return true;
}

bool Child::Exited() { return Reap(); }

int Child::Wait(std::chrono::milliseconds limit) {
  const auto until = Clock::now() + limit;
  if (pidfd_ < 0) {
    // No pidfd (an old kernel): the child's end can only be asked for.
    Eventually(
        [&] {
          Pump(std::chrono::milliseconds(0));
          return Reap();
        },
        limit);
  } else {
    // Pipes are drained while waiting, since a child blocked on a full pipe would not exit. Reap
    // comes before the time check, so a child that has ended is noticed even with a limit of zero.
    while (!Reap()) {
      auto left = Left(until);
      if (left.count() == 0) break;
      pollfd p[3] = {{pidfd_, POLLIN, 0}, {out_fd_, POLLIN, 0}, {err_fd_, POLLIN, 0}};
      // Negative descriptors are skipped by poll.
      if (::poll(p, 3, static_cast<int>(left.count())) <= 0) continue;
      if (p[1].revents != 0 || p[2].revents != 0) Pump(std::chrono::milliseconds(0));
    }
  }
  if (code_ < 0) return -1;
  // What the child wrote before it ended is in the pipes; a process it left
  // behind may keep them open, so only what is there now is read.
  for (;;) {
    const size_t before = out_.size() + err_.size();
    if (!Pump(std::chrono::milliseconds(0)) || out_.size() + err_.size() == before) break;
  }
  return code_;
}

int Child::SignalAndWait(int sig, std::chrono::milliseconds limit) {
  // Signals the child alone, not its group, and not once it is reaped, when its id may belong to
  // another process.
  if (!Reap() && pid_ > 0) ::kill(pid_, sig);
  return Wait(limit);
}

void Child::Terminate(std::chrono::milliseconds grace) {
  if (pid_ <= 0) return;
  if (!Reap()) {
    ::kill(-pid_, SIGTERM);
    Wait(grace);
  }
  ::kill(-pid_, SIGKILL);  // the child, when it did not end in time, and stray members of its group
  if (!Reap()) {
    int status = 0;
    if (::waitpid(pid_, &status, 0) == pid_) {
      code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
  }
}

std::string BuiltBinary(const std::string& name) {
  const char* dir = std::getenv("VANTOR_BIN_DIR");
  return (std::filesystem::path(dir ? dir : "build/bin") / name).string();
}

ChildOutcome RunChild(const std::string& program, const std::vector<std::string>& args,
                      const std::optional<std::map<std::string, std::string>>& env,
                      std::chrono::milliseconds limit) {
  std::vector<std::string> argv{program};
  argv.insert(argv.end(), args.begin(), args.end());
  ChildOptions opts;
  opts.output = ChildOptions::Output::kSplit;
  // An empty map still replaces the whole environment; without a map the child inherits it.
  if (env) {
    opts.own_env = true;
    for (const auto& [k, v] : *env) opts.env.push_back(k + "=" + v);
  }
  Child child(argv, opts);
  ChildOutcome o;
  if (!child.started()) return o;
  o.code = child.Wait(limit);
  // A run over its limit is killed, so its code normally becomes 137 and the output so far is
  // kept.
  if (o.code < 0) o.code = child.SignalAndWait(SIGKILL, std::chrono::seconds(10));
  o.out = child.Read();
  o.err = child.ReadErr();
  return o;
}

}  // namespace vantor::testsupport
