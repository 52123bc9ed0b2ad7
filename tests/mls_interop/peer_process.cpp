/*
 * Spawns a peer program whose standard input and output are pipes, then talks to it one line at a
 * time. start makes two close-on-exec pipes and has posix_spawnp put the child's ends on stdin and
 * stdout. The parent then closes those ends and keeps the write end of one pipe and the read end
 * of the other. exchange sends a request with write_all, then read_line gathers bytes into
 * pending_ until a newline arrives or the deadline passes. Bytes past the newline stay in pending_
 * for the next call. The destructor closes both pipes, then waits up to five seconds for the child
 * before killing it.
 */
#include "peer_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

extern char** environ;

namespace quendrel::interop {
namespace {

// The error number is passed in rather than read here, because a close between the failure and
// this call can change errno.
Error os_error(const std::string& what, int err) { return make_error(what + ": " + std::strerror(err)); }

// Destroys the spawn file actions on every return path out of start. Copying is deleted because a
// copy would destroy the same object twice.
class FileActions {
 public:
  FileActions() { posix_spawn_file_actions_init(&fa_); }
  ~FileActions() { posix_spawn_file_actions_destroy(&fa_); }
  FileActions(const FileActions&) = delete;
  FileActions& operator=(const FileActions&) = delete;
  posix_spawn_file_actions_t* get() { return &fa_; }

 private:
  posix_spawn_file_actions_t fa_;
};

// Sets fd to -1 after closing, so a second call does nothing and a negative value marks the pipe
// as closed.
void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

}  // namespace

Result<std::unique_ptr<PeerProcess>> PeerProcess::start(const std::vector<std::string>& argv) {
  // args[0] below needs at least one element.
  if (argv.empty()) return make_error("no program to start");
  // A child that dies mid-request must surface as a failed write, not kill
  // the whole test program.
  ::signal(SIGPIPE, SIG_IGN);

  // Close-on-exec everywhere, so that no other child inherits our ends and
  // keeps a pipe open after this peer is gone.
  int in[2], out[2];
  if (::pipe2(in, O_CLOEXEC) != 0) return os_error("pipe", errno);
  if (::pipe2(out, O_CLOEXEC) != 0) {
    // Saved before the close calls, which may overwrite errno.
    int err = errno;
    ::close(in[0]);
    ::close(in[1]);
    return os_error("pipe", err);
  }
  FileActions fa;
  // dup2 clears close-on-exec on the target descriptor, so the child's stdin and stdout survive
  // exec while the originals are closed.
  posix_spawn_file_actions_adddup2(fa.get(), in[0], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(fa.get(), out[1], STDOUT_FILENO);

  // The pointers point into argv's strings, so argv must stay alive through the spawn.
  // posix_spawnp needs the array to end in a null pointer.
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  pid_t pid = -1;
  // posix_spawnp returns its error number instead of setting errno, which is why rc goes to
  // os_error.
  int rc = ::posix_spawnp(&pid, args[0], fa.get(), nullptr, args.data(), environ);
  ::close(in[0]);
  ::close(out[1]);
  // The child's ends are closed whether or not the spawn worked. While out[1] stays open in the
  // parent, read never sees end of file after the child exits.
  if (rc != 0) {
    ::close(in[1]);
    ::close(out[0]);
    return os_error("cannot start " + argv[0], rc);
  }
  return std::unique_ptr<PeerProcess>(new PeerProcess(pid, in[1], out[0]));
}

PeerProcess::~PeerProcess() {
  // Closing to_child_ first gives the child end of file on its input.
  close_fd(to_child_);
  close_fd(from_child_);
  using namespace std::chrono;
  const auto deadline = steady_clock::now() + seconds(5);
  // waitpid returns 0 while the child runs. At one check every 10 ms, the 5 s grace allows roughly
  // 500 checks.
  while (::waitpid(pid_, nullptr, WNOHANG) == 0) {
    if (steady_clock::now() >= deadline) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
      return;
    }
    std::this_thread::sleep_for(milliseconds(10));
  }
}

Status PeerProcess::write_all(const std::string& data) {
  size_t done = 0;
  while (done < data.size()) {
    // write may be partial, so the loop resumes from done.
    ssize_t n = ::write(to_child_, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_error("writing to the peer", errno);
    }
    done += static_cast<size_t>(n);
  }
  return {};
}

Result<std::string> PeerProcess::read_line(std::chrono::milliseconds timeout) {
  using namespace std::chrono;
  const auto deadline = steady_clock::now() + timeout;
  for (;;) {
    // An earlier read may have brought in several lines. The next one is served from pending_
    // without reading again.
    if (auto nl = pending_.find('\n'); nl != std::string::npos) {
      std::string line = pending_.substr(0, nl);
      pending_.erase(0, nl + 1);
      return line;
    }
    // The remaining time is recomputed on every pass, so EINTR and partial reads never stretch the
    // total. For example, with a 100 ms timeout and 40 ms already spent, poll waits 60 ms.
    auto left = duration_cast<milliseconds>(deadline - steady_clock::now());
    if (left.count() <= 0) return make_error("the peer did not answer in time");
    pollfd p{from_child_, POLLIN, 0};
    int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0) {
      if (errno == EINTR) continue;
      return os_error("waiting for the peer", errno);
    }
    // A timed-out poll loops back, and the recomputed left, now zero or less, ends the call.
    if (ready == 0) continue;
    char buf[65536];
    ssize_t n = ::read(from_child_, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_error("reading from the peer", errno);
    }
    // A read of 0 bytes means the child closed its output.
    if (n == 0) return make_error("the peer exited without answering");
    pending_.append(buf, static_cast<size_t>(n));
  }
}

Result<std::string> PeerProcess::exchange(const std::string& line, std::chrono::milliseconds timeout) {
  if (to_child_ < 0) return make_error("the peer is closed");
  QTRY(write_all(line + "\n"));
  return read_line(timeout);
}

}  // namespace quendrel::interop
