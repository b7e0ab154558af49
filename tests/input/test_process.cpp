/*
 * Runs a program with its standard streams on pipes and lets a test talk to it under time limits.
 * start prepares pipes, environment and arguments, then returns an object that owns the parent's
 * pipe ends and the process id. The line readers keep bytes that arrive after a line feed in a
 * buffer per stream, which the next read uses first. wait stores the exit status once the process
 * is reaped, and kill and the destructor check it before touching the process id again.
 */
#include "test_process.h"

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

namespace kelto::input::testing {
namespace {

using Clock = std::chrono::steady_clock;

// Setting -1 makes a second call harmless, so closeInput can run before the destructor closes the
// same member.
void closeFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Waits until `fd` is readable; false on time-out.
bool readable(int fd, Clock::time_point deadline) {
  for (;;) {
    // Recomputed on each pass, so an interrupted poll resumes with the time left. The cast
    // truncates: 0.9 ms left counts as 0 and ends the wait.
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    const int r = ::poll(&p, 1, static_cast<int>(left));
    if (r > 0) return true;
    if (r < 0 && errno != EINTR) return false;
  }
}

}  // namespace

std::optional<ChildProcess> ChildProcess::start(const Options& options) {
  int in[2];
  int out[2];
  int err[2];
  int extra[2] = {-1, -1};
  if (::pipe2(in, O_CLOEXEC) != 0) return std::nullopt;
  if (::pipe2(out, O_CLOEXEC) != 0) return std::nullopt;
  if (::pipe2(err, O_CLOEXEC) != 0) return std::nullopt;
  if (options.extraPipe && ::pipe2(extra, O_CLOEXEC) != 0) return std::nullopt;

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  // Actions run in the order added. in[0] may itself be descriptor 3, and it must have been copied
  // to 0 before 3 is overwritten here.
  if (options.extraPipe) posix_spawn_file_actions_adddup2(&actions, extra[1], 3);

  std::vector<std::string> envText;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry(*e);
    const std::string name = entry.substr(0, entry.find('='));
    // An inherited entry gives way to one in env, so the name is not listed twice: with A set to
    // 2, the parent's "A=1" is dropped and "A=2" is appended below.
    bool drop = options.env.contains(name);
    for (const std::string& u : options.unset)
      drop = drop || u == name;
    if (!drop) envText.push_back(entry);
  }
  for (const auto& [name, value] : options.env)
    envText.push_back(name + "=" + value);
  std::vector<char*> envp;
  // The pointers refer to the strings inside envText, so it must not grow or go away before the
  // spawn.
  for (std::string& e : envText)
    envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> argText = options.argv;
  std::vector<char*> argv;
  for (std::string& a : argText)
    argv.push_back(a.data());
  argv.push_back(nullptr);

  ChildProcess child;
  const int rc = ::posix_spawnp(&child.pid_, argv[0], &actions, nullptr, argv.data(), envp.data());
  // The parent then closes the child's pipe ends. If it kept a write end of out or err, reading
  // there would not reach end of file after the child exits.
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  if (options.extraPipe) ::close(extra[1]);
  // Stored before rc is checked, so that on failure the destructor of child closes them.
  child.in_ = in[1];
  child.out_ = out[0];
  child.err_ = err[0];
  child.extra_ = extra[0];
  if (rc != 0) {
    child.pid_ = -1;
    return std::nullopt;
  }
  return child;
}

ChildProcess::ChildProcess(ChildProcess&& o) noexcept
    : pid_(o.pid_),
      in_(o.in_),
      out_(o.out_),
      err_(o.err_),
      extra_(o.extra_),
      outBuffer_(std::move(o.outBuffer_)),
      extraBuffer_(std::move(o.extraBuffer_)),
      status_(o.status_) {
  // The source gives up process and descriptors; otherwise its destructor would close the pipes
  // and wait for the child now owned here.
  o.pid_ = -1;
  o.in_ = o.out_ = o.err_ = o.extra_ = -1;
}

ChildProcess::~ChildProcess() {
  // Closed first, so a child that reads until end of file can finish by itself within the two
  // seconds before SIGKILL.
  closeFd(in_);
  if (pid_ > 0 && !status_) {
    if (!wait(std::chrono::milliseconds(2000))) {
      kill(SIGKILL);
      wait(std::chrono::milliseconds(5000));
    }
  }
  closeFd(out_);
  closeFd(err_);
  closeFd(extra_);
}

bool ChildProcess::write(std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(in_, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    // A pipe may accept only part of the data; the rest goes out on the next pass.
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

std::optional<std::string> ChildProcess::readLineFrom(int fd, std::string& buffer,
                                                      std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    // The buffer is searched before descriptor and deadline, so a line already received is
    // returned even with no time left. After reading "a\nb\n", the first call returns "a" and
    // leaves "b\n" for the next.
    if (const auto nl = buffer.find('\n'); nl != std::string::npos) {
      std::string line = buffer.substr(0, nl);
      buffer.erase(0, nl + 1);
      return line;
    }
    if (fd < 0 || !readable(fd, deadline)) return std::nullopt;
    char chunk[65536];
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    // On end of file an unfinished last line stays in the buffer; for standard output, readRest
    // returns it.
    if (n <= 0) return std::nullopt;
    buffer.append(chunk, static_cast<std::size_t>(n));
  }
}

std::string ChildProcess::readAllFrom(int fd, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  std::string all;
  while (fd >= 0 && readable(fd, deadline)) {
    char chunk[65536];
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n <= 0) break;
    all.append(chunk, static_cast<std::size_t>(n));
  }
  return all;
}

std::optional<std::string> ChildProcess::readLine(std::chrono::milliseconds timeout) {
  return readLineFrom(out_, outBuffer_, timeout);
}

std::optional<std::string> ChildProcess::readExtraLine(std::chrono::milliseconds timeout) {
  return readLineFrom(extra_, extraBuffer_, timeout);
}

std::string ChildProcess::readRest(std::chrono::milliseconds timeout) {
  // Buffered bytes were read earlier than what is still in the pipe, so they come first.
  std::string rest = std::move(outBuffer_);
  outBuffer_.clear();
  return rest + readAllFrom(out_, timeout);
}

std::string ChildProcess::readErrors(std::chrono::milliseconds timeout) {
  return readAllFrom(err_, timeout);
}

void ChildProcess::closeInput() {
  closeFd(in_);
}

std::optional<int> ChildProcess::wait(std::chrono::milliseconds timeout) {
  // A reaped process cannot be waited for twice, so later calls answer from the stored status.
  if (status_ || pid_ <= 0) return status_;
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    int status = 0;
    const pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      // Exit code 3 gives 3; death by SIGKILL, signal 9, gives 137.
      status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      return status_;
    }
    if (r < 0 && errno != EINTR) return std::nullopt;
    // Checked after waitpid, so a zero time-out still polls once.
    if (Clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

void ChildProcess::kill(int signal) {
  // Once the child is reaped, the system may give its id to another process.
  if (pid_ > 0 && !status_) ::kill(pid_, signal);
}

}  // namespace kelto::input::testing
