#include "config/write_probe.h"

#include <atomic>
#include <cerrno>
#include <optional>
#include <string>

#include "platform/file_identity.h"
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
  int last_error = EEXIST;
  for (int attempt = 0; attempt < kMaxAttempts; ++attempt) {
    const std::filesystem::path probe = directory / probe_name(attempt);
    auto created = create_new_file(probe);
    if (!created) {
      last_error = created.error();
      if (last_error == EEXIST) continue;
      return std::unexpected(IoError::from_errno(last_error));
    }
    const std::optional<FileIdentity> identity = identity_of(created->get());
    created->reset();
    // Something else may have taken the name meanwhile: only our own file goes. A failed
    // removal leaves an empty file behind, nothing worse.
    if (identity) unlink_if_same_file(probe, *identity);
    return {};
  }
  return std::unexpected(IoError::from_errno(last_error));
}

}  // namespace velmora
