// brindlex: the stand-in agent gateway daemon and its command line.
#include "cli.h"
#include "common.h"
#include "gateway.h"
#include "scenario.h"

#include <fmt/format.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

namespace {

// The result of write is dropped, so the exit status stays the one the caller picks.
void put(int fd, const std::string& s) { [[maybe_unused]] ssize_t n = ::write(fd, s.data(), s.size()); }

// `--version`: never touches the configuration folder, whatever the scenario.
int print_version() {
  brindlex::scenario().load({});
  std::string v = brindlex::scenario().get("version", fmt::format("brindlex {}", brindlex::kVersion));
  if (v == "hang") {
    while (true) std::this_thread::sleep_for(std::chrono::hours(1));
  }
  if (v == "silent") return 0;
  // The prefix picks the stream and is cut off: "stderr:abc" prints "abc" on stderr, leaves stdout
  // empty and exits with 0.
  if (v.starts_with("stderr:")) {
    put(STDERR_FILENO, v.substr(7) + "\n");
    return 0;
  }
  if (v.starts_with("exit3:")) {
    put(STDOUT_FILENO, v.substr(6) + "\n");
    return 3;
  }
  put(STDOUT_FILENO, v + "\n");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return brindlex::print_general_usage();
  std::string first = argv[1];
  if (first == "--version" || first == "-V") return print_version();
  // The words daemon and the version flags are taken here; any other first word goes to run_cli,
  // which still finds it at argv[1].
  if (first == "daemon") return brindlex::run_daemon(argc, argv);
  return brindlex::run_cli(argc, argv);
}
