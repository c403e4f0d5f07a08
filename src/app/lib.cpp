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

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string_view>

namespace ostrel::app {

namespace {

// What the manual page says, in short.
constexpr std::string_view kHelp =
    "Usage: ostrelai [--smoke-test=SECONDS] [--automation]\n"
    "       ostrelai SPEECH-COMMAND [ARGUMENTS] [--json]\n"
    "\n"
    "Opens the ostrelAI window, a workbench for locally run AI agents; a second start\n"
    "brings the running window to the front. With a speech command first, runs that\n"
    "command without a window (exit status 0 done, 1 failed, 2 usage).\n"
    "\n"
    "Options:\n"
    "  --smoke-test=SECONDS  end by itself after SECONDS seconds (a positive whole number)\n"
    "  --automation          let WebKitWebDriver drive the window\n"
    "  -h, --help            print this help and exit\n"
    "\n"
    "Speech commands (--json: JSON output):\n"
    "  voice-help                                     list the speech commands\n"
    "  voice-check                                    check local recognition and synthesis\n"
    "  voice-models list|status|download|delete|stop-worker [MODEL-ID]\n"
    "  voice-runtime status|download|delete           the local speech runtime\n"
    "  voice-transcribe FILE [ENGINE] [--mode auto|local|cloud] [--no-cloud]\n"
    "  voice-transcribe-url URL                       transcribe the audio at an address\n"
    "  tts-models list|status|download|info|delete [ID]\n"
    "  tts-say TEXT [OUTPUT.wav]                      speak TEXT into a WAV file\n"
    "  tts-prep TEXT                                  the text as synthesis gets it\n"
    "\n"
    "Environment:\n"
    "  PINDLE_API                 the companion service's address\n"
    "  OSTRELAI_MINIMAX_API_ROOT  the image and video provider's API root\n"
    "  OSTRELAI_PREVIEW_BASE      where template and style example pictures come from\n"
    "  OSTRELAI_SPEECH_CATALOGUE  a file that replaces the speech catalogue's sources\n"
    "  MINIMAX_API_KEY, DASHSCOPE_API_KEY, TAVILY_API_KEY, DEEPSEEK_API_KEY\n"
    "                             given to the daemon from the saved keys, let through to\n"
    "                             agents' shell commands\n"
    "\n"
    "Files:\n"
    "  ~/.ostrelai/               the private data folder: config/ (the daemon's\n"
    "                             configuration), logs/, models/, runtime/, cache/,\n"
    "                             skills/, superagent/, voice-settings.json\n"
    "  ~/.local/share/com.quennet.ostrelai/credentials/index.json\n"
    "                             the index of the credentials kept in the keyring\n"
    "  /usr/lib/ostrelai/runtime/ the daemon, node and the bundled helpers\n"
    "\n"
    "See ostrelai(1) and ostrel-cred-mcp(1).\n";

bool asks_for_help(const std::vector<std::string>& args) {
  return std::ranges::any_of(args, [](const std::string& a) { return a == "--help" || a == "-h"; });
}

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

void app_entry(int argc, char** argv) { app_entry(argc, argv, {}); }

void app_entry(int argc, char** argv, const ShellExtension& extend) {
  std::vector<std::string> args = collect_args(argc, argv);
  if (!args.empty() && voice::is_speech_word(args.front())) run_speech_mode(std::move(args));
  // Before the instance lock: help never reaches a running window.
  if (asks_for_help(args)) {
    std::fwrite(kHelp.data(), 1, kHelp.size(), stdout);
    std::fflush(stdout);
    std::exit(0);
  }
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

  run_desktop_shell(argc, argv, extend);
}

}  // namespace ostrel::app
