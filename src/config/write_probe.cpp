#include "config/write_probe.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <optional>
#include <string>

#include "platform/fd_io.h"
#include "platform/file_identity.h"
#include "platform/unique_fd.h"

namespace velmora {

namespace {

constexpr int kMaxAttempts = 64;

std::string probe_name(int attempt) {
  if (attempt == 0) return std::string(kWriteProbeName);
  static std::atomic<unsigned> sequence{0};
  return std::string(kWriteProbeName) + "." + std::to_string(::getpid()) + "." + std::to_string(sequence++);
}

}  // namespace

std::expected<void, IoError> probe_writable(const std::filesystem::path& directory) {
  int last_error = EEXIST;
  for (int attempt = 0; attempt < kMaxAttempts; ++attempt) {
    const std::filesystem::path probe = directory / probe_name(attempt);
    UniqueFd created(openat_retrying(AT_FDCWD, probe.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0666));
    if (!created.valid()) {
      last_error = errno;
      if (last_error == EEXIST) continue;
      return std::unexpected(IoError::from_errno(last_error));
    }
    const std::optional<FileIdentity> identity = identity_of(created.get());
    created.reset();
    // Something else may have taken the name meanwhile: only our own file goes. A failed
    // removal leaves an empty file behind, nothing worse.
    if (identity) unlink_if_same_file(probe, *identity);
    return {};
  }
  return std::unexpected(IoError::from_errno(last_error));
}

}  // namespace velmora
