/*
 * POSIX implementations of the file queries that loading a configuration needs. Each function
 * first rejects a path containing a NUL byte: the fallible ones with a fixed IoError, the yes/no
 * queries by answering false.
 */
#include "config/file_access.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>

#include "platform/text.h"

namespace velmora {

namespace {

// The kernel would read a path only up to its first NUL byte, so such a path
// would name another file than the one asked for.
bool has_nul(const std::filesystem::path& path) { return path.native().find('\0') != std::string::npos; }

IoError nul_in_path() { return IoError::fixed("file name contained an unexpected NUL byte"); }

// Owns one descriptor and closes it when it leaves scope, so every early return in read_utf8_file
// releases the file. Copying is deleted so that no descriptor is closed twice.
class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  ~FileDescriptor() {
    // A negative value, as from a failed open, is held but never closed.
    if (fd_ >= 0) ::close(fd_);
  }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

bool stat_follow(const std::filesystem::path& path, struct stat& info) {
  return !has_nul(path) && ::stat(path.c_str(), &info) == 0;
}

}  // namespace

std::expected<std::string, IoError> read_utf8_file(const std::filesystem::path& path) {
  if (has_nul(path)) return std::unexpected(nul_in_path());
  FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (file.get() < 0) return std::unexpected(IoError::from_errno(errno));
  std::string text;
  char buffer[65536];
  for (;;) {
    const ssize_t count = ::read(file.get(), buffer, sizeof buffer);
    if (count < 0) {
      // A read interrupted by a signal is retried rather than reported as an error.
      if (errno == EINTR) continue;
      return std::unexpected(IoError::from_errno(errno));
    }
    if (count == 0) break;
    text.append(buffer, static_cast<std::size_t>(count));
  }
  // The check runs on the whole text after the last read, so a multi-byte character split across
  // two 64 KiB chunks is still judged correctly.
  if (!is_valid_utf8(text)) return std::unexpected(IoError::invalid_utf8());
  return text;
}

std::expected<std::filesystem::path, IoError> canonical_path(const std::filesystem::path& path) {
  if (has_nul(path)) return std::unexpected(nul_in_path());
  // With a null buffer realpath allocates the result itself, so the unique_ptr releases it with
  // std::free.
  std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr), &std::free);
  if (!resolved) return std::unexpected(IoError::from_errno(errno));
  return std::filesystem::path(resolved.get());
}

bool is_existing_directory(const std::filesystem::path& path) {
  struct stat info {};
  return stat_follow(path, info) && S_ISDIR(info.st_mode);
}

bool is_existing_regular_file(const std::filesystem::path& path) {
  struct stat info {};
  return stat_follow(path, info) && S_ISREG(info.st_mode);
}

std::expected<std::filesystem::path, IoError> current_directory() {
  std::string buffer(256, '\0');
  for (;;) {
    if (::getcwd(buffer.data(), buffer.size()) != nullptr) {
      // getcwd leaves the rest of the buffer as NUL bytes; cutting at the first NUL keeps only the
      // path.
      buffer.resize(buffer.find('\0'));
      return std::filesystem::path(buffer);
    }
    // ERANGE means the buffer was too small. Any other error fails; otherwise the size doubles
    // (256, 512, 1024, ...) until the path fits.
    if (errno != ERANGE) return std::unexpected(IoError::from_errno(errno));
    buffer.resize(buffer.size() * 2);
  }
}

}  // namespace velmora
