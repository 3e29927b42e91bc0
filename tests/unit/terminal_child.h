// Plumbing of the tests that run vexrun, vexc or a bound program as a child
// process: a compiled program in a temporary folder, a pseudo-terminal the
// child takes as its controlling terminal, reading what the child writes,
// and waiting for its end.
#pragma once

#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "compiler.h"

// The path of a program built next to the tests, and whether it is there.
inline std::string built_tool(const char* name) { return std::string(VEX_BIN_DIR) + "/" + name; }
inline bool have_built_tool(const char* name) { return access(built_tool(name).c_str(), X_OK) == 0; }

// `source` compiled to prog.ae in a fresh folder under /tmp named after
// `prefix`; the folder goes with the object.
class CompiledProgram {
 public:
  CompiledProgram(const std::string& source, const std::string& prefix) {
    std::string pattern = "/tmp/" + prefix + "_XXXXXX";
    if (!mkdtemp(pattern.data())) {
      ADD_FAILURE() << "no temporary folder";
      return;
    }
    directory_ = pattern;
    image_ = directory_ + "/prog.ae";
    vexc::CompileOutput compiled = vexc::compile({vexc::Source{"prog.awk", source}});
    EXPECT_TRUE(compiled.errors.empty());
    FILE* f = std::fopen(image_.c_str(), "wb");
    if (!f) {
      ADD_FAILURE() << "cannot write " << image_;
      return;
    }
    std::fwrite(compiled.image.data(), 1, compiled.image.size(), f);
    std::fclose(f);
  }
  ~CompiledProgram() {
    if (directory_.empty()) return;
    std::string command = "rm -rf '" + directory_ + "'";
    if (std::system(command.c_str()) != 0) ADD_FAILURE() << "cleanup";
  }
  CompiledProgram(const CompiledProgram&) = delete;
  CompiledProgram& operator=(const CompiledProgram&) = delete;
  const std::string& image() const { return image_; }

 private:
  std::string directory_, image_;
};

// A new pseudo-terminal: its master side, or -1; the slave side's name.
inline int open_pseudo_terminal(std::string* slave_name) {
  int master = posix_openpt(O_RDWR | O_NOCTTY);
  if (master < 0) return -1;
  if (grantpt(master) != 0 || unlockpt(master) != 0) {
    close(master);
    return -1;
  }
  *slave_name = ptsname(master);
  return master;
}

// In a freshly forked child: starts a session whose controlling terminal is
// the named slave side.  The terminal's descriptor, or -1.
inline int take_controlling_terminal(const std::string& slave_name) {
  setsid();
  int terminal = open(slave_name.c_str(), O_RDWR);
  if (terminal < 0 || ioctl(terminal, TIOCSCTTY, 0) != 0) return -1;
  return terminal;
}

// Waits at most timeout_ms for fd to be readable, then reads once into text
// (at most `chunk` bytes).  1 when bytes came, 0 when none came in time, -1
// at the end of the stream or on an error.
inline int read_ready(int fd, std::string* text, int timeout_ms, size_t chunk = 4096) {
  struct pollfd p = {fd, POLLIN, 0};
  if (poll(&p, 1, timeout_ms) <= 0) return 0;
  char buffer[4096];
  ssize_t n = read(fd, buffer, chunk < sizeof buffer ? chunk : sizeof buffer);
  if (n <= 0) return -1;
  text->append(buffer, size_t(n));
  return 1;
}

// Everything fd yields until it stays quiet for timeout_ms or ends.
inline std::string read_available(int fd, int timeout_ms) {
  std::string text;
  while (read_ready(fd, &text, timeout_ms) > 0) {
  }
  return text;
}

// Waits up to `seconds` for the child to end, calling pump() between looks.
// True with its wait status once it has ended.
template <typename Pump>
bool wait_for_child(pid_t child, int seconds, int* status, Pump pump) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (std::chrono::steady_clock::now() < deadline) {
    if (waitpid(child, status, WNOHANG) == child) return true;
    pump();
  }
  return false;
}

// Ends a child that is still running.
inline void kill_child(pid_t child) {
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
}
