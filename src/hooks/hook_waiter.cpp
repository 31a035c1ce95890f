#include "hooks/hook_waiter.h"

#include <algorithm>
#include <optional>

#include "platform/poll_deadline.h"

namespace velmora {

void WaiterPipes::release() {
  output_.reset();
  errors_.reset();
  cancel_.reset();
  if (released_) {
    released_->count_down();
    released_.reset();
  }
}

namespace {

enum class ReadState { Open, Ended };

constexpr std::size_t kReadChunk = 64 * 1024;

// Appends everything the pipe holds now, reading straight into `buffer`.
std::expected<ReadState, IoError> read_available(int fd, std::string& buffer) {
  for (;;) {
    const std::size_t used = buffer.size();
    const std::size_t room = std::max(kReadChunk, buffer.capacity() - used);
    OsResult<std::size_t> got;
    buffer.resize_and_overwrite(used + room, [&](char* data, std::size_t) {
      got = read_some(fd, data + used, room);
      return used + got.value_or(0);
    });
    if (got && *got > 0) continue;
    if (got) return ReadState::Ended;
    if (got.error().is_would_block()) return ReadState::Open;
    return std::unexpected(std::move(got.error()));
  }
}

// Reads both pipes until both end or the run is cancelled. The first read
// error is kept and that pipe abandoned; closing it lets the process see EPIPE
// instead of blocking on a full pipe.
std::optional<IoError> drain(WaiterPipes& pipes, HookOutcome& outcome) {
  std::optional<IoError> first_error;
  for (;;) {
    PolledFd fds[3] = {
        {pipes.output(), kPollIn, 0},
        {pipes.errors(), kPollIn, 0},
        {pipes.cancel(), kPollIn, 0},
    };
    if (fds[0].fd < 0 && fds[1].fd < 0) return first_error;
    const OsResult<PollOutcome> waited = poll_many(fds, -1);
    if (!waited) return waited.error();
    if (waited->status == PollOutcome::Status::Interrupted) continue;
    if (fds[2].revents != 0) return first_error;
    auto pump = [&](const PolledFd& polled, std::string& buffer, void (WaiterPipes::*close)()) {
      if (polled.fd < 0 || polled.revents == 0) return;
      auto state = read_available(polled.fd, buffer);
      if (state && *state == ReadState::Open) return;
      if (!state && !first_error) first_error = state.error();
      (pipes.*close)();
    };
    pump(fds[0], outcome.output, &WaiterPipes::close_output);
    pump(fds[1], outcome.errors, &WaiterPipes::close_errors);
  }
}

}  // namespace

void hook_waiter(std::shared_ptr<ChildSlot> child, WaiterPipes pipes, WaiterChannel::Sender sender) noexcept {
  try {
    HookOutcome outcome;
    std::optional<IoError> read_error = drain(pipes, outcome);
    pipes.release();
    auto status = child->wait_for_exit();
    if (!status) {
      sender.send(std::unexpected(status.error()));
    } else if (read_error) {
      sender.send(std::unexpected(*read_error));
    } else {
      outcome.wait_status = *status;
      sender.send(std::move(outcome));
    }
  } catch (...) {
    // Out of memory while collecting: the channel closes without a message and
    // the caller reports the lost waiter; the process is killed by the caller.
  }
}

}  // namespace velmora
