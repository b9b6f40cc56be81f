#include "support/child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace vantor::test {

namespace fs = std::filesystem;

namespace {

std::string Slurp(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace

std::string BuiltBinary(const std::string& name) {
  const char* dir = std::getenv("VANTOR_BIN_DIR");
  return (fs::path(dir ? dir : "build/bin") / name).string();
}

ChildOutcome RunChild(const std::string& program, const std::vector<std::string>& args,
                      const std::optional<std::map<std::string, std::string>>& env,
                      std::chrono::milliseconds limit) {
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
  while (::waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > until) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ChildOutcome o;
  o.code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  o.out = Slurp(out_file);
  o.err = Slurp(err_file);
  fs::remove(out_file);
  fs::remove(err_file);
  return o;
}

}  // namespace vantor::test
