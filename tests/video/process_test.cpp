#include "base/process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "base/fd.h"

namespace kelto {
namespace {

// Returns at end of file, which comes only when the last writer has closed the pipe. A read error
// also ends the loop and yields what was read so far, while a read interrupted by a signal is
// repeated.
std::string readAllFd(int fd) {
  std::string out;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return out;
    out.append(buf, static_cast<std::size_t>(n));
  }
}

// Uses EXPECT because a fatal ASSERT can't be used in a function that returns a value. After a
// failed start the caller gets an empty Process.
Process mustStart(const Context& ctx, ProcessOptions o) {
  auto p = Process::start(ctx, std::move(o));
  EXPECT_TRUE(p.ok()) << (p.ok() ? "" : p.error().message);
  return p.ok() ? std::move(*p) : Process();
}

TEST(Process, ExitStatuses) {
  struct Case {
    const char* script;
    ExitStatus want;
  };
  // The pair is exit code, then signal. A normal exit leaves the signal 0, as in {3, 0}, and death
  // by signal sets the code to -1. In the scripts $$ is the shell's own process id, so the shell
  // kills itself.
  const Case cases[] = {
      {"exit 0", {0, 0}},
      {"exit 3", {3, 0}},
      {"kill -9 $$", {-1, SIGKILL}},
      {"kill -15 $$", {-1, SIGTERM}},
  };
  for (const Case& c : cases) {
    Process p = mustStart(Context::root(), {.program = "sh", .args = {"-c", c.script}});
    auto st = p.wait();
    ASSERT_TRUE(st.ok()) << c.script;
    EXPECT_EQ(*st, c.want) << c.script;
  }
}

TEST(Process, ChildrenStartWithDefaultSignals) {
  // Ignored SIGPIPE and a blocked SIGTERM in this process must not reach the child.
  struct sigaction ignore {};
  struct sigaction old {};
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGPIPE, &ignore, &old);
  sigset_t term;
  sigset_t oldMask;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  ::pthread_sigmask(SIG_BLOCK, &term, &oldMask);
  // Both children must start while the signal changes are in force, since ignored signals and the
  // blocked mask survive exec. The parent's own state is put back before any check can fail.
  Process pipe = mustStart(Context::root(), {.program = "sh", .args = {"-c", "kill -PIPE $$"}});
  Process termed = mustStart(Context::root(), {.program = "sh", .args = {"-c", "kill -TERM $$"}});
  ::pthread_sigmask(SIG_SETMASK, &oldMask, nullptr);
  ::sigaction(SIGPIPE, &old, nullptr);
  // With an inherited ignore or block, the shell would outlive its own kill command and exit with
  // code 0.
  EXPECT_EQ(*pipe.wait(), (ExitStatus{-1, SIGPIPE}));
  EXPECT_EQ(*termed.wait(), (ExitStatus{-1, SIGTERM}));
}

TEST(Process, StdoutPipeAndNullStdin) {
  // cat on the null device ends at once; its output pipe then ends too.
  Process cat = mustStart(Context::root(), {.program = "cat"});
  EXPECT_EQ(readAllFd(cat.stdoutFd()), "");
  EXPECT_EQ(cat.wait()->code, 0);

  Process echo = mustStart(Context::root(), {.program = "/bin/echo", .args = {"a b", "c"}});
  EXPECT_EQ(readAllFd(echo.stdoutFd()), "a b c\n");
  EXPECT_EQ(echo.wait()->code, 0);
}

TEST(Process, EachStreamIsThePipeOrTheNullDeviceAskedFor) {
  // The child reads a line and writes what it read on both outputs; a write to a closed
  // descriptor fails the script (set -e), one to the null device does not.
  const std::string script = "set -e; read l || l=none; echo \"out $l\"; echo \"err $l\" >&2";
  using In = ProcessOptions::Stdin;
  using Out = ProcessOptions::Stdout;
  using Err = ProcessOptions::Stderr;
  struct Case {
    In in;
    Out out;
    Err err;
    const char* wantOut;  // nullptr: no pipe
    const char* wantErr;
  };
  const Case cases[] = {
      {In::Pipe, Out::Pipe, Err::Pipe, "out x\n", "err x\n"},
      {In::Null, Out::Pipe, Err::Pipe, "out none\n", "err none\n"},
      {In::Pipe, Out::Null, Err::Pipe, nullptr, "err x\n"},
      {In::Null, Out::Pipe, Err::Null, "out none\n", nullptr},
      {In::Null, Out::Null, Err::Null, nullptr, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.wantOut ? c.wantOut : "no stdout pipe, ") +
                 (c.wantErr ? c.wantErr : "no stderr pipe"));
    Process p = mustStart(
        Context::root(),
        {.program = "/bin/sh", .args = {"-c", script}, .in = c.in, .out = c.out, .err = c.err});
    EXPECT_EQ(p.stdinFd() >= 0, c.in == In::Pipe);
    if (c.in == In::Pipe) {
      ASSERT_EQ(::write(p.stdinFd(), "x\n", 2), 2);
      p.closeStdin();
    }
    ASSERT_EQ(p.stdoutFd() >= 0, c.wantOut != nullptr);
    ASSERT_EQ(p.stderrFd() >= 0, c.wantErr != nullptr);
    if (c.wantOut) {
      EXPECT_EQ(readAllFd(p.stdoutFd()), c.wantOut);
    }
    if (c.wantErr) {
      EXPECT_EQ(readAllFd(p.stderrFd()), c.wantErr);
    }
    EXPECT_EQ(p.wait()->code, 0);
  }
}

TEST(Process, LineExchangeOverStdinAndStdout) {
  Process p =
      mustStart(Context::root(), {.program = "sh",
                                  .args = {"-c", "while read l; do echo \"got $l\"; done; exit 7"},
                                  .in = ProcessOptions::Stdin::Pipe});
  for (const std::string line : {"one", "two"}) {
    const std::string req = line + "\n";
    ASSERT_EQ(::write(p.stdinFd(), req.data(), req.size()), static_cast<ssize_t>(req.size()));
    std::string reply;
    char c = 0;
    // Reading one byte at a time stops right after the newline, so nothing beyond this reply is
    // consumed. The loop also ends if the child closes its output.
    while (::read(p.stdoutFd(), &c, 1) == 1 && c != '\n')
      reply.push_back(c);
    EXPECT_EQ(reply, "got " + line);
  }
  // The shell's read fails at end of input, which ends its loop and leads to exit 7. Without this
  // close the child would keep waiting for another line.
  p.closeStdin();
  EXPECT_EQ(p.wait()->code, 7);
}

TEST(Process, EnvironmentReplaced) {
  Process p = mustStart(Context::root(), {.program = "/bin/sh",
                                          .args = {"-c", "echo \"$KELTO_X:$HOME\""},
                                          .env = std::vector<std::string>{"KELTO_X=1"}});
  // KELTO_X comes from the list given, and HOME expands to nothing because the list replaces the
  // parent's environment instead of adding to it.
  EXPECT_EQ(readAllFd(p.stdoutFd()), "1:\n");
  EXPECT_EQ(p.wait()->code, 0);
}

TEST(Process, OnlyTheStandardStreamsReachTheChild) {
  // Descriptors this process opened without close-on-exec, as a library might: a file, the same
  // file at a high number, both ends of a pipe and of a socket pair.
  std::vector<UniqueFd> leaked;
  leaked.emplace_back(::open("/dev/null", O_RDONLY));
  // A number far above the others catches a cleanup that stops after the low descriptors.
  leaked.emplace_back(::dup2(leaked.back().get(), 200));
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  leaked.emplace_back(p[0]);
  leaked.emplace_back(p[1]);
  int s[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, s), 0);
  leaked.emplace_back(s[0]);
  leaked.emplace_back(s[1]);
  std::string probe = "0 1 2";
  for (const auto& fd : leaked) {
    ASSERT_TRUE(fd.valid());
    // Confirms that the descriptor would survive exec if nobody closed it. Otherwise the test
    // would pass without proving anything.
    ASSERT_EQ(::fcntl(fd.get(), F_GETFD) & FD_CLOEXEC, 0);
    probe += " " + std::to_string(fd.get());
  }
  // The child lists which of these descriptors it has.
  const std::string script =
      "for fd in " + probe + "; do [ -e /dev/fd/$fd ] && echo $fd; done; exit 0";

  struct Case {
    const char* what;
    ProcessOptions::Stdin in;
    ProcessOptions::Stderr err;
  };
  const Case cases[] = {
      {"null input, inherited error", ProcessOptions::Stdin::Null, ProcessOptions::Stderr::Inherit},
      {"piped input, collected error", ProcessOptions::Stdin::Pipe,
       ProcessOptions::Stderr::Collect},
  };
  for (const Case& c : cases) {
    Process child = mustStart(Context::root(), {.program = "/bin/sh",
                                                .args = {"-c", script},
                                                .in = c.in,
                                                .out = ProcessOptions::Stdout::Pipe,
                                                .err = c.err});
    // A descriptor that leaked would add its number as a further line.
    EXPECT_EQ(readAllFd(child.stdoutFd()), "0\n1\n2\n") << c.what;
    // The script needs its final exit 0, because the failed check for the last, absent descriptor
    // would otherwise become its exit status.
    EXPECT_EQ(child.wait()->code, 0) << c.what;
  }
}

TEST(Process, CancellationKills) {
  const auto t0 = std::chrono::steady_clock::now();
  {
    Context ctx = Context::root();
    Process p = mustStart(ctx, {.program = "sleep", .args = {"30"}});
    ctx.cancel();
    EXPECT_EQ(*p.wait(), (ExitStatus{-1, SIGKILL}));
  }
  {
    Context ctx = Context::root();
    // Here the context is cancelled before the start. Process::start still succeeds, and the child
    // is killed all the same.
    ctx.cancel();
    Process p = mustStart(ctx, {.program = "sleep", .args = {"30"}});
    EXPECT_EQ(*p.wait(), (ExitStatus{-1, SIGKILL}));
  }
  // Ten seconds leaves room for a slow machine but is well short of the 30 seconds an unkilled
  // sleep would take.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(10));
}

TEST(Process, WaitOnceManyCallers) {
  // The short sleep gives the four threads time to be waiting before the child exits. Each of them
  // must get the same status, although the system hands it out only once.
  Process p = mustStart(Context::root(), {.program = "sh", .args = {"-c", "sleep 0.2; exit 4"}});
  std::atomic<int> fours{0};
  std::vector<std::thread> waiters;
  for (int i = 0; i < 4; ++i) {
    waiters.emplace_back([&] {
      if (p.wait()->code == 4) ++fours;
    });
  }
  for (auto& t : waiters)
    t.join();
  EXPECT_EQ(fours.load(), 4);
  EXPECT_EQ(p.wait()->code, 4);
  p.kill();  // after the wait: must not signal anything
}

TEST(Process, StderrCollectorDrainsFloods) {
  std::string collected;
  // 300000 bytes are more than a pipe normally holds. If nobody read the error stream while the
  // child runs, the writer would block and "done" would never be printed.
  Process p = mustStart(
      Context::root(),
      {.program = "sh",
       .args = {"-c", "head -c 300000 /dev/zero | tr '\\0' x >&2; echo done"},
       .err = ProcessOptions::Stderr::Collect,
       .onStderr = [&](std::span<const std::uint8_t> b) { collected.append(b.begin(), b.end()); }});
  EXPECT_EQ(readAllFd(p.stdoutFd()), "done\n");
  EXPECT_EQ(p.wait()->code, 0);
  // After the wait every byte has been handed over.
  EXPECT_EQ(collected.size(), 300000u);
}

TEST(Process, DestructorKillsAndReaps) {
  pid_t pid = -1;
  {
    Process p = mustStart(Context::root(), {.program = "sleep", .args = {"30"}});
    pid = p.pid();
    ASSERT_GT(pid, 0);
    // The move hands the child over to moved, whose destructor at the end of this block has to
    // kill and reap it. The pid was saved earlier because p no longer has it.
    Process moved = std::move(p);
    EXPECT_EQ(p.pid(), -1);  // NOLINT: a moved-from process is empty
  }
  // Signal 0 only asks whether the process exists. A killed child that was not yet reaped would
  // still be found, so ESRCH shows that both steps were done.
  EXPECT_EQ(::kill(pid, 0), -1);
  EXPECT_EQ(errno, ESRCH);
}

TEST(Process, DestructorLetsAChildFinishItsInput) {
  char tmpl[] = "/tmp/kelto-process-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string marker = std::string(tmpl) + "/released";
  {
    // Nothing closes the input explicitly. Leaving the block runs the destructor, which closes the
    // pipe, so cat ends and the shell goes on to create the marker within the grace time.
    Process p = mustStart(Context::root(), {.program = "sh",
                                            .args = {"-c", "cat > /dev/null; touch " + marker},
                                            .in = ProcessOptions::Stdin::Pipe,
                                            .exitGrace = std::chrono::seconds(10)});
  }
  // A destructor that killed the child at once would leave no marker.
  EXPECT_EQ(::access(marker.c_str(), F_OK), 0);
  ::unlink(marker.c_str());
  ::rmdir(tmpl);
}

TEST(Process, StartFailures) {
  auto missing = Process::start(Context::root(), {.program = "kelto-no-such-program"});
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message, "kelto-no-such-program: executable file not found in $PATH");

  auto noFile = Process::start(Context::root(), {.program = "/nonexistent/kelto"});
  ASSERT_FALSE(noFile.ok());
  // rfind with position 0 tests for a prefix. The rest of the message is left open because it
  // depends on the system's error text.
  EXPECT_EQ(noFile.error().message.rfind("fork/exec /nonexistent/kelto: ", 0), 0u)
      << noFile.error().message;
}

TEST(Process, LookPathAndExecutablePath) {
  auto sh = lookPath("sh");
  ASSERT_TRUE(sh.ok());
  EXPECT_EQ(sh->front(), '/');
  EXPECT_EQ(sh->substr(sh->size() - 3), "/sh");
  EXPECT_FALSE(lookPath("tmp").ok());  // folders on the path are not programs
  EXPECT_FALSE(lookPath("").ok());

  auto self = executablePath();
  ASSERT_TRUE(self.ok());
  EXPECT_EQ(self->front(), '/');
  // Holds only while the test binary has process_test in its name or path.
  EXPECT_NE(self->find("process_test"), std::string::npos) << *self;
}

}  // namespace
}  // namespace kelto
