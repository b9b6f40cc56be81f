// Runs one of the project's built executables as a child process and
// collects its exit code, standard output and standard error, for tests that
// check a program from the outside. Not for concurrent use by several threads
// of one test binary (it uses fixed temporary file names per process).
#pragma once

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

}  // namespace vantor::test
