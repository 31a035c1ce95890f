#include "storage/mysql/client_wait.h"

#include <poll.h>

#include <algorithm>
#include <cerrno>

#include "platform/poll_deadline.h"

namespace velmora {

namespace {

short poll_events(int status) {
  short events = 0;
  if (status & MYSQL_WAIT_READ) events |= POLLIN;
  if (status & MYSQL_WAIT_WRITE) events |= POLLOUT;
  if (status & MYSQL_WAIT_EXCEPT) events |= POLLPRI;
  return events;
}

int occurred_events(int status, short revents) {
  int occurred = 0;
  if (revents & POLLIN) occurred |= MYSQL_WAIT_READ;
  if (revents & POLLOUT) occurred |= MYSQL_WAIT_WRITE;
  if (revents & POLLPRI) occurred |= MYSQL_WAIT_EXCEPT;
  // An error or hang-up ends the wait: the library's next read or write then reports it.
  if (revents & (POLLERR | POLLHUP | POLLNVAL)) occurred |= status & (MYSQL_WAIT_READ | MYSQL_WAIT_WRITE);
  return occurred;
}

}  // namespace

bool finish_before(MYSQL* mysql, int status, Deadline deadline, const std::function<int(int)>& resume) {
  while (status != 0) {
    if (std::chrono::steady_clock::now() >= deadline) {
      // Every wait of the library gives up when told that its time-out occurred.
      while (status != 0) status = resume(MYSQL_WAIT_TIMEOUT);
      return false;
    }
    int timeout_ms = std::min(poll_timeout_ms(deadline), 60'000);
    bool library_timeout = false;
    if (status & MYSQL_WAIT_TIMEOUT) {
      const int wanted = static_cast<int>(mysql_get_timeout_value_ms(mysql));
      if (wanted <= timeout_ms) {
        timeout_ms = wanted;
        library_timeout = true;
      }
    }
    const PollOutcome waited = poll_one(mysql_get_socket(mysql), poll_events(status), timeout_ms);
    if (waited.status == PollOutcome::Status::Interrupted) continue;
    if (waited.status == PollOutcome::Status::Failed) {
      status = resume(MYSQL_WAIT_TIMEOUT);  // cannot wait any more: let the call fail
      continue;
    }
    if (waited.status == PollOutcome::Status::TimedOut) {
      if (library_timeout) status = resume(MYSQL_WAIT_TIMEOUT);
      continue;  // otherwise the deadline is checked again above
    }
    // The client puts errno into its lost-connection messages also when the read that ended the
    // connection set none (the peer hung up), so the value left from the wait must not be there.
    errno = 0;
    status = resume(occurred_events(status, waited.revents));
  }
  return true;
}

}  // namespace velmora
