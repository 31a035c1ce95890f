/*
 * Checks a raw hook command: its argv must be non-empty, and its time-out, which defaults to
 * kDefaultHookTimeoutMs when absent, must be above zero.
 */
#include "config/validate.h"

namespace velmora {

Result<HookCommand> validate_hook_command(RawHookCommand raw, std::string_view label) {
  if (raw.command.empty()) {
    return fail(CoreError::Message(std::string(label) + ".command must be a non-empty argv array"));
  }
  const std::uint64_t timeout_ms = raw.timeout_ms.value_or(kDefaultHookTimeoutMs);
  if (timeout_ms == 0) return fail(CoreError::Message(std::string(label) + ".timeout_ms must be greater than 0"));
  return HookCommand{std::move(raw.command), timeout_ms};
}

}  // namespace velmora
