/*
 * Runs a program as a child process for tests and reports how it ended, in two ways. RunChild
 * waits for the end or a time limit and collects the output through temporary files. PipedChild
 * leaves the child running with stdout and stderr joined in one pipe: a caller waits for some text
 * with ReadUntil, then stops the child with SignalAndWait, and the destructor kills one that is
 * still running. Both report the exit code, or 128 plus the signal number if a signal ended the
 * child.
 */
#include "support/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

extern char** environ;

namespace vantor::test {

namespace fs = std::filesystem;

namespace {

// A file that cannot be opened reads as an empty string.
std::string Slurp(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace

// Without VANTOR_BIN_DIR the path is relative, so it depends on the directory the tests are
// started from.
std::string BuiltBinary(const std::string& name) {
  const char* dir = std::getenv("VANTOR_BIN_DIR");
  return (fs::path(dir ? dir : "build/bin") / name).string();
}

ChildOutcome RunChild(const std::string& program, const std::vector<std::string>& args,
                      const std::optional<std::map<std::string, std::string>>& env,
                      std::chrono::milliseconds limit) {
  // The file names depend only on the process id, so calls within one process must not overlap.
  fs::path base = fs::temp_directory_path() / ("vantor-child-" + std::to_string(::getpid()));
  std::string out_file = base.string() + ".out";
  std::string err_file = base.string() + ".err";
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(::open(out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644), 1);
    ::dup2(::open(err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644), 2);
    ::close_range(3, ~0U, 0);  // no socket of the test process stays open in the child
    std::string bin = program;
    std::vector<std::string> argv_s(args);
    std::vector<char*> argv{bin.data()};
    for (auto& a : argv_s) argv.push_back(a.data());
    argv.push_back(nullptr);
    // A given map is the child's entire environment; without one the child inherits that of the
    // test process.
    if (env) {
      std::vector<std::string> envs;
      for (const auto& [k, v] : *env) envs.push_back(k + "=" + v);
      std::vector<char*> envp;
      for (auto& e : envs) envp.push_back(e.data());
      envp.push_back(nullptr);
      ::execve(bin.c_str(), argv.data(), envp.data());
    } else {
      ::execv(bin.c_str(), argv.data());
    }
    ::_exit(127);
  }
  int status = 0;
  auto until = std::chrono::steady_clock::now() + limit;
  // Zero means the child is still running. Past the limit it is killed and then waited for, so it
  // leaves no zombie and `status` is filled in.
  while (::waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > until) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ChildOutcome o;
  // A child killed at the limit reports 128 + 9 = 137; one whose program could not be started
  // reports 127.
  o.code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  o.out = Slurp(out_file);
  o.err = Slurp(err_file);
  fs::remove(out_file);
  fs::remove(err_file);
  return o;
}

PipedChild::PipedChild(const std::string& program, const std::vector<std::string>& args,
                       const std::vector<std::string>& env) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return;
  // Prepared before fork: only async-signal-safe calls after it.
  std::vector<std::string> argv_s{program};
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // Pointers are taken only once the vector is complete, because growing it could move the
  // strings.
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_s;
  for (char** e = environ; *e != nullptr; ++e) env_s.emplace_back(*e);
  env_s.insert(env_s.end(), env.begin(), env.end());
  std::vector<char*> envp;
  for (auto& e : env_s) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_ = ::fork();
  if (pid_ == 0) {
    ::setpgid(0, 0);
    ::dup2(fds[1], 1);
    ::dup2(fds[1], 2);
    // Standard input is empty, so a child that reads it sees the end at once and does not wait for
    // a terminal.
    int null = ::open("/dev/null", O_RDONLY);
    if (null >= 0) ::dup2(null, 0);
    ::close_range(3, ~0U, 0);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(fds[1]);
  // The parent has closed its write end, so a read reports the end of output once the last writer
  // in the child is gone.
  fd_ = fds[0];
}

PipedChild::~PipedChild() {
  ClosePipe();
  // Zero means still running. The negative pid signals the child's whole process group, including
  // processes it started.
  if (pid_ > 0 && ::waitpid(pid_, nullptr, WNOHANG) == 0) {
    ::kill(-pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
}

bool PipedChild::ReadUntil(const std::string& text, std::chrono::milliseconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  // Output piles up in `read_` and is never dropped, so text split over two reads is found and
  // text seen earlier matches at once.
  while (read_.find(text) == std::string::npos) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    if (fd_ < 0 || left.count() <= 0) return false;
    pollfd p{fd_, POLLIN, 0};
    // A timeout or an interrupted poll goes back to the deadline check above.
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buf[4096];
    ssize_t n = ::read(fd_, buf, sizeof(buf));
    if (n <= 0) return false;
    read_.append(buf, static_cast<size_t>(n));
  }
  return true;
}

void PipedChild::ClosePipe() {
  if (fd_ >= 0) ::close(fd_);
  // Makes a second call harmless and lets ReadUntil fail cleanly after closing.
  fd_ = -1;
}

int PipedChild::SignalAndWait(int sig, std::chrono::milliseconds limit) {
  if (pid_ <= 0) return -1;
  ::kill(pid_, sig);
  int status = 0;
  pid_t done = 0;
  auto until = std::chrono::steady_clock::now() + limit;
  while ((done = ::waitpid(pid_, &status, WNOHANG)) == 0 &&
         std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // On a timeout `pid_` is kept, so the destructor can still kill the child.
  if (done != pid_) return -1;
  // The child is reaped and its pid may be reused, so the destructor must not signal it.
  pid_ = -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace vantor::test
