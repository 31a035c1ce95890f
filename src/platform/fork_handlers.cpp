#include "platform/fork_handlers.h"

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <bitset>
#include <cerrno>
#include <cstddef>
#include <mutex>

namespace velmora {

namespace {

struct Handlers {
  ForkLevel level = ForkLevel::kDescriptors;
  void (*prepare)() = nullptr;
  void (*in_parent)() = nullptr;
  void (*in_child)() = nullptr;
};

// Room for every part that registers (a handful) and a few more for tests.
constexpr std::size_t kCapacity = 16;
constexpr int kLevels = static_cast<int>(ForkLevel::kAbovePlatform) + 1;

// Never destroyed: forks may still come while the process's exit handlers run. No lock is
// taken by a fork: an entry is written once, before it is marked ready, and each fork runs
// the entries that were ready when its prepare step began.
struct HandlerTable {
  std::array<Handlers, kCapacity> entries;
  std::array<std::atomic<bool>, kCapacity> ready{};
  std::atomic<std::size_t> reserved{0};
  int install_error = 0;  // of pthread_atfork, set once
};

HandlerTable& handler_table() {
  static HandlerTable& instance = *new HandlerTable;
  return instance;
}

// The entries whose prepare step ran for the fork of this thread: its parent and child steps
// run those, even where another entry became ready meanwhile (the forking thread is the one
// that lives on in the child).
thread_local std::bitset<kCapacity> entries_of_this_fork;

// Runs `run` on every entry that `included` admits (asked before the entry is read), by level
// and, within a level, by the order of registration: from the highest and the last when
// `highest_first`, else from the lowest and the first.
template <class Included, class Run>
void for_each_entry(bool highest_first, Included included, Run run) {
  HandlerTable& r = handler_table();
  const std::size_t count = std::min(r.reserved.load(std::memory_order_acquire), kCapacity);
  std::bitset<kCapacity> admitted;
  for (std::size_t i = 0; i < count; ++i) admitted[i] = included(i);
  for (int step = 0; step < kLevels; ++step) {
    const auto level = static_cast<ForkLevel>(highest_first ? kLevels - 1 - step : step);
    for (std::size_t k = 0; k < count; ++k) {
      const std::size_t i = highest_first ? count - 1 - k : k;
      if (admitted[i] && r.entries[i].level == level) run(r.entries[i]);
    }
  }
}

void prepare_all() {
  HandlerTable& r = handler_table();
  entries_of_this_fork.reset();
  for_each_entry(
      true,
      [&](std::size_t i) -> bool {
        entries_of_this_fork[i] = r.ready[i].load(std::memory_order_acquire);
        return entries_of_this_fork[i];
      },
      [](const Handlers& handlers) {
        if (handlers.prepare != nullptr) handlers.prepare();
      });
}

void in_parent_all() {
  for_each_entry(
      false, [](std::size_t i) -> bool { return entries_of_this_fork[i]; },
      [](const Handlers& handlers) {
        if (handlers.in_parent != nullptr) handlers.in_parent();
      });
}

void in_child_all() {
  for_each_entry(
      false, [](std::size_t i) -> bool { return entries_of_this_fork[i]; },
      [](const Handlers& handlers) {
        if (handlers.in_child != nullptr) handlers.in_child();
      });
}

}  // namespace

OsResult<void> register_fork_handlers(void (*prepare)(), void (*in_parent)(), void (*in_child)(), ForkLevel level) {
  HandlerTable& r = handler_table();
  static std::once_flag installed;
  std::call_once(installed, [&] { r.install_error = pthread_atfork(&prepare_all, &in_parent_all, &in_child_all); });
  if (r.install_error != 0) return std::unexpected(IoError::from_errno(r.install_error));
  const std::size_t index = r.reserved.fetch_add(1);
  if (index >= kCapacity) return std::unexpected(IoError::from_errno(ENOMEM));
  r.entries[index] = Handlers{level, prepare, in_parent, in_child};
  r.ready[index].store(true, std::memory_order_release);
  return {};
}

UniqueFd open_null_device() { return UniqueFd(::open("/dev/null", O_RDWR | O_CLOEXEC)); }

void retire_inherited_descriptor(int fd, const UniqueFd& null_device) {
  if (fd < 0) return;
  if (!null_device.valid() || ::dup3(null_device.get(), fd, O_CLOEXEC) < 0) ::close(fd);
}

}  // namespace velmora
