// Waiting for a whole-file lock held elsewhere: blocking, or asking the thread's interruption.
#include "platform/file_lock.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "error/os_error.h"
#include "platform/call_interruption.h"
#include "platform/unique_fd.h"
#include "scratch_dir.h"

namespace velmora {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Answers true from its `answer_true_at`-th question on, and counts the questions.
class CountingInterruption final : public CallInterruption {
 public:
  explicit CountingInterruption(int answer_true_at) : answer_true_at_(answer_true_at) {}
  bool interrupted() override { return ++asked_ >= answer_true_at_; }
  int asked() const { return asked_; }

 private:
  const int answer_true_at_;
  std::atomic<int> asked_{0};
};

// Two open file descriptions of one file: their flocks exclude each other.
struct TwoOpens {
  testing_support::ScratchDir dir;
  UniqueFd holder;
  UniqueFd waiter;
  TwoOpens() {
    const auto path = dir.path() / "locked.txt";
    holder.reset(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644));
    waiter.reset(::open(path.c_str(), O_RDWR | O_CLOEXEC));
  }
};

// Runs `wait` on a thread of its own, bounded: a wait that never ends fails the test.
template <typename Wait>
OsResult<void> bounded(Wait wait) {
  auto done = std::async(std::launch::async, wait);
  if (done.wait_for(30s) != std::future_status::ready) {
    ADD_FAILURE() << "the lock wait did not end";
    std::abort();  // the thread cannot be taken back
  }
  return done.get();
}

TEST(FileLockTest, AnInterruptionInScopeEndsTheWaitWithEintrAndTakesNoLock) {
  TwoOpens files;
  ASSERT_TRUE(files.holder.valid() && files.waiter.valid());
  ASSERT_TRUE(lock_whole_file(files.holder.get(), LockMode::Exclusive));
  for (const LockMode mode : {LockMode::Exclusive, LockMode::Shared}) {
    CountingInterruption interruption(3);
    const auto started = Clock::now();
    auto locked = bounded([&] {
      InterruptionScope scope(&interruption);
      return lock_whole_file(files.waiter.get(), mode);
    });
    ASSERT_FALSE(locked);
    EXPECT_EQ(locked.error().code(), EINTR);
    EXPECT_EQ(locked.error().display(), os_error_display(EINTR));
    // Asked at every check interval, not more often: the third question comes after two.
    EXPECT_GE(Clock::now() - started, 2 * kInterruptionCheckInterval);
  }
  // The holder still holds it alone: the interrupted waits took nothing.
  unlock_whole_file(files.holder.get());
  UniqueFd third(::open((files.dir.path() / "locked.txt").c_str(), O_RDWR | O_CLOEXEC));
  EXPECT_TRUE(lock_whole_file(third.get(), LockMode::Exclusive));
}

TEST(FileLockTest, AnInterruptionThatAnswersFalseWaitsUntilTheLockIsFree) {
  TwoOpens files;
  ASSERT_TRUE(files.holder.valid() && files.waiter.valid());
  ASSERT_TRUE(lock_whole_file(files.holder.get(), LockMode::Exclusive));
  CountingInterruption never(1 << 30);
  std::thread letting_go([&] {
    std::this_thread::sleep_for(300ms);
    unlock_whole_file(files.holder.get());
  });
  auto locked = bounded([&] {
    InterruptionScope scope(&never);
    return lock_whole_file(files.waiter.get(), LockMode::Exclusive);
  });
  letting_go.join();
  EXPECT_TRUE(locked);
  EXPECT_GE(never.asked(), 2);
  // An uncontended lock is taken without asking.
  unlock_whole_file(files.waiter.get());
  const int asked = never.asked();
  InterruptionScope scope(&never);
  EXPECT_TRUE(lock_whole_file(files.waiter.get(), LockMode::Shared));
  EXPECT_EQ(never.asked(), asked);
}

TEST(FileLockTest, WithoutAnInterruptionInScopeTheWaitBlocksUntilTheLockIsFree) {
  TwoOpens files;
  ASSERT_TRUE(files.holder.valid() && files.waiter.valid());
  ASSERT_TRUE(lock_whole_file(files.holder.get(), LockMode::Exclusive));
  CountingInterruption always(1);
  // The scope belongs to this thread: the waiting thread has none.
  InterruptionScope other_threads_scope(&always);
  std::thread letting_go([&] {
    std::this_thread::sleep_for(300ms);
    unlock_whole_file(files.holder.get());
  });
  auto locked = bounded([&] { return lock_whole_file(files.waiter.get(), LockMode::Exclusive); });
  letting_go.join();
  EXPECT_TRUE(locked);
  EXPECT_EQ(always.asked(), 0);
}

}  // namespace
}  // namespace velmora
