// Child processes: start a program with an argument vector, connect its standard streams, kill
// it when a context is cancelled, and wait once for how it ended.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/result.h"

namespace kelto {

struct ProcessOptions {
  enum class Stdin { Null, Pipe };
  enum class Stdout { Null, Pipe, Inherit };
  enum class Stderr { Null, Pipe, Collect, Inherit };

  // The program: a path, or a bare name (no slash) looked up on the search path.
  std::string program{};
  // Arguments after the program name (argv[0] is the program as given).
  std::vector<std::string> args{};
  // "NAME=value" entries replacing the environment; none inherits this process's environment.
  std::optional<std::vector<std::string>> env{};

  Stdin in = Stdin::Null;
  Stdout out = Stdout::Pipe;
  Stderr err = Stderr::Null;
  // With Stderr::Collect, every chunk the child writes to standard error is handed to this
  // function on a collector thread owned by the process, until the pipe ends. It must not
  // block for long: the child stalls on a full pipe meanwhile.
  std::function<void(std::span<const std::uint8_t>)> onStderr{};
  // How long destroying an unwaited process lets it end by itself once its standard input has
  // ended (a helper that releases what it holds at the end of its input); 0: killed at once.
  std::chrono::milliseconds exitGrace{0};
};

// How a process ended: `code` is the exit status of a normal exit, or -1 when a signal ended
// it (`signal` then names it).
struct ExitStatus {
  int code = 0;
  int signal = 0;
  bool signaled() const { return signal != 0; }
  bool operator==(const ExitStatus&) const = default;
};

// A started child process. Move-only; the owner waits for it. Destroying a process that has not
// been waited for closes the parent's pipe ends, gives the child `exitGrace` to end by itself,
// then kills it (SIGKILL) and reaps it, so no child outlives its handle unnoticed.
class Process {
 public:
  // Starts the program. When `ctx` is cancelled (also if it already is) the child is killed
  // with SIGKILL. Errors: "<program>: executable file not found in $PATH" for a bare name not
  // found, or the system's error text for a failed pipe or start.
  static Result<Process> start(const Context& ctx, ProcessOptions options);

  Process();
  Process(Process&&) noexcept;
  Process& operator=(Process&&) noexcept;
  ~Process();

  pid_t pid() const;

  // The parent's ends of the pipes, or -1 when that stream is not a pipe (or was closed). The
  // process keeps owning them.
  int stdinFd() const;
  int stdoutFd() const;
  int stderrFd() const;
  // Closes the parent's end of a pipe (the child then sees end of input, or a broken pipe).
  void closeStdin();
  void closeStdout();

  // Sends SIGKILL unless the process has already been waited for. Safe from any thread.
  void kill();

  // Waits for the process to end, once: every call returns the same outcome, later callers
  // blocking until the first wait has finished. With a stderr collector, the wait also lets it
  // drain what the child wrote (bounded, in case a grandchild keeps the pipe open).
  Result<ExitStatus> wait();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// The full path of an executable found for `name` on the search path (PATH; a name containing a
// slash is checked as it is). Error "<name>: executable file not found in $PATH".
Result<std::string> lookPath(const std::string& name);

// The absolute path of the running executable.
Result<std::string> executablePath();

}  // namespace kelto
