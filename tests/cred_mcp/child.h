#pragma once
// Drives the built server through pipes: write to its standard input, read answer
// lines, collect standard error, wait with a time limit.
#include "core/process.h"

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ostrel::test {

struct ChildOptions {
  std::vector<std::pair<std::string, std::string>> env;  // set in the child
  std::vector<std::string> env_remove;                   // removed in the child
};

class ChildProcess {
 public:
  ChildProcess(std::vector<std::string> argv, ChildOptions options = {});
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  void write(std::string_view bytes);
  void close_stdin();
  // One line of standard output without its line feed; nothing when the output ends
  // or the time runs out.
  std::optional<std::string> read_line(std::chrono::milliseconds limit = std::chrono::seconds(30));
  // Closes standard input, reads the rest of both outputs and waits (SIGKILL after
  // `limit`). Returns the exit status, or -signal.
  int finish(std::chrono::milliseconds limit = std::chrono::seconds(60));

  const std::string& out() const { return out_; }  // output not consumed by read_line
  pid_t pid() const { return child_.pid(); }
  const std::string& err() const { return err_; }

 private:
  bool pump(std::chrono::milliseconds limit);  // reads what is there; false at time-out
  core::Child child_;
  int in_ = -1, outfd_ = -1, errfd_ = -1;
  std::string out_, err_;
};

struct RunResult {
  int status = 0;
  std::string out;
  std::string err;
};

// Runs a program to its end with `input` on its standard input.
RunResult run_program(std::vector<std::string> argv, std::string_view input, ChildOptions options = {});

// The built server at the place the registration starts it from.
std::string cred_mcp_binary();

}  // namespace ostrel::test
