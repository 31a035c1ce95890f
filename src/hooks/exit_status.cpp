/*
 * Renders the ends of hook processes as text for error messages. Raw wait statuses are decoded
 * through decode_wait_status, and success means a normal exit with code 0.
 */
#include "hooks/exit_status.h"

#include <cstdio>

#include "platform/process.h"

namespace velmora {

std::string describe_exit_code(std::uint32_t code) {
  // Codes below 0x80000000 print in decimal. The others are printed by %#x as lowercase hex with a
  // 0x prefix.
  if ((code & 0x80000000u) == 0) return "exit code: " + std::to_string(code);
  char hex[16];
  std::snprintf(hex, sizeof hex, "%#x", static_cast<unsigned>(code));
  return std::string("exit code: ") + hex;
}

std::string describe_wait_status(int wait_status) {
  const ProcessEnd end = decode_wait_status(wait_status);
  if (end.how == ProcessEnd::How::Exited) return describe_exit_code(static_cast<std::uint32_t>(end.exit_code));
  if (end.how == ProcessEnd::How::Signalled) {
    std::string text = "signal: " + std::to_string(end.signal);
    // Real-time signals have no abbreviation.
    if (const char* name = signal_abbreviation(end.signal)) text += std::string(" (SIG") + name + ")";
    if (end.core_dumped) text += " (core dumped)";
    return text;
  }
  // Any other end that decode_wait_status reports falls back to the raw status in hex.
  char hex[16];
  std::snprintf(hex, sizeof hex, "%#x", static_cast<unsigned>(wait_status));
  return std::string("wait status: ") + hex;
}

bool is_success(int wait_status) {
  const ProcessEnd end = decode_wait_status(wait_status);
  return end.how == ProcessEnd::How::Exited && end.exit_code == 0;
}

}  // namespace velmora
