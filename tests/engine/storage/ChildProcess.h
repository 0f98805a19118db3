// A child process of the kill tests: started with its arguments and a pipe
// on descriptor 3 through which it reports each finished unit of work as a
// 4-byte little-endian number, killed with SIGKILL at a moment the test
// chooses.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

extern char** environ;

namespace quill::test {

class TChildProcess {
 public:
  // The descriptor on which the child reports.
  static constexpr int kReportFd = 3;

  // Starts aProgram with aArguments (argv[1] on).
  TChildProcess(const std::string& aProgram, std::vector<std::string> aArguments)
  {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0)
      throw std::runtime_error("pipe2 failed");
    fRead = fds[0];
    std::vector<char*> argv{const_cast<char*>(aProgram.c_str())};
    for (std::string& argument : aArguments)
      argv.push_back(argument.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], kReportFd);
    int error = posix_spawn(&fPid, aProgram.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    if (error != 0) {
      ::close(fRead);
      throw std::runtime_error("the child could not be started: " + std::to_string(error));
    }
  }
  ~TChildProcess()
  {
    if (fPid > 0) {
      ::kill(fPid, SIGKILL);
      ::waitpid(fPid, nullptr, 0);
    }
    ::close(fRead);
  }
  TChildProcess(const TChildProcess&) = delete;
  TChildProcess& operator=(const TChildProcess&) = delete;

  // Reads reports until aCount more have come or the pipe is closed;
  // false after aSeconds without them.
  bool WaitForReports(int aCount, int aSeconds = 20)
  {
    int wanted = fReports + aCount;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(aSeconds);
    while (fReports < wanted && !fClosed) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0)
        return false;
      pollfd poll{fRead, POLLIN, 0};
      if (::poll(&poll, 1, int(left.count())) > 0)
        ReadSome();
    }
    return true;
  }

  // Kills the child and reads what it reported before; answers the wait
  // status.
  int Kill()
  {
    ::kill(fPid, SIGKILL);
    int status = 0;
    ::waitpid(fPid, &status, 0);
    fPid = -1;
    while (!fClosed)
      ReadSome();
    return status;
  }

  // The last number reported; 0 when none.
  uint32_t LastReported() const noexcept { return fLast; }
  int Reports() const noexcept { return fReports; }

 private:
  void ReadSome()
  {
    uint8_t buffer[256];
    ssize_t count = ::read(fRead, buffer, sizeof buffer);
    if (count <= 0) {
      if (count == 0 || errno != EINTR)
        fClosed = true;
      return;
    }
    fPending.insert(fPending.end(), buffer, buffer + count);
    while (fPending.size() >= 4) {
      fLast = uint32_t(fPending[0]) | uint32_t(fPending[1]) << 8 | uint32_t(fPending[2]) << 16 |
              uint32_t(fPending[3]) << 24;
      fPending.erase(fPending.begin(), fPending.begin() + 4);
      ++fReports;
    }
  }

  pid_t fPid = -1;
  int fRead = -1;
  bool fClosed = false;
  std::vector<uint8_t> fPending;
  uint32_t fLast = 0;
  int fReports = 0;
};

}  // namespace quill::test
