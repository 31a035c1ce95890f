// How a hook process's end is shown in "hook command failed with status {}: {}".
#pragma once

#include <cstdint>
#include <string>

namespace velmora {

// "exit code: 3"; a code with its top bit set in hexadecimal, "exit code: 0xc0000005".
std::string describe_exit_code(std::uint32_t code);

// A raw waitpid status: "exit code: N" for a normal exit, "signal: 9 (SIGKILL)"
// for a process ended by a signal, with " (core dumped)" when it left a core.
std::string describe_wait_status(int wait_status);

// A normal exit with code 0.
bool is_success(int wait_status);

}  // namespace velmora
