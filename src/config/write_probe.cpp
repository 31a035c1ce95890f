#include "config/write_probe.h"

#include <atomic>
#include <optional>
#include <string>

#include "platform/file_identity.h"
#include "platform/file_status.h"
#include "platform/os_errors.h"
#include "platform/process.h"
#include "platform/regular_file.h"

namespace velmora {

namespace {

constexpr int kMaxAttempts = 64;

std::string probe_name(int attempt) {
  if (attempt == 0) return std::string(kWriteProbeName);
  static std::atomic<unsigned> sequence{0};
  return std::string(kWriteProbeName) + "." + std::to_string(current_process_id()) + "." + std::to_string(sequence++);
}

}  // namespace

std::expected<void, IoError> probe_writable(const std::filesystem::path& directory) {
  std::optional<IoError> last_error;
  for (int attempt = 0; attempt < kMaxAttempts; ++attempt) {
    const std::filesystem::path probe = directory / probe_name(attempt);
    auto created = create_new_file(probe);
    if (!created) {
      if (is_already_there(created.error())) {
        last_error = std::move(created.error());
        continue;
      }
      return std::unexpected(std::move(created.error()));
    }
    const auto made = status_of(created->get());
    created->reset();
    // Something else may have taken the name meanwhile: only our own file goes. A failed
    // removal leaves an empty file behind, nothing worse.
    if (made) unlink_if_same_file(probe, *made);
    return {};
  }
  return std::unexpected(*last_error);
}

}  // namespace velmora
