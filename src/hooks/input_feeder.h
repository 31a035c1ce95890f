// Writing a hook's input while its output is collected elsewhere.
#pragma once

#include <chrono>
#include <expected>
#include <string_view>

#include "error/core_error.h"
#include "platform/call_interruption.h"
#include "platform/pipe.h"

namespace velmora {

enum class FeedResult { Fed, TimedOut, Interrupted };

// Writes all of `input` to the non-blocking `stdin_pipe`, waiting for room no
// later than `deadline`, then closes it so the process sees the end of its
// input. A reader that has gone is EPIPE; its SIGPIPE never reaches the host.
// While it waits for room it asks `interruption` (when given) at every check interval.
std::expected<FeedResult, IoError> feed_input(ForkPrivateFd stdin_pipe, std::string_view input,
                                              std::chrono::steady_clock::time_point deadline,
                                              CallInterruption* interruption = nullptr);

}  // namespace velmora
