// Child processes of tests: the project's built programs checked from the
// outside, scripts, and the servers of servers.h. One `Child` starts a
// program in a process group of its own, with the test's environment (or
// one of its own), its standard input on /dev/null and no descriptor of the
// test open in it; its standard output and error go to a file, to one pipe
// the test reads, or to two pipes read apart. Every wait is bounded in time
// and waits on the process itself (a pidfd), not on a clock. A child still
// running when its `Child` is destroyed is killed with its group; it is also
// told to end (SIGTERM) when the test process dies first.
//
// A Child is used from one thread at a time; several may run at once.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace vantor::testsupport {

struct ChildOptions {
  // Variables ("NAME=VALUE") over the test's environment, each replacing a
  // variable of the same name; with `own_env` the child has only these.
  std::vector<std::string> env;
  bool own_env = false;
  enum class Output {
    kPipe,   // standard output and error into one pipe (`Read`)
    kSplit,  // standard output into one pipe (`Read`), standard error into another (`ReadErr`)
    kFile,   // both appended to `log_file`
  };
  Output output = Output::kPipe;
  std::string log_file;
};

class Child {
 public:
  // Starts `argv[0]` (a path) with the arguments that follow; `started()`
  // says whether it could be.
  explicit Child(const std::vector<std::string>& argv, ChildOptions opts = {});
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  bool started() const { return pid_ > 0 || code_ >= 0; }
  pid_t pid() const { return pid_; }

  // Reads the pipes until standard output (or the one pipe) holds `text`
  // (true), the pipes end or `limit` passes (false).
  bool ReadUntil(const std::string& text, std::chrono::milliseconds limit);
  // What was read so far from standard output (or the one pipe), and from
  // standard error with kSplit.
  const std::string& Read() const { return out_; }
  const std::string& ReadErr() const { return err_; }
  // Closes the test's end of the pipes: later writes of the child fail.
  void ClosePipe();

  // Whether the child has ended (it is then reaped; see `code`).
  bool Exited();
  // Waits up to `limit` for the child to end, reading its pipes meanwhile
  // (and what is left in them after): its exit code (128 + the signal
  // number when a signal ended it), or -1 when it still runs.
  int Wait(std::chrono::milliseconds limit);
  // Sends `sig` to the child alone, then waits as `Wait` does.
  int SignalAndWait(int sig, std::chrono::milliseconds limit);
  // Ends the child's whole group: SIGTERM, and SIGKILL when the child has
  // not ended after `grace` (or, for stray members, once it has).
  void Terminate(std::chrono::milliseconds grace);
  // The exit code once the child was reaped, else -1.
  int code() const { return code_; }

 private:
  // Reads what the pipes hold within `limit`; false when no pipe is open.
  bool Pump(std::chrono::milliseconds limit);
  // Reaps the child when it has ended.
  bool Reap();

  pid_t pid_ = -1;
  int pidfd_ = -1;
  int out_fd_ = -1;
  int err_fd_ = -1;
  int code_ = -1;
  std::string out_;
  std::string err_;
};

struct ChildOutcome {
  int code = -1;  // exit code, or 128 + signal number
  std::string out;
  std::string err;
};

// The path of `name` in the build's bin directory (VANTOR_BIN_DIR, set by
// CTest, else build/bin).
std::string BuiltBinary(const std::string& name);

// Runs `program` with `args` to its end as a Child with split output. With
// `env` the child gets exactly that environment; without it, the test's
// own. A child still running after `limit` is killed (code 128 + 9).
ChildOutcome RunChild(const std::string& program, const std::vector<std::string>& args,
                      const std::optional<std::map<std::string, std::string>>& env = std::nullopt,
                      std::chrono::milliseconds limit = std::chrono::seconds(60));

}  // namespace vantor::testsupport
