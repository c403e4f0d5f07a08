// A small child for the process tests: each first argument is one behaviour.
#include "core/process.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>

namespace {

// A signal handler gets no argument of its own, so the path travels through this global.
const char* g_marker = nullptr;

// A write to a pipe may take only part of the data, hence the loop.
void write_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n <= 0) std::_Exit(3);
    data += n;
    size -= static_cast<std::size_t>(n);
  }
}

// Written straight to the descriptor: in the modes that then pause until killed, a line held in a
// stdio buffer would never reach the parent.
void say(const std::string& line) { write_all(1, line.data(), line.size()); }

// Keeps to calls that POSIX permits inside a signal handler, which rules out stdio and
// std::string. The marker file is the proof that SIGTERM arrived.
void on_term(int) {
  int fd = ::open(g_marker, O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (fd >= 0) {
    ::write(fd, "term", 4);
    ::close(fd);
  }
  ::_exit(0);
}

// Stderr first, then stdout: a parent that reads one stream to its end before the
// other, or reads only after the exit, stalls on this.
int spew(std::size_t bytes) {
  std::string err(bytes, '\0');
  std::string out(bytes, '\0');
  // Lower case on stderr and upper case on stdout, repeating every 26 bytes, so that mixed or lost
  // output shows.
  for (std::size_t i = 0; i < bytes; ++i) {
    err[i] = static_cast<char>('a' + i % 26);
    out[i] = static_cast<char>('A' + i % 26);
  }
  write_all(2, err.data(), err.size());
  write_all(1, out.data(), out.size());
  return 0;
}

// Spawns `wait-term` from a thread that ends at once, then waits to be killed.
int spawn_orphan(const char* self, const char* marker) {
  pid_t grandchild = 0;
  // On Linux the parent-death signal is tied to the thread that created the child, not to the
  // whole process. Here that thread ends while the process lives on.
  std::thread([&] {
    ostrel::core::SpawnSpec spec;
    spec.argv = {self, "wait-term", marker};
    spec.in = ostrel::core::Stdio::null();
    spec.out = ostrel::core::Stdio::null();
    spec.parent_death_signal = SIGTERM;
    auto child = ostrel::core::spawn(spec);
    if (!child) std::_Exit(4);
    grandchild = child->pid();
    child->detach();
  }).join();
  // The thread has been joined, so the pid is settled; the parent needs it to find the grandchild.
  say(std::to_string(grandchild) + "\n");
  for (;;) ::pause();
}

}  // namespace

int main(int argc, char** argv) {
  // Failures have exit codes of their own: 2 for an unknown mode or a wrong argument count, 3
  // write, 4 spawn, 5 getcwd, 6 read, 7 opendir.
  if (argc < 2) return 2;
  std::string_view mode = argv[1];
  if (mode == "exit" && argc == 3) return std::atoi(argv[2]);
  if (mode == "spew" && argc == 3) return spew(std::strtoull(argv[2], nullptr, 10));
  if (mode == "both") {
    say("out\n");
    write_all(2, "err\n", 4);
    return 0;
  }
  if (mode == "sleep-ignoring-term") {
    ::signal(SIGTERM, SIG_IGN);
    // Printed only once SIGTERM is ignored, so a parent that waits for this line can send the
    // signal without a race.
    say("ready\n");
    for (;;) ::pause();
  }
  if (mode == "sleep") {
    for (;;) ::pause();
  }
  if (mode == "env") {
    for (int i = 2; i < argc; ++i) {
      // An empty variable prints "NAME=", a missing one "NAME unset".
      const char* v = std::getenv(argv[i]);
      say(std::string(argv[i]) + (v ? "=" + std::string(v) : " unset") + "\n");
    }
    return 0;
  }
  if (mode == "count-env") {
    int n = 0;
    for (char** e = environ; *e != nullptr; ++e) ++n;
    say(std::to_string(n) + "\n");
    return 0;
  }
  if (mode == "cwd") {
    char buf[4096];
    if (::getcwd(buf, sizeof buf) == nullptr) return 5;
    say(std::string(buf) + "\n");
    return 0;
  }
  if (mode == "cat") {
    char buf[65536];
    for (;;) {
      ssize_t n = ::read(0, buf, sizeof buf);
      if (n == 0) return 0;
      if (n < 0) return 6;
      write_all(1, buf, static_cast<std::size_t>(n));
    }
  }
  if (mode == "session") {
    // For a process that leads its own session all three numbers are equal.
    say(std::to_string(::getpid()) + " " + std::to_string(::getsid(0)) + " " + std::to_string(::getpgrp()) + "\n");
    return 0;
  }
  if (mode == "fds") {
    DIR* dir = ::opendir("/proc/self/fd");
    if (dir == nullptr) return 7;
    std::string list;
    while (dirent* e = ::readdir(dir)) {
      std::string name = e->d_name;
      // Leaves out the descriptor that this listing itself opened.
      if (name == "." || name == ".." || std::atoi(name.c_str()) == ::dirfd(dir)) continue;
      list += (list.empty() ? "" : " ") + name;
    }
    ::closedir(dir);
    say(list + "\n");
    return 0;
  }
  if (mode == "signals") {
    struct sigaction sa{};
    ::sigaction(SIGPIPE, nullptr, &sa);
    // With a null set sigprocmask changes nothing and only reports the mask. A blocked mask and an
    // ignored SIGPIPE both survive exec, so they show what the spawning side left behind.
    sigset_t blocked;
    ::sigprocmask(SIG_BLOCK, nullptr, &blocked);
    say(std::string(sa.sa_handler == SIG_DFL ? "sigpipe-default" : "sigpipe-changed") +
        (::sigisemptyset(&blocked) ? " none-blocked" : " some-blocked") + "\n");
    return 0;
  }
  if (mode == "wait-term" && argc == 3) {
    // Set before the handler is installed, since the handler may run at once and reads it.
    g_marker = argv[2];
    ::signal(SIGTERM, on_term);
    for (;;) ::pause();
  }
  if (mode == "spawn-orphan" && argc == 3) return spawn_orphan(argv[0], argv[2]);
  return 2;
}
