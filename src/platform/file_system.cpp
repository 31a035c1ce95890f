/*
 * Wraps POSIX file calls in OsResult, turning errno into an IoError, while the three metadata
 * queries answer false on any failure. Every entry point first checks contains_nul, because
 * c_str() would cut the path at the first NUL. create_dir_all climbs through parent_path only when
 * mkdir reports ENOENT. read_utf8_file adds a UTF-8 check on top of read_whole_file, which sizes
 * its buffer from an fstat of the opened descriptor.
 */
#include "platform/file_system.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>

#include "platform/fd_io.h"
#include "platform/file_status.h"
#include "platform/unique_fd.h"
#include "util/text.h"

namespace velmora {

bool contains_nul(const std::filesystem::path& path) { return path.native().find('\0') != std::string::npos; }

IoError nul_in_path_error() { return IoError::fixed("file name contained an unexpected NUL byte"); }

bool metadata_readable(const std::filesystem::path& path) {
  return !contains_nul(path) && status_of_path(path.native()).has_value();
}

bool names_directory(const std::filesystem::path& path) {
  if (contains_nul(path)) return false;
  const auto status = status_of_path(path.native());
  return status && status->is_directory();
}

bool names_regular_file(const std::filesystem::path& path) {
  if (contains_nul(path)) return false;
  const auto status = status_of_path(path.native());
  return status && status->is_regular();
}

OsResult<std::filesystem::path> canonical_path(const std::filesystem::path& path) {
  if (contains_nul(path)) return std::unexpected(nul_in_path_error());
  // With a null buffer, realpath allocates the result, so it is released with std::free rather
  // than delete.
  std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr), &std::free);
  if (!resolved) return std::unexpected(IoError::from_errno(errno));
  return std::filesystem::path(resolved.get());
}

OsResult<std::filesystem::path> current_directory() {
  std::string buffer(256, '\0');
  for (;;) {
    if (::getcwd(buffer.data(), buffer.size()) != nullptr) {
      // getcwd writes a NUL-terminated string into a larger buffer, so the string is cut at the
      // first NUL.
      buffer.resize(buffer.find('\0'));
      return std::filesystem::path(buffer);
    }
    if (errno != ERANGE) return std::unexpected(IoError::from_errno(errno));
    // ERANGE means the buffer was too small, so it doubles (256, 512, 1024, ...) until the path
    // fits.
    buffer.resize(buffer.size() * 2);
  }
}

OsResult<void> create_dir_all(const std::filesystem::path& path) {
  // mkdir would create the directory named by the text before the NUL instead.
  if (contains_nul(path)) return std::unexpected(nul_in_path_error());
  // The empty path succeeds without creating anything; the recursion relies on this when a
  // relative name has no parent.
  if (path.empty() || names_directory(path)) return {};
  if (::mkdir(path.c_str(), 0777) == 0) return {};
  if (errno != ENOENT) {
    const int error = errno;
    // Another thread may have created it in between.
    if (names_directory(path)) return {};
    return std::unexpected(IoError::from_errno(error));
  }
  const std::filesystem::path parent = path.parent_path();
  // The parent of "/" is "/" itself, so the climb stops here instead of recursing forever.
  if (parent == path) return std::unexpected(IoError::from_errno(ENOENT));
  // For "a/b/c" with only "a" present: "a/b" is made first, then the mkdir below makes "a/b/c".
  if (auto made = create_dir_all(parent); !made) return made;
  if (::mkdir(path.c_str(), 0777) == 0) return {};
  // errno is saved before names_directory runs, because that call may overwrite it.
  const int error = errno;
  if (names_directory(path)) return {};
  return std::unexpected(IoError::from_errno(error));
}

OsResult<std::string> read_whole_file(const std::filesystem::path& path) {
  if (contains_nul(path)) return std::unexpected(nul_in_path_error());
  auto file = openat_retrying(AT_FDCWD, path.c_str(), O_RDONLY);
  if (!file) return std::unexpected(std::move(file.error()));
  const auto status = status_of(file->get());
  if (!status) return std::unexpected(status.error());
  return read_all(file->get(), status->size());
}

OsResult<std::string> read_utf8_file(const std::filesystem::path& path) {
  auto text = read_whole_file(path);
  // Only a successful read is checked; a read error passes through unchanged.
  if (text && !is_valid_utf8(*text)) return std::unexpected(IoError::invalid_utf8());
  return text;
}

OsResult<void> write_new_file(const std::filesystem::path& path, std::string_view bytes) {
  if (contains_nul(path)) return std::unexpected(nul_in_path_error());
  auto file = openat_retrying(AT_FDCWD, path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
  if (!file) return std::unexpected(std::move(file.error()));
  if (auto written = write_all(file->get(), bytes); !written) return written;
  // A failed close is reported even after every byte was written.
  return file->close_checked();
}

}  // namespace velmora
