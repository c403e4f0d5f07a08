// sherpa-onnx-offline-tts, as our program runs it: the exact command line (anything else:
// a line on stderr and exit 2), the preprocessed text with its polyphone markers, and a
// WAV written by espeak-ng's Mandarin voice. SHERPA_STANDIN_MODE switches faults on:
// exit=<n>, signal, sleep=<s>, write-44, no-output, partial-then-fail.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

namespace {

std::string strip_markers(std::string text) {
  for (const char* m : {"#$|", "|$#"}) {
    for (std::size_t at; (at = text.find(m)) != std::string::npos;) text.erase(at, 3);
  }
  return text;
}

int fail(const std::string& why) {
  std::fprintf(stderr, "sherpa-onnx-offline-tts stand-in: %s\n", why.c_str());
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> a(argv + 1, argv + argc);
  const char* prefixes[] = {"--vits-model=", "--vits-tokens=", "--vits-lexicon=", "--num-threads=1",
                            "--output-filename="};
  if (a.size() != 6) return fail("expected 6 arguments, got " + std::to_string(a.size()));
  for (int i = 0; i < 5; ++i) {
    if (!a[i].starts_with(prefixes[i])) return fail(std::string("expected ") + prefixes[i]);
  }
  if (a[3] != "--num-threads=1") return fail("expected --num-threads=1");
  const std::string out = a[4].substr(std::strlen("--output-filename="));
  const std::string text = strip_markers(a[5]);

  const char* mode_env = std::getenv("SHERPA_STANDIN_MODE");
  const std::string mode = mode_env ? mode_env : "";
  if (mode.starts_with("exit=")) {
    std::fprintf(stderr, "stand-in exits with %s\n", mode.c_str() + 5);
    return std::atoi(mode.c_str() + 5);
  }
  if (mode == "signal") ::raise(SIGKILL);
  if (mode.starts_with("sleep=")) ::sleep(static_cast<unsigned>(std::atoi(mode.c_str() + 6)));
  if (mode == "no-output") return 0;
  if (mode == "write-44") {
    std::ofstream(out, std::ios::binary) << std::string(44, '\0');
    return 0;
  }
  pid_t pid = ::fork();
  if (pid == 0) {
    ::execlp("espeak-ng", "espeak-ng", "-v", "cmn", "-w", out.c_str(), "--", text.c_str(), nullptr);
    _exit(127);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return fail("espeak-ng failed");
  if (mode == "partial-then-fail") {
    std::fprintf(stderr, "stand-in failed after writing\n");
    return 1;
  }
  return 0;
}
