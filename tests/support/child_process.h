// Runs one of the project's built executables as a child process and
// collects its exit code, standard output and standard error, for tests that
// check a program from the outside. Not for concurrent use by several threads
// of one test binary (it uses fixed temporary file names per process).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace vantor::test {

struct ChildOutcome {
  int code = -1;  // exit code, or 128 + signal number
  std::string out;
  std::string err;
};

// The path of `name` in the build's bin directory (VANTOR_BIN_DIR, set by
// CTest, else build/bin).
std::string BuiltBinary(const std::string& name);

// Runs `program` with `args`. With `env` the child gets exactly that
// environment; without it, the test's own. A child still running after
// `limit` is killed (code 128 + 9).
ChildOutcome RunChild(const std::string& program, const std::vector<std::string>& args,
                      const std::optional<std::map<std::string, std::string>>& env = std::nullopt,
                      std::chrono::milliseconds limit = std::chrono::seconds(60));

// A child whose standard output and error go into a pipe the test reads, as
// with `program | tee`: the test reads until a text appears, and may close
// its end (the reader going away) before it signals the child. Killed
// (SIGKILL) when destroyed while still running. Used from one thread.
class PipedChild {
 public:
  // Starts `program` with `args` in a process group of its own, with the
  // test's environment plus `env` ("NAME=VALUE").
  PipedChild(const std::string& program, const std::vector<std::string>& args,
             const std::vector<std::string>& env = {});
  ~PipedChild();
  PipedChild(const PipedChild&) = delete;
  PipedChild& operator=(const PipedChild&) = delete;

  pid_t pid() const { return pid_; }
  // Reads the pipe until what was read holds `text` (true), the pipe ends or
  // `limit` passes (false).
  bool ReadUntil(const std::string& text, std::chrono::milliseconds limit);
  // Everything read so far.
  const std::string& Read() const { return read_; }
  // Closes the test's end of the pipe: later writes of the child fail.
  void ClosePipe();
  // Sends `sig` to the child and waits up to `limit` for it to end: its exit
  // code (128 + the signal number when a signal ended it), or -1.
  int SignalAndWait(int sig, std::chrono::milliseconds limit);

 private:
  pid_t pid_ = -1;
  int fd_ = -1;
  std::string read_;
};

}  // namespace vantor::test
