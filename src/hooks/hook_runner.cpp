#include "hooks/hook_runner.h"

#include <algorithm>
#include <chrono>
#include <latch>
#include <memory>
#include <system_error>
#include <thread>

#include "error/os_error.h"
#include "hooks/child_slot.h"
#include "hooks/exit_status.h"
#include "hooks/hook_environment.h"
#include "hooks/hook_process.h"
#include "hooks/hook_waiter.h"
#include "hooks/input_feeder.h"
#include "platform/process.h"
#include "util/text.h"

namespace velmora {

namespace {

using Clock = std::chrono::steady_clock;

// Keeps a deadline representable however large the configured time-out is.
constexpr std::uint64_t kLongestTimeoutMs = 100ull * 365 * 24 * 3600 * 1000;

// Ends a run on every path: the process is killed and reaped unless it has been
// already, the waiter is woken by the cancel event to stop reading, and we wait
// until it has closed its pipes (prompt once it is woken), so no descriptor
// outlives the run. Nothing here waits for other holders of a pipe to hang up.
class RunCleanup {
 public:
  RunCleanup(std::shared_ptr<ChildSlot> child, std::shared_ptr<const ForkPrivateFd> cancel,
             std::shared_ptr<std::latch> pipes_released)
      : child_(std::move(child)), cancel_(std::move(cancel)), pipes_released_(std::move(pipes_released)) {}
  RunCleanup(const RunCleanup&) = delete;
  RunCleanup& operator=(const RunCleanup&) = delete;
  ~RunCleanup() {
    child_->kill_and_reap();
    signal_event(*cancel_);
    pipes_released_->wait();
  }

  ChildSlot& child() { return *child_; }

 private:
  std::shared_ptr<ChildSlot> child_;
  std::shared_ptr<const ForkPrivateFd> cancel_;
  std::shared_ptr<std::latch> pipes_released_;
};

// Waits for the waiter's message until `deadline`, asking `interruption` (when given) at
// every check interval.
struct WaitResult {
  bool interrupted = false;
  WaiterChannel::Received received;
};

WaitResult wait_for_waiter(WaiterChannel::Receiver& receiver, Clock::time_point deadline,
                           CallInterruption* interruption) {
  if (interruption == nullptr) return {false, receiver.receive_until(deadline)};
  for (;;) {
    const auto step = std::min(deadline, Clock::now() + kInterruptionCheckInterval);
    auto received = receiver.receive_until(step);
    if (received.status != WaiterChannel::Status::TimedOut || step >= deadline) return {false, std::move(received)};
    if (interruption->interrupted()) return {true, std::move(received)};
  }
}

Result<std::string> judge_outcome(HookOutcome outcome) {
  if (!is_success(outcome.wait_status)) {
    const std::string errors = utf8_lossy(outcome.errors);
    return fail(CoreError::Message("hook command failed with status " + describe_wait_status(outcome.wait_status) +
                                   ": " + std::string(trim_unicode_whitespace(errors))));
  }
  if (auto problem = find_utf8_problem(outcome.output)) {
    return fail(CoreError::Message("hook command produced invalid UTF-8 output: " + describe_utf8_problem(*problem)));
  }
  return std::move(outcome.output);
}

bool killed_past(Clock::time_point deadline, int wait_status) {
  const ProcessEnd end = decode_wait_status(wait_status);
  return end.how == ProcessEnd::How::Signalled && end.signal == kill_signal() && Clock::now() >= deadline;
}

CoreError timed_out(const HookCommand& command) {
  return CoreError::Message("hook command timed out after " + std::to_string(command.timeout_ms) + " ms");
}

}  // namespace

Result<std::string> run_hook(const HookCommand& command, std::string_view input, const HookContext& context) {
  auto spawn_failed = [](const CoreError& error) {
    return fail(CoreError::Message("failed to spawn hook command: " + error.io().display()));
  };
  if (!context.program) return spawn_failed(context.program.error());
  const auto environment = hook_environment(context.environment, context.hook_name, context.path);
  auto cancel_event = make_fork_private_event();
  if (!cancel_event) return spawn_failed(CoreError::Io(std::move(cancel_event.error())));
  auto cancel = std::make_shared<const ForkPrivateFd>(std::move(*cancel_event));

  const auto started = Clock::now();
  const auto deadline = started + std::chrono::milliseconds(std::min(command.timeout_ms, kLongestTimeoutMs));
  auto process = spawn_hook_process(*context.program, command.argv, context.working_dir, environment, deadline);
  if (!process) return spawn_failed(process.error());

  auto child = std::make_shared<ChildSlot>(process->pid, std::move(process->watched));
  auto pipes_released = std::make_shared<std::latch>(1);
  auto [sender, receiver] = WaiterChannel::open();
  // Declared before the waiter's pipes so that, on an early return, the pipes
  // are released before the cleanup waits for that.
  RunCleanup cleanup(child, cancel, pipes_released);
  WaiterPipes pipes(std::move(process->stdout_read), std::move(process->stderr_read), cancel, pipes_released);
  try {
    std::thread(hook_waiter, child, std::move(pipes), std::move(sender)).detach();
  } catch (const std::system_error& error) {
    return fail(CoreError::Message("failed to start hook command waiter: " + os_error_display(error.code().value())));
  }

  auto fed = feed_input(std::move(process->stdin_write), input, deadline, context.interruption);
  if (!fed) {
    cleanup.child().kill_and_reap();
    return fail(CoreError::Message("failed to write hook stdin: " + fed.error().display()));
  }
  if (*fed == FeedResult::TimedOut) return fail(timed_out(command));
  if (*fed == FeedResult::Interrupted) return fail(CoreError::Message(kHookInterruptedMessage));

  auto [interrupted, received] = wait_for_waiter(receiver, deadline, context.interruption);
  if (interrupted) return fail(CoreError::Message(kHookInterruptedMessage));
  switch (received.status) {
    case WaiterChannel::Status::TimedOut:
      return fail(timed_out(command));
    case WaiterChannel::Status::Closed:
      return fail(CoreError::Message("hook command waiter exited unexpectedly"));
    case WaiterChannel::Status::Received:
      break;
  }
  if (!received.message->has_value()) {
    return fail(CoreError::Message("failed to wait for hook command: " + received.message->error().display()));
  }
  // Past its time limit the watcher kills a group that we could not (this process was stopped):
  // the run timed out.
  if (killed_past(deadline, (*received.message)->wait_status)) return fail(timed_out(command));
  return judge_outcome(std::move(**received.message));
}

}  // namespace velmora
