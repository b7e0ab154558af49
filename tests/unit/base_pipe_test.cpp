// Pipes and wake-up descriptors (base/pipe.h). The same tests run against the Linux files (in
// base_test) and against the portable ones that macOS builds (in base_posix_test).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string_view>
#include <thread>

#include "base/pipe.h"
#include "tests/unit/fd_flags.h"

namespace kelto {
namespace {

// Whether `fd` polls readable within `ms` milliseconds.
bool readable(int fd, int ms) {
  // poll() returns 1 when the descriptor is ready and 0 on a timeout, so an error (-1) also reads
  // as not readable. The POLLIN test is needed because poll() can also return 1 for a hang-up or
  // an error alone.
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, ms) == 1 && (p.revents & POLLIN) != 0;
}

TEST(Pipe, BothEndsAreCloseOnExecAndBlockingUnlessAsked) {
  auto blocking = makePipe();
  ASSERT_TRUE(blocking.ok()) << blocking.error().message;
  auto nonBlockingPipe = makePipe(PipeMode::kNonBlocking);
  ASSERT_TRUE(nonBlockingPipe.ok()) << nonBlockingPipe.error().message;
  for (const Pipe* p : {&*blocking, &*nonBlockingPipe}) {
    EXPECT_TRUE(closeOnExec(p->read.get()));
    EXPECT_TRUE(closeOnExec(p->write.get()));
  }
  EXPECT_FALSE(nonBlocking(blocking->read.get()));
  EXPECT_FALSE(nonBlocking(blocking->write.get()));
  EXPECT_TRUE(nonBlocking(nonBlockingPipe->read.get()));
  EXPECT_TRUE(nonBlocking(nonBlockingPipe->write.get()));

  ASSERT_TRUE(writeAll(blocking->write.get(), "abc"));
  char buf[3];
  ASSERT_EQ(::read(blocking->read.get(), buf, sizeof buf), 3);
  EXPECT_EQ(std::string_view(buf, 3), "abc");
  char none;
  // The write end is still open, so an empty pipe gives EAGAIN here; with it closed, read() would
  // return 0 for end of file.
  EXPECT_EQ(::read(nonBlockingPipe->read.get(), &none, 1), -1);
  EXPECT_EQ(errno, EAGAIN);
}

TEST(WakeFd, ReadableFromNotifyUntilDrain) {
  auto wake = WakeFd::create();
  ASSERT_TRUE(wake.ok()) << wake.error().message;
  EXPECT_TRUE(closeOnExec(wake->fd()));
  EXPECT_FALSE(readable(wake->fd(), 0));
  EXPECT_TRUE(wake->drain()) << "nothing to drain is not an error";

  ASSERT_TRUE(wake->notify());
  EXPECT_TRUE(readable(wake->fd(), 0));
  EXPECT_TRUE(readable(wake->fd(), 0)) << "polling does not consume the notification";
  // With the first one still undrained, three notifications are now pending for the single drain
  // below.
  ASSERT_TRUE(wake->notify());
  ASSERT_TRUE(wake->notify());
  ASSERT_TRUE(wake->drain());
  EXPECT_FALSE(readable(wake->fd(), 0)) << "notifications before a drain count as one";

  ASSERT_TRUE(wake->notify());
  EXPECT_TRUE(readable(wake->fd(), 0));
}

TEST(WakeFd, ManyNotificationsWithoutADrainStayOneWakeUp) {
  auto wake = WakeFd::create();
  ASSERT_TRUE(wake.ok()) << wake.error().message;
  // More than a pipe holds: a full pipe is already readable, so notify still succeeds.
  for (int i = 0; i < 200000; ++i)
    ASSERT_TRUE(wake->notify()) << i;
  // One drain has to empty everything the loop left behind, however much that was.
  ASSERT_TRUE(wake->drain());
  EXPECT_FALSE(readable(wake->fd(), 0));
}

TEST(WakeFd, WakesAPollOnAnotherThread) {
  auto wake = WakeFd::create();
  ASSERT_TRUE(wake.ok()) << wake.error().message;
  const auto start = std::chrono::steady_clock::now();
  std::thread waiter([&] { EXPECT_TRUE(readable(wake->fd(), 10000)); });
  // Gives the waiter time to enter poll(). If it is late the test still passes, since the
  // notification stays until a drain.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_TRUE(wake->notify());
  waiter.join();
  // A missed wake-up would keep the waiter in poll() for its full 10 s, so the 5 s bound tells a
  // wake-up from a timeout.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

}  // namespace
}  // namespace kelto
