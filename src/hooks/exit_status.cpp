#include "hooks/exit_status.h"

#include <sys/wait.h>

#include <cstdio>
#include <cstring>

namespace velmora {

std::string describe_exit_code(std::uint32_t code) {
  if ((code & 0x80000000u) == 0) return "exit code: " + std::to_string(code);
  char hex[16];
  std::snprintf(hex, sizeof hex, "%#x", static_cast<unsigned>(code));
  return std::string("exit code: ") + hex;
}

std::string describe_wait_status(int wait_status) {
  if (WIFEXITED(wait_status)) return describe_exit_code(static_cast<std::uint32_t>(WEXITSTATUS(wait_status)));
  if (WIFSIGNALED(wait_status)) {
    const int signal = WTERMSIG(wait_status);
    std::string text = "signal: " + std::to_string(signal);
    // Real-time signals have no abbreviation.
    if (const char* name = ::sigabbrev_np(signal)) text += std::string(" (SIG") + name + ")";
    if (WCOREDUMP(wait_status)) text += " (core dumped)";
    return text;
  }
  char hex[16];
  std::snprintf(hex, sizeof hex, "%#x", static_cast<unsigned>(wait_status));
  return std::string("wait status: ") + hex;
}

bool is_success(int wait_status) { return WIFEXITED(wait_status) && WEXITSTATUS(wait_status) == 0; }

}  // namespace velmora
