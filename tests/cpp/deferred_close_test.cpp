#include "platform/deferred_close.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/eventfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <vector>

#include "platform/fork_private_fd.h"

namespace velmora {
namespace {

ForkPrivateFd new_descriptor() {
  return ForkPrivateFd::open([] { return ::eventfd(0, EFD_CLOEXEC); });
}

// Everything handed over is closed (and unregistered) once the closer has run, however many
// come at once: a full queue closes in the caller.
TEST(DeferredCloseTest, EveryHandedDescriptorIsClosed) {
  wait_for_deferred_closes();
  const std::size_t registered = fork_private_fd_count();
  for (int round = 0; round < 3; ++round) {
    for (std::size_t i = 0; i < 2 * kDeferredCloseQueue; ++i) {
      ForkPrivateFd fd = new_descriptor();
      ASSERT_TRUE(fd.valid());
      close_later(std::move(fd), i % 2 == 0 ? new_descriptor() : ForkPrivateFd());
    }
    close_later(ForkPrivateFd(), ForkPrivateFd());  // nothing to close
    wait_for_deferred_closes();
    EXPECT_EQ(fork_private_fd_count(), registered);
  }
}

// A child made by fork() while descriptors wait in the queue has none of them open, and closes
// what it hands over itself with a closer of its own.
TEST(DeferredCloseTest, AChildMadeByForkStartsWithAnEmptyQueueAndACloserOfItsOwn) {
  // The closer has started and served once: a thread that is still starting holds allocator
  // locks for a moment, and AddressSanitizer's allocator (unlike the C library's) does not take
  // them across fork(), so a child forked then could never start a thread of its own.
  close_later(new_descriptor());
  wait_for_deferred_closes();
  std::vector<int> queued;
  for (int i = 0; i < 16; ++i) {
    ForkPrivateFd fd = new_descriptor();
    ASSERT_TRUE(fd.valid());
    queued.push_back(fd.get());
    close_later(std::move(fd));
  }
  const pid_t child = ::fork();
  if (child == 0) {
    bool none_open = fork_private_fd_count() == 0;
    for (int fd : queued) none_open = none_open && ::fcntl(fd, F_GETFD) < 0;
    ForkPrivateFd own = new_descriptor();
    const int number = own.get();
    close_later(std::move(own));
    wait_for_deferred_closes();
    const bool closed = fork_private_fd_count() == 0 && ::fcntl(number, F_GETFD) < 0;
    ::_exit(none_open && closed ? 0 : 1);
  }
  ASSERT_GT(child, 0);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the child kept a queued descriptor or closed none";
  wait_for_deferred_closes();
}

}  // namespace
}  // namespace velmora
