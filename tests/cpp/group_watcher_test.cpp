// The watcher process that kills registered process groups: what it holds, its deadlines, and
// registrations that are released.
#include "platform/group_watcher.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/pipe.h"
#include "platform/process.h"

namespace velmora {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// A `sleep` in a session and group of its own, with its streams on /dev/null's stand-in pipe.
pid_t start_sleeper(const Pipe& streams) {
  const std::string program = "/bin/sleep";
  const std::vector<std::string> argv = {"sleep", "30"};
  const std::vector<std::string> environment = {"PATH=/bin:/usr/bin"};
  const std::filesystem::path working_dir = "/";
  const SpawnRequest request{
      program, argv, working_dir, environment, streams.read.get(), streams.write.get(), streams.write.get()};
  auto pid = spawn_process(request);
  EXPECT_TRUE(pid) << (pid ? "" : pid.error().display());
  return pid ? *pid : -1;
}

// The end of `pid` (our child), waited for at most `limit`; nullopt when it still runs then
// (the child is then killed and reaped).
std::optional<ProcessEnd> end_within(pid_t pid, std::chrono::milliseconds limit) {
  const auto give_up = Clock::now() + limit;
  for (;;) {
    int status = 0;
    const pid_t waited = ::waitpid(pid, &status, WNOHANG);
    if (waited == pid) return decode_wait_status(status);
    if (Clock::now() >= give_up) {
      kill_process_and_group(pid);
      (void)reap_process(pid);
      return std::nullopt;
    }
    std::this_thread::sleep_for(10ms);
  }
}

std::vector<std::string> open_descriptors(pid_t pid) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
    names.push_back(entry.path().filename().string());
  }
  return names;
}

TEST(GroupWatcherTest, RunsInASessionOfItsOwnHoldingOnlyItsSocketAndIsNoChildOfOurs) {
  ASSERT_TRUE(start_group_watcher());
  const pid_t watcher = group_watcher_pid();
  ASSERT_GT(watcher, 0);
  EXPECT_EQ(::getsid(watcher), watcher);
  EXPECT_EQ(open_descriptors(watcher).size(), 1u);
  std::ifstream status("/proc/" + std::to_string(watcher) + "/status");
  std::string line, parent;
  while (std::getline(status, line)) {
    if (line.starts_with("PPid:")) parent = line.substr(5);
  }
  EXPECT_NE(std::stoi(parent), ::getpid());
  EXPECT_EQ(::waitpid(watcher, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
  // Started once: a second start finds it.
  ASSERT_TRUE(start_group_watcher());
  EXPECT_EQ(group_watcher_pid(), watcher);
}

TEST(GroupWatcherTest, KillsAGroupStillRegisteredPastItsDeadline) {
  auto streams = make_pipe();
  ASSERT_TRUE(streams);
  const pid_t pid = start_sleeper(*streams);
  ASSERT_GT(pid, 0);
  auto watched = WatchedProcessGroup::watch(pid, Clock::now() + 100ms);
  ASSERT_TRUE(watched) << watched.error().display();
  // Nobody here kills it: only the watcher can.
  const auto end = end_within(pid, 10s);
  ASSERT_TRUE(end.has_value()) << "the watcher let the group run past its deadline";
  EXPECT_EQ(end->how, ProcessEnd::How::Signalled);
  EXPECT_EQ(end->signal, SIGKILL);
  watched->release();
}

TEST(GroupWatcherTest, LeavesAReleasedGroupAlone) {
  auto streams = make_pipe();
  ASSERT_TRUE(streams);
  const pid_t pid = start_sleeper(*streams);
  ASSERT_GT(pid, 0);
  {
    auto watched = WatchedProcessGroup::watch(pid, Clock::now() + 50ms);
    ASSERT_TRUE(watched) << watched.error().display();
  }  // released here
  EXPECT_FALSE(end_within(pid, 50ms + kGroupWatcherGrace + 500ms).has_value());
}

TEST(GroupWatcherTest, AChildMadeByForkHasNoWatcherUntilItStartsItsOwn) {
  ASSERT_TRUE(start_group_watcher());
  const pid_t ours = group_watcher_pid();
  const pid_t child = ::fork();
  if (child == 0) {
    if (group_watcher_pid() != -1) ::_exit(1);
    if (!start_group_watcher()) ::_exit(2);
    const pid_t its_own = group_watcher_pid();
    ::_exit(its_own > 0 && its_own != ours ? 0 : 3);
  }
  ASSERT_GT(child, 0);
  const auto end = end_within(child, 30s);
  ASSERT_TRUE(end.has_value());
  EXPECT_EQ(end->how, ProcessEnd::How::Exited);
  EXPECT_EQ(end->exit_code, 0);
  EXPECT_EQ(group_watcher_pid(), ours);
  EXPECT_EQ(::kill(ours, 0), 0);
}

}  // namespace
}  // namespace velmora
