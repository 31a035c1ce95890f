#include "storage/mysql/client_wait.h"

#include <algorithm>

#include "platform/call_interruption.h"
#include "platform/socket.h"

namespace velmora {

namespace {

using Clock = std::chrono::steady_clock;

SocketReadiness wanted_by(int status) {
  SocketReadiness wanted;
  wanted.readable = (status & MYSQL_WAIT_READ) != 0;
  wanted.writable = (status & MYSQL_WAIT_WRITE) != 0;
  wanted.urgent = (status & MYSQL_WAIT_EXCEPT) != 0;
  return wanted;
}

int occurred_events(int status, const SocketReadiness& found) {
  int occurred = 0;
  if (found.readable) occurred |= MYSQL_WAIT_READ;
  if (found.writable) occurred |= MYSQL_WAIT_WRITE;
  if (found.urgent) occurred |= MYSQL_WAIT_EXCEPT;
  // An error or hang-up ends the wait: the library's next read or write then reports it.
  if (found.ended) occurred |= status & (MYSQL_WAIT_READ | MYSQL_WAIT_WRITE);
  return occurred;
}

// When a wait must next look up from the socket: at the deadline, or earlier to ask the
// interruption. Answers whether the wait is to go on.
class WaitLimits {
 public:
  explicit WaitLimits(Deadline deadline)
      : deadline_(deadline), interruption_(InterruptionScope::current()), next_question_(Clock::now()) {
    next_question_ += kInterruptionCheckInterval;
  }

  // Finished while the wait may go on; otherwise why it must end.
  ClientCallEnd check() {
    const Clock::time_point now = Clock::now();
    if (now >= deadline_) return ClientCallEnd::DeadlinePassed;
    if (interruption_ != nullptr && now >= next_question_) {
      if (interruption_->interrupted()) return ClientCallEnd::Interrupted;
      next_question_ = Clock::now() + kInterruptionCheckInterval;
    }
    return ClientCallEnd::Finished;
  }

  // The longest poll() time-out before the next check.
  int poll_timeout() const {
    const Deadline wake = interruption_ != nullptr ? std::min(deadline_, next_question_) : deadline_;
    return std::min(poll_timeout_ms(wake), 60'000);
  }

 private:
  Deadline deadline_;
  CallInterruption* interruption_;
  Clock::time_point next_question_;
};

}  // namespace

ClientCallEnd finish_client_call(MYSQL* mysql, int status, Deadline deadline, const std::function<int(int)>& resume) {
  WaitLimits limits(deadline);
  while (status != 0) {
    if (const ClientCallEnd end = limits.check(); end != ClientCallEnd::Finished) {
      give_up_client_call(status, resume);
      return end;
    }
    int timeout_ms = limits.poll_timeout();
    bool library_timeout = false;
    if (status & MYSQL_WAIT_TIMEOUT) {
      const int wanted = static_cast<int>(mysql_get_timeout_value_ms(mysql));
      if (wanted <= timeout_ms) {
        timeout_ms = wanted;
        library_timeout = true;
      }
    }
    const OsResult<SocketWait> waited = wait_for_socket(mysql_get_socket(mysql), wanted_by(status), timeout_ms);
    if (!waited) {
      status = resume(MYSQL_WAIT_TIMEOUT);  // cannot wait any more: let the call fail
      continue;
    }
    if (waited->status == PollOutcome::Status::Interrupted) continue;
    if (waited->status == PollOutcome::Status::TimedOut) {
      if (library_timeout) status = resume(MYSQL_WAIT_TIMEOUT);
      continue;  // otherwise the limits are checked again above
    }
    // The client puts errno into its lost-connection messages also when the read that ended the
    // connection set none (the peer hung up), so the value left from the wait must not be there.
    clear_last_os_error();
    status = resume(occurred_events(status, waited->found));
  }
  return ClientCallEnd::Finished;
}

void give_up_client_call(int status, const std::function<int(int)>& resume) {
  // Every wait of the library gives up when told that its time-out occurred.
  while (status != 0) status = resume(MYSQL_WAIT_TIMEOUT);
}

ClientCallEnd await_readable(MYSQL* mysql, Deadline deadline, SocketReadiness& found) {
  WaitLimits limits(deadline);
  SocketReadiness wanted;
  wanted.readable = true;
  found = {};
  for (;;) {
    if (const ClientCallEnd end = limits.check(); end != ClientCallEnd::Finished) return end;
    const OsResult<SocketWait> waited = wait_for_socket(mysql_get_socket(mysql), wanted, limits.poll_timeout());
    if (!waited) return ClientCallEnd::Finished;
    if (waited->status == PollOutcome::Status::Ready) {
      found = waited->found;
      return ClientCallEnd::Finished;
    }
  }
}

}  // namespace velmora
