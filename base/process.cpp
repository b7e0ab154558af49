#include "base/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string_view>
#include <thread>
#include <utility>

#include "base/errno_error.h"
#include "base/fd.h"
#include "base/pipe.h"
#include "base/process_platform.h"

extern char** environ;

namespace kelto {
namespace {

// How long a finished process's wait gives the stderr collector to drain the pipe; a grandchild
// that inherited the pipe could otherwise hold the wait for ever.
constexpr auto kStderrDrain = std::chrono::seconds(2);

using Fd = UniqueFd;

// Directories are refused explicitly because X_OK on a directory means search permission and would
// succeed. stat() follows symbolic links, so a link to a program passes.
bool isExecutableFile(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) return false;
  return ::access(path.c_str(), X_OK) == 0;
}

// Children start with default signal dispositions and an empty signal mask, whatever this
// process ignores or blocks (an ignored SIGPIPE, signals blocked on the starting thread).
class SpawnAttributes {
 public:
  SpawnAttributes() {
    ok_ = ::posix_spawnattr_init(&a_) == 0;
    if (!ok_) return;
    sigset_t all;
    sigset_t none;
    sigfillset(&all);
    sigemptyset(&none);
    // The signal set and mask take effect only with their flags set. setflags replaces the whole
    // flag word, so code that adds a flag later has to read the current ones first.
    ok_ = ::posix_spawnattr_setsigdefault(&a_, &all) == 0 &&
          ::posix_spawnattr_setsigmask(&a_, &none) == 0 &&
          ::posix_spawnattr_setflags(&a_, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK) == 0;
  }
  ~SpawnAttributes() { ::posix_spawnattr_destroy(&a_); }
  SpawnAttributes(const SpawnAttributes&) = delete;
  SpawnAttributes& operator=(const SpawnAttributes&) = delete;
  posix_spawnattr_t* get() { return &a_; }
  bool ok() const { return ok_; }

 private:
  posix_spawnattr_t a_{};
  bool ok_ = false;
};

// Owns the list of descriptor operations that the child carries out before the program starts. Not
// copyable, so the list is destroyed once.
class SpawnActions {
 public:
  SpawnActions() { ok_ = ::posix_spawn_file_actions_init(&a_) == 0; }
  ~SpawnActions() {
    if (ok_) ::posix_spawn_file_actions_destroy(&a_);
  }
  SpawnActions(const SpawnActions&) = delete;
  SpawnActions& operator=(const SpawnActions&) = delete;
  posix_spawn_file_actions_t* get() { return &a_; }
  bool ok() const { return ok_; }

 private:
  posix_spawn_file_actions_t a_{};
  bool ok_ = false;
};

// The child's standard streams, as posix_spawn file actions: a stream from /dev/null, or one
// end of a new pipe whose other end stays in this process. A stream left alone is this
// process's own.
class ChildStreams {
 public:
  explicit ChildStreams(SpawnActions& actions) : actions_(actions) {}

  Status useNull(int target, int flags) {
    if (::posix_spawn_file_actions_addopen(actions_.get(), target, "/dev/null", flags, 0) != 0) {
      return makeError("posix_spawn_file_actions_addopen failed");
    }
    return {};
  }

  // The child reads its end of the pipe when `childReads`; ours goes to `parentEnd`.
  Status usePipe(int target, bool childReads, Fd& parentEnd) {
    auto p = makePipe();
    if (!p.ok()) return p.error();
    Fd& child = childReads ? p->read : p->write;
    if (::posix_spawn_file_actions_adddup2(actions_.get(), child.get(), target) != 0) {
      return makeError("posix_spawn_file_actions_adddup2 failed");
    }
    parentEnd = std::move(childReads ? p->write : p->read);
    childEnds_.push_back(std::move(child));
    return {};
  }

  // Closes the child's ends in this process, once the child has its own copies.
  void closeChildEnds() { childEnds_.clear(); }

 private:
  SpawnActions& actions_;
  std::vector<Fd> childEnds_;
};

// The argument vector and environment for posix_spawn, pointing into the options' strings.
struct SpawnVectors {
  std::vector<char*> argv;
  std::vector<char*> envp;  // empty: this process's environment

  explicit SpawnVectors(ProcessOptions& options) {
    argv.push_back(options.program.data());
    for (auto& a : options.args)
      argv.push_back(a.data());
    argv.push_back(nullptr);
    if (options.env) {
      for (auto& e : *options.env)
        envp.push_back(e.data());
      envp.push_back(nullptr);
    }
  }
  char* const* env() const { return envp.empty() ? environ : envp.data(); }
};

// The program as a path: as given when it has a slash, else found on the search path.
Result<std::string> programPath(const std::string& program) {
  if (program.find('/') != std::string::npos) return program;
  return lookPath(program);
}

}  // namespace

struct Process::State {
  pid_t pid = -1;
  Fd in;
  Fd out;
  Fd err;

  // Kill versus reap: a pid is signalled only while it still names our child.
  std::mutex killMu;
  // Guarded by killMu and set in the same locked section as waitpid(), since the system may reuse
  // the pid as soon as the child is reaped.
  bool reaped = false;
  std::optional<OnCancel> cancelHook;

  // Wait once.
  std::mutex waitMu;
  // Guarded by waitMu. A failed wait is stored as well, so it is not tried again.
  std::optional<Result<ExitStatus>> outcome;

  // The stderr collector: it stops at the end of the pipe or when `wake` becomes readable.
  std::thread collector;
  // Set only with Stderr::Collect. The destructor writes to this pipe to stop a collector whose
  // stderr pipe is still held open elsewhere.
  Fd wakeRead;
  Fd wakeWrite;
  std::mutex drainMu;
  std::condition_variable drained;
  bool collectorDone = false;

  std::chrono::milliseconds exitGrace{0};

  // Waits up to `limit` for the child to end, without reaping it.
  void awaitExit(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      // Zeroed each round: with WNOHANG, waitid() also succeeds when the child is still running,
      // and si_pid is then 0 instead of the pid.
      siginfo_t info{};
      if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT | WNOHANG) != 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (info.si_pid == pid) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

  // The pid check matters as much as the lock: kill() with -1 addresses every process this one may
  // signal.
  void killNow() {
    std::lock_guard lock(killMu);
    if (!reaped && pid > 0) ::kill(pid, SIGKILL);
  }

  void collect(int fd, const std::function<void(std::span<const std::uint8_t>)>& sink) {
    std::array<std::uint8_t, 16384> buf{};
    std::array<pollfd, 2> fds{pollfd{fd, POLLIN, 0}, pollfd{wakeRead.get(), POLLIN, 0}};
    for (;;) {
      const int r = ::poll(fds.data(), fds.size(), -1);
      if (r < 0) {
        if (errno == EINTR) continue;
        break;
      }
      // The wake-up is looked at before the data, so a stop request ends the loop even if the
      // child's output keeps coming.
      if (fds[1].revents != 0) break;
      if (fds[0].revents == 0) continue;
      const ssize_t n = ::read(fd, buf.data(), buf.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      if (sink) sink({buf.data(), static_cast<std::size_t>(n)});
    }
    // The flag changes under the mutex so that waitBody() cannot miss the notification between
    // testing it and going to sleep.
    std::lock_guard lock(drainMu);
    collectorDone = true;
    drained.notify_all();
  }

  // Runs with waitMu held, and ends the wait in two steps. The blocking waitid() leaves the child
  // unreaped and runs without killMu, so killNow() can still get in while the child lives. Once
  // the child has ended, waitpid() returns promptly and holds killMu only briefly.
  Result<ExitStatus> waitBody() {
    siginfo_t info{};
    for (;;) {
      if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) == 0) break;
      if (errno != EINTR) return errnoError("wait", errno);
    }
    int status = 0;
    {
      std::lock_guard lock(killMu);
      while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return errnoError("wait", errno);
      }
      reaped = true;
    }
    if (collector.joinable()) {
      std::unique_lock lock(drainMu);
      // The result is ignored: on a timeout the exit status is returned anyway, and the collector
      // may go on calling the sink until the State is destroyed.
      drained.wait_for(lock, kStderrDrain, [&] { return collectorDone; });
    }
    ExitStatus st;
    // An exit with status 3 gives code 3 and signal 0; a child ended by SIGKILL gives code -1 and
    // signal 9.
    if (WIFEXITED(status)) {
      st.code = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
      st.code = -1;
      st.signal = WTERMSIG(status);
    }
    return st;
  }

  // The parent's ends of the streams `options` asks to be pipes; the others from /dev/null or
  // inherited.
  Status connectStreams(const ProcessOptions& options, ChildStreams& streams) {
    if (auto s = connectStdin(options.in, streams); !s.ok()) return s;
    if (auto s = connectStdout(options.out, streams); !s.ok()) return s;
    return connectStderr(options.err, streams);
  }

  Status connectStdin(ProcessOptions::Stdin mode, ChildStreams& streams) {
    if (mode == ProcessOptions::Stdin::Null) return streams.useNull(0, O_RDONLY);
    return streams.usePipe(0, true, in);
  }

  Status connectStdout(ProcessOptions::Stdout mode, ChildStreams& streams) {
    switch (mode) {
      case ProcessOptions::Stdout::Null:
        return streams.useNull(1, O_WRONLY);
      case ProcessOptions::Stdout::Pipe:
        return streams.usePipe(1, false, out);
      case ProcessOptions::Stdout::Inherit:
        break;
    }
    return {};
  }

  Status connectStderr(ProcessOptions::Stderr mode, ChildStreams& streams) {
    switch (mode) {
      case ProcessOptions::Stderr::Null:
        return streams.useNull(2, O_WRONLY);
      case ProcessOptions::Stderr::Pipe:
      case ProcessOptions::Stderr::Collect:
        return streams.usePipe(2, false, err);
      case ProcessOptions::Stderr::Inherit:
        break;
    }
    return {};
  }

  // Hands the child's standard error to `sink` on the collector thread, which owns the pipe's
  // end from then on.
  Status startCollector(std::function<void(std::span<const std::uint8_t>)> sink) {
    auto wake = makePipe();
    if (!wake.ok()) return wake.error();
    wakeRead = std::move(wake->read);
    wakeWrite = std::move(wake->write);
    collector = std::thread(
        [this, fd = std::move(err), sink = std::move(sink)]() mutable { collect(fd.get(), sink); });
    return {};
  }

  ~State() {
    cancelHook.reset();  // waits for a running cancellation callback
    if (pid > 0) {
      bool waited = false;
      {
        std::lock_guard lock(waitMu);
        waited = outcome.has_value();
      }
      if (!waited) {
        // Closing our ends tells a well-behaved child (one that serves its standard input) to
        // finish; it gets `exitGrace` to do so before it is killed.
        in.reset();
        out.reset();
        // awaitExit() does not reap, so the pid still names this child when killNow() runs, even
        // if the child has ended by then.
        if (exitGrace > std::chrono::milliseconds(0)) awaitExit(exitGrace);
        killNow();
        std::lock_guard lock(waitMu);
        if (!outcome) outcome.emplace(waitBody());
      }
    }
    if (collector.joinable()) {
      // Without this byte, join() would block for as long as a grandchild holds the stderr pipe.
      // The join has to come before the members are destroyed, because the thread uses them.
      if (wakeWrite.get() >= 0) {
        const char c = 1;
        [[maybe_unused]] const ssize_t n = ::write(wakeWrite.get(), &c, 1);
      }
      collector.join();
    }
  }
};

Process::Process() = default;
Process::Process(Process&&) noexcept = default;
Process& Process::operator=(Process&&) noexcept = default;
Process::~Process() = default;

// A default-constructed or moved-from Process has no state; the accessors then return -1 and the
// closing calls do nothing.
pid_t Process::pid() const {
  return state_ ? state_->pid : -1;
}
int Process::stdinFd() const {
  return state_ ? state_->in.get() : -1;
}
int Process::stdoutFd() const {
  return state_ ? state_->out.get() : -1;
}
int Process::stderrFd() const {
  return state_ ? state_->err.get() : -1;
}
void Process::closeStdin() {
  if (state_) state_->in.reset();
}
void Process::closeStdout() {
  if (state_) state_->out.reset();
}

void Process::kill() {
  if (state_) state_->killNow();
}

Result<ExitStatus> Process::wait() {
  // With no child to wait for, the result is a default ExitStatus, the same as a normal exit with
  // code 0.
  if (!state_ || state_->pid <= 0) return ExitStatus{};
  // Held during the whole blocking wait, which is what makes later callers queue for the stored
  // outcome. kill() does not take it and so still works meanwhile.
  std::lock_guard lock(state_->waitMu);
  if (!state_->outcome) state_->outcome.emplace(state_->waitBody());
  return *state_->outcome;
}

Result<Process> Process::start(const Context& ctx, ProcessOptions options) {
  auto path = programPath(options.program);
  if (!path.ok()) return path.error();
  auto state = std::make_unique<State>();
  SpawnActions actions;
  SpawnAttributes attributes;
  if (!actions.ok() || !attributes.ok()) return makeError("posix_spawn set-up failed");
  ChildStreams streams(actions);
  if (auto s = state->connectStreams(options, streams); !s.ok()) return s.error();
  // The child gets its three standard streams and nothing else of this process, whether or not
  // a descriptor was opened close-on-exec (a library's socket, one opened on another thread).
  if (auto s = process_platform::closeOtherDescriptors(actions.get(), attributes.get()); !s.ok()) {
    return s.error();
  }

  const SpawnVectors vectors(options);
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, path->c_str(), actions.get(), attributes.get(),
                               vectors.argv.data(), vectors.env());
  if (rc != 0) return errnoError("fork/exec " + *path, rc);
  state->pid = pid;
  state->exitGrace = options.exitGrace;
  streams.closeChildEnds();

  if (options.err == ProcessOptions::Stderr::Collect) {
    if (auto s = state->startCollector(std::move(options.onStderr)); !s.ok()) {
      state->killNow();
      return s.error();
    }
  }
  State* s = state.get();
  state->cancelHook.emplace(ctx, [s] { s->killNow(); });

  Process p;
  p.state_ = std::move(state);
  return p;
}

// Tries the entries of PATH from left to right and returns the first match. A name with a slash
// skips the search and is returned unchanged if it is executable.
Result<std::string> lookPath(const std::string& name) {
  const Error notFound = makeError(name + ": executable file not found in $PATH");
  if (name.empty()) return notFound;
  if (name.find('/') != std::string::npos) {
    if (isExecutableFile(name)) return name;
    return notFound;
  }
  const char* pathEnv = std::getenv("PATH");
  const std::string dirs = pathEnv != nullptr ? pathEnv : "";
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = dirs.find(':', start);
    const std::string_view dir =
        std::string_view(dirs).substr(start, end == std::string::npos ? end : end - start);
    std::string candidate;
    // The 2 covers the slash and the "." that replaces an empty entry, which stands for the
    // current directory. With ":/bin" and "ls", the candidates are "./ls" and then "/bin/ls".
    candidate.reserve(dir.size() + name.size() + 2);
    candidate.append(dir.empty() ? std::string_view(".") : dir).append("/").append(name);
    if (isExecutableFile(candidate)) return candidate;
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return notFound;
}

}  // namespace kelto
