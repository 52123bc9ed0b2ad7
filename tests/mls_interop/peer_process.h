// A child process spoken to one line at a time: requests go to its standard
// input, replies come from its standard output, and its standard error is
// left on ours so that its diagnostics land in the test log.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "common/result.h"

namespace quendrel::interop {

class PeerProcess {
 public:
  // Starts argv[0] (looked up in PATH when it has no slash) with argv.
  static Result<std::unique_ptr<PeerProcess>> start(const std::vector<std::string>& argv);

  PeerProcess(const PeerProcess&) = delete;
  PeerProcess& operator=(const PeerProcess&) = delete;
  // Closes the child's input, which ends it, and reaps it; a child that
  // outstays the grace period is killed.
  ~PeerProcess();

  // Writes `line` and a newline, then waits for one whole line back. Fails
  // when the child has exited, closed its output or not answered in time.
  Result<std::string> exchange(const std::string& line, std::chrono::milliseconds timeout);

 private:
  PeerProcess(pid_t pid, int to_child, int from_child) : pid_(pid), to_child_(to_child), from_child_(from_child) {}

  Status write_all(const std::string& data);
  Result<std::string> read_line(std::chrono::milliseconds timeout);

  pid_t pid_;
  int to_child_;
  int from_child_;
  // Output read past the last line handed out.
  std::string pending_;
};

}  // namespace quendrel::interop
