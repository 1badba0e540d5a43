#include "nuvgen/core/standard_streams.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace nuvgen {
namespace {

bool sigpipe_pending() {
  sigset_t pending;
  sigpending(&pending);
  return sigismember(&pending, SIGPIPE) == 1;
}

bool sigpipe_blocked() {
  sigset_t mask;
  pthread_sigmask(SIG_BLOCK, nullptr, &mask);
  return sigismember(&mask, SIGPIPE) == 1;
}

// A pipe whose reading end is closed: writes to it fail with EPIPE.
class BrokenPipe {
 public:
  BrokenPipe() {
    int fds[2];
    EXPECT_EQ(pipe(fds), 0);
    close(fds[0]);
    fd_ = fds[1];
  }
  ~BrokenPipe() { close(fd_); }
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
};

// SIGPIPE at its default action ends the process, and so the test, unless
// the write prevents it.
TEST(WriteWithoutSigpipe, BrokenPipeRaisesNothingAndLeavesTheMaskAndErrno) {
  signal(SIGPIPE, SIG_DFL);
  const BrokenPipe pipe;
  errno = EDOM;
  write_without_sigpipe(pipe.fd(), "dropped\n");
  EXPECT_EQ(errno, EDOM);
  EXPECT_FALSE(sigpipe_pending());
  EXPECT_FALSE(sigpipe_blocked());
}

// A SIGPIPE that the host has blocked and that is already pending is the
// host's: it stays pending, and the mask stays as the host set it.
TEST(WriteWithoutSigpipe, SigpipePendingBeforeStaysPending) {
  sigset_t sigpipe_only;
  sigemptyset(&sigpipe_only);
  sigaddset(&sigpipe_only, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &sigpipe_only, nullptr);
  raise(SIGPIPE);
  ASSERT_TRUE(sigpipe_pending());
  const BrokenPipe pipe;
  write_without_sigpipe(pipe.fd(), "dropped\n");
  EXPECT_TRUE(sigpipe_pending());
  EXPECT_TRUE(sigpipe_blocked());
  const timespec no_wait{0, 0};
  EXPECT_EQ(sigtimedwait(&sigpipe_only, nullptr, &no_wait), SIGPIPE);
  pthread_sigmask(SIG_UNBLOCK, &sigpipe_only, nullptr);
}

TEST(WriteWithoutSigpipe, WritesTheWholeLine) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  write_without_sigpipe(fds[1], "tickmint: a report\n");
  close(fds[1]);
  char text[64];
  const ssize_t got = read(fds[0], text, sizeof text);
  close(fds[0]);
  ASSERT_GT(got, 0);
  EXPECT_EQ(std::string(text, static_cast<std::size_t>(got)), "tickmint: a report\n");
}

}  // namespace
}  // namespace nuvgen
