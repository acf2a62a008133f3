// Test helpers for black-box tests: run programs, capture their output,
// find free loopback ports, make temporary directories.
#pragma once
#include <chrono>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace tvtest {

// A child process whose standard output and error go to files.
class Process {
 public:
  // env entries "NAME=value" are added to (or replace in) the test's own
  // environment; unset names are removed from it.
  Process(std::vector<std::string> argv, std::vector<std::string> env = {},
          std::vector<std::string> unset = {}, const std::string& cwd = "");
  ~Process();  // kills the child if it still runs
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t pid() const { return pid_; }
  void Signal(int sig) const;
  // Waits for the exit; returns the status (128+signal when killed by one),
  // or nothing on timeout.
  std::optional<int> Wait(std::chrono::milliseconds timeout = std::chrono::seconds(20));
  bool Running();
  std::string Stdout() const;
  std::string Stderr() const;
  // Waits until the text appears in stdout or stderr.
  bool WaitForOutput(const std::string& text, std::chrono::milliseconds timeout = std::chrono::seconds(20));

 private:
  void KeepSanitizerReport() const;

  pid_t pid_ = -1;
  std::optional<int> status_;
  std::string out_path_, err_path_;
};

struct RunResult {
  int status = -1;
  std::string out, err;
};
// Runs to completion (killed after the timeout).
RunResult Run(std::vector<std::string> argv, std::vector<std::string> env = {},
              std::chrono::milliseconds timeout = std::chrono::seconds(60));

// A free TCP port on 127.0.0.1 (bound and released).
int FreePort();
// Waits until something accepts connections on 127.0.0.1:port.
bool WaitForPort(int port, std::chrono::milliseconds timeout = std::chrono::seconds(20));

// A fresh temporary directory, removed with its content on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::string& path() const { return path_; }
  std::string File(const std::string& name) const { return path_ + "/" + name; }
  void Write(const std::string& name, const std::string& content) const;

 private:
  std::string path_;
};

std::string ReadFileOrEmpty(const std::string& path);
// Number of open file descriptors of a process.
int OpenFds(pid_t pid);
// Resident set size of a process in KiB.
long RssKiB(pid_t pid);

// The agent under test: TOLVANE_AGENT names another build of it (the
// shipping binary, say), else the one built with the tests.
inline const char* AgentBinary() {
  const char* other = std::getenv("TOLVANE_AGENT");
  return other && *other ? other : TOLVANE_BINARY;
}
inline std::string RepoRoot() { return TOLVANE_REPO_ROOT; }

}  // namespace tvtest
