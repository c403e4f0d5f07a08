#include "app_shell.h"

#include <signal.h>

#include <cstdlib>

namespace ostrel::app {

// Stand-in until the shell is assembled: the instance stays up, holding its lock,
// until it is asked to stop.
void run_desktop_shell(int, char**) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  int sig = 0;
  sigwait(&set, &sig);
  std::exit(0);
}

}  // namespace ostrel::app
