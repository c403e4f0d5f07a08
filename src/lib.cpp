#include "lib.h"

#include "app_shell.h"
#include "bootstrap.h"
#include "browser_control/browser_control.h"
#include "core/log.h"
#include "core/text.h"
#include "heap_trim.h"
#include "logs.h"
#include "single_instance.h"
#include "voice/voice.h"

#include <fcntl.h>
#include <malloc.h>
#include <signal.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <cstdio>
#include <cstdlib>
#include <exception>

namespace ostrel::app {

namespace {

[[noreturn]] void run_speech_mode(std::vector<std::string> args) {
  int status = 1;
  try {
    boost::asio::io_context io(1);
    auto done = boost::asio::co_spawn(io, voice::run_voice_cli(std::move(args)), boost::asio::use_future);
    io.run();
    status = done.get();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "初始化异步运行时失败：%s\n", e.what());
    std::fflush(stderr);
    std::_Exit(1);
  }
  std::fflush(stdout);
  std::exit(status);
}

}  // namespace

void prepare_process() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) == -1) {
      int null = ::open("/dev/null", O_RDWR);
      if (null >= 0 && null != fd) {
        ::dup2(null, fd);
        ::close(null);
      }
    }
  }
  ::signal(SIGPIPE, SIG_IGN);
  // glibc gives every thread that allocates its own arena, up to eight per core; with the
  // program's pools each one kept the high-water mark of the large strings that passed
  // through it, and the resident size crept up over a session of canvas posts. Two
  // arenas (threads keep their small-block caches) hold it near flat.
  ::mallopt(M_ARENA_MAX, 2);
  // The web process starts from this environment, and the same holds for it: its many
  // threads had spread freed memory over up to a hundred arenas that were never given
  // back. A value the user set is kept.
  ::setenv("MALLOC_ARENA_MAX", "2", 0);
}

std::vector<std::string> collect_args(int argc, char** argv) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.push_back(core::utf8_lossy(argv[i]));
  return args;
}

void app_entry(int argc, char** argv) {
  std::vector<std::string> args = collect_args(argc, argv);
  if (!args.empty() && voice::is_speech_word(args.front())) run_speech_mode(std::move(args));
  args.clear();

  if (acquire_instance_lock() == InstanceOutcome::AlreadyRunning) {
    log::info("ostrelai_lib", "ostrel is already running; signaling existing window and exiting.");
    signal_existing_instance();
    return;
  }

  BootstrapReport report = run_bootstrap();
  if (!report.init_ok) {
    std::fprintf(stderr, "%s\n", bootstrap_incomplete_line(report).c_str());
    std::fflush(stderr);
  }

  init_logging();
  log::info("ostrelai_lib", "Starting {}...", "OstrelAI");
  start_heap_trimming();
  browser_control::fix_chrome_node_modules_link();

  run_desktop_shell(argc, argv);
}

}  // namespace ostrel::app
