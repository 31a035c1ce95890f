// Runs one non-blocking client call to its end, or gives it up at a deadline or when the calling
// thread's host interrupts it.
#pragma once

#include <mysql.h>

#include <chrono>
#include <functional>

#include "platform/poll_deadline.h"

namespace velmora {

using Deadline = std::chrono::steady_clock::time_point;

inline constexpr Deadline kNoDeadline = Deadline::max();

enum class ClientCallEnd {
  Finished,        // the call ended by itself: its own result tells how
  DeadlinePassed,  // given up at the deadline
  Interrupted,     // given up because the calling thread's interruption answered true
};

// `status` is what the call's _start function returned; `resume(events)` calls its _cont function
// with the events that occurred and returns the events it waits for next (0 once it has ended).
// While it waits, the interruption of the calling thread (InterruptionScope) is asked at every
// check interval. A call given up has been made to fail (every wait it was still in is answered
// as a time-out), so nothing of it is left suspended, and the connection is fit only to be closed.
ClientCallEnd finish_client_call(MYSQL* mysql, int status, Deadline deadline, const std::function<int(int)>& resume);

// Makes a suspended call fail at once, as finish_client_call does with a call it gives up.
void give_up_client_call(int status, const std::function<int(int)>& resume);

// Waits, without resuming the client's call, until its socket has something to read or has
// ended, with the same deadline and interruption rules (the call is not given up here). When
// Finished, `found` says what the socket had (nothing when poll() itself failed).
ClientCallEnd await_readable(MYSQL* mysql, Deadline deadline, SocketReadiness& found);

}  // namespace velmora
