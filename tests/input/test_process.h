// A child process for tests: standard input and output as pipes, killed and reaped when the
// object goes away.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace kelto::input::testing {

class ChildProcess {
 public:
  struct Options {
    std::vector<std::string> argv;
    // Variables to set ("" value keeps the name set but empty) or, in `unset`, to remove.
    std::map<std::string, std::string> env;
    std::vector<std::string> unset;
    // Also hands a pipe to the child as file descriptor 3 (read it with readExtraLine).
    bool extraPipe = false;
  };

  static std::optional<ChildProcess> start(const Options& options);

  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&&) = delete;
  ChildProcess(const ChildProcess&) = delete;
  ~ChildProcess();

  bool write(std::string_view data);
  // One line from standard output (without its line feed), or nothing on end or time-out.
  std::optional<std::string> readLine(std::chrono::milliseconds timeout);
  std::optional<std::string> readExtraLine(std::chrono::milliseconds timeout);
  // Everything left on standard output / standard error until they end (bounded by `timeout`).
  std::string readRest(std::chrono::milliseconds timeout);
  std::string readErrors(std::chrono::milliseconds timeout);
  void closeInput();
  // The exit status (or 128 + signal), or nothing when it has not ended within `timeout`.
  std::optional<int> wait(std::chrono::milliseconds timeout);
  void kill(int signal);
  pid_t pid() const { return pid_; }

 private:
  ChildProcess() = default;
  static std::optional<std::string> readLineFrom(int fd, std::string& buffer,
                                                 std::chrono::milliseconds timeout);
  static std::string readAllFrom(int fd, std::chrono::milliseconds timeout);

  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  int err_ = -1;
  int extra_ = -1;
  std::string outBuffer_;
  std::string extraBuffer_;
  std::optional<int> status_;
};

}  // namespace kelto::input::testing
