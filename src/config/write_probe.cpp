#include "config/write_probe.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <string>

namespace velmora {

namespace {

constexpr int kMaxAttempts = 64;

std::string probe_name(int attempt) {
  if (attempt == 0) return std::string(kWriteProbeName);
  static std::atomic<unsigned> sequence{0};
  return std::string(kWriteProbeName) + "." + std::to_string(::getpid()) + "." + std::to_string(sequence++);
}

// Removes the probe unless something else has taken its name meanwhile.
void remove_probe(const std::filesystem::path& probe, const struct stat& created) {
  struct stat now {};
  if (::lstat(probe.c_str(), &now) != 0) return;
  if (now.st_dev != created.st_dev || now.st_ino != created.st_ino) return;
  ::unlink(probe.c_str());  // a failure leaves an empty file behind, nothing worse
}

}  // namespace

std::expected<void, IoError> probe_writable(const std::filesystem::path& directory) {
  int last_error = EEXIST;
  for (int attempt = 0; attempt < kMaxAttempts; ++attempt) {
    const std::filesystem::path probe = directory / probe_name(attempt);
    const int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) {
      last_error = errno;
      if (last_error == EEXIST || last_error == EINTR) continue;
      return std::unexpected(IoError::from_errno(last_error));
    }
    struct stat created {};
    const bool known = ::fstat(fd, &created) == 0;
    ::close(fd);
    if (known) remove_probe(probe, created);
    return {};
  }
  return std::unexpected(IoError::from_errno(last_error));
}

}  // namespace velmora
