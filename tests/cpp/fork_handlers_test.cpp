#include "platform/fork_handlers.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "stress_support.h"

namespace velmora {
namespace {

// What the handlers below did, in order, while `recording` holds (they stay registered for the
// life of the process, and run on every later fork of it).
std::atomic<bool> recording{false};
char steps[64];
std::atomic<int> step_count{0};

void note(char step) {
  if (!recording.load()) return;
  const int at = step_count.fetch_add(1);
  if (at < static_cast<int>(sizeof steps)) steps[at] = step;
}

std::string noted() { return std::string(steps, std::min<int>(step_count.load(), sizeof steps)); }

// Each handler notes its level (D, P, A) and, for two at the same level, which one (1, 2):
// prepare in capitals, the parent's and the child's in small letters.
template <char Mark>
void prepare() {
  note(Mark);
}
template <char Mark>
void after() {
  note(static_cast<char>(Mark - 'A' + 'a'));
}
template <char Mark>
void number() {
  note(Mark);
}

// Registered out of order: a fork runs them by level, whatever the order of registration.
TEST(ForkHandlersTest, HandlersRunByLevelPrepareFromTheTopAndAfterwardsFromTheBottom) {
  ASSERT_TRUE(register_fork_handlers(&prepare<'A'>, &after<'A'>, &after<'A'>, ForkLevel::kAbovePlatform));
  ASSERT_TRUE(register_fork_handlers(&number<'1'>, &number<'1'>, &number<'1'>, ForkLevel::kPlatform));
  ASSERT_TRUE(register_fork_handlers(&prepare<'D'>, &after<'D'>, &after<'D'>, ForkLevel::kDescriptors));
  ASSERT_TRUE(register_fork_handlers(&number<'2'>, nullptr, &number<'2'>, ForkLevel::kPlatform));

  recording = true;
  const std::string in_child = testing_support::in_child([] { return noted(); });
  recording = false;
  // Before the fork: above platform, platform (the later one first), descriptors. After it:
  // descriptors, platform (in the order of registration), above platform.
  EXPECT_EQ(in_child, "A21Dd12a");
  EXPECT_EQ(noted(), "A21Dd1a");  // the second platform entry has no parent handler
}

}  // namespace
}  // namespace velmora
