// Runs one non-blocking client call to its end, or gives it up at a deadline.
#pragma once

#include <mysql.h>

#include <chrono>
#include <functional>

namespace velmora {

using Deadline = std::chrono::steady_clock::time_point;

// `status` is what the call's _start function returned; `resume(events)` calls its _cont function
// with the events that occurred and returns the events it waits for next (0 once it has ended).
// Returns false when `deadline` came first: the call has then been made to fail (every wait it was
// still in is answered as a time-out), so nothing of it is left suspended, and the connection is
// fit only to be closed.
bool finish_before(MYSQL* mysql, int status, Deadline deadline, const std::function<int(int)>& resume);

}  // namespace velmora
