#include "platform/file_system.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>

#include "platform/text.h"

namespace velmora {

bool contains_nul(const std::filesystem::path& path) { return path.native().find('\0') != std::string::npos; }

IoError nul_in_path_error() { return IoError::fixed("file name contained an unexpected NUL byte"); }

bool metadata_readable(const std::filesystem::path& path) {
  struct stat st;
  return !contains_nul(path) && ::stat(path.c_str(), &st) == 0;
}

bool names_directory(const std::filesystem::path& path) {
  struct stat st;
  return !contains_nul(path) && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool names_regular_file(const std::filesystem::path& path) {
  struct stat st;
  return !contains_nul(path) && ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::expected<std::filesystem::path, IoError> canonical_path(const std::filesystem::path& path) {
  if (contains_nul(path)) return std::unexpected(nul_in_path_error());
  std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr), &std::free);
  if (!resolved) return std::unexpected(IoError::from_errno(errno));
  return std::filesystem::path(resolved.get());
}

std::expected<std::filesystem::path, IoError> current_directory() {
  std::string buffer(256, '\0');
  for (;;) {
    if (::getcwd(buffer.data(), buffer.size()) != nullptr) {
      buffer.resize(buffer.find('\0'));
      return std::filesystem::path(buffer);
    }
    if (errno != ERANGE) return std::unexpected(IoError::from_errno(errno));
    buffer.resize(buffer.size() * 2);
  }
}

Result<void> create_dir_all(const std::filesystem::path& path) {
  // mkdir would create the directory named by the text before the NUL instead.
  if (contains_nul(path)) return fail(CoreError::Io(nul_in_path_error()));
  if (path.empty() || names_directory(path)) return {};
  if (::mkdir(path.c_str(), 0777) == 0) return {};
  if (errno != ENOENT) {
    const int error = errno;
    // Another thread may have created it in between.
    if (names_directory(path)) return {};
    return fail(CoreError::IoFromErrno(error));
  }
  const std::filesystem::path parent = path.parent_path();
  if (parent == path) return fail(CoreError::IoFromErrno(ENOENT));
  if (auto made = create_dir_all(parent); !made) return made;
  if (::mkdir(path.c_str(), 0777) == 0) return {};
  const int error = errno;
  if (names_directory(path)) return {};
  return fail(CoreError::IoFromErrno(error));
}

namespace {

// Owns one file descriptor; close errors matter only for writes, which close explicitly.
class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  ~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  // Closes now and reports the result (a failed close can mean lost written data).
  int close() {
    const int result = ::close(fd_);
    fd_ = -1;
    return result;
  }

 private:
  int fd_;
};

std::expected<void, IoError> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(IoError::from_errno(errno));
    }
    if (written == 0) return std::unexpected(IoError::write_zero());
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  return {};
}

int open_retrying(const char* path, int flags, mode_t mode = 0) {
  int fd;
  do {
    fd = ::open(path, flags, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

}  // namespace

std::expected<std::string, IoError> read_whole_file(const std::filesystem::path& path) {
  if (contains_nul(path)) return std::unexpected(nul_in_path_error());
  FileDescriptor file(open_retrying(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (file.get() < 0) return std::unexpected(IoError::from_errno(errno));
  struct stat info {};
  if (::fstat(file.get(), &info) != 0) return std::unexpected(IoError::from_errno(errno));

  // One more byte than the size fstat gave, so that a file read whole needs only one
  // further read to see its end; a file that grows meanwhile is read on to its end.
  std::string bytes;
  bytes.resize(info.st_size > 0 ? static_cast<std::size_t>(info.st_size) + 1 : 512);
  std::size_t used = 0;
  for (;;) {
    if (used == bytes.size()) bytes.resize(bytes.size() * 2);
    const ssize_t got = ::read(file.get(), bytes.data() + used, bytes.size() - used);
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(IoError::from_errno(errno));
    }
    if (got == 0) break;
    used += static_cast<std::size_t>(got);
  }
  bytes.resize(used);
  return bytes;
}

std::expected<void, IoError> replace_whole_file(const std::filesystem::path& path, std::string_view bytes) {
  // Overwrite, then cut to length, instead of O_TRUNC: ext4 starts writeback on the close
  // of a file that was truncated to zero and rewritten, which costs a hundred times more
  // than the write itself. A reader racing with us may see the new text followed by the
  // old tail; as every sidecar we write ends with its digest line, such a mix fails to
  // parse (a repeated key) or adds only a stray key that reading ignores.
  // O_NOFOLLOW: the file store has already followed (and held to its root) any link at this
  // name; one planted since then fails with ELOOP instead of being written through.
  if (contains_nul(path)) return std::unexpected(nul_in_path_error());
  FileDescriptor file(open_retrying(path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0666));
  if (file.get() < 0) return std::unexpected(IoError::from_errno(errno));
  const auto length = static_cast<off_t>(bytes.size());
  if (auto written = write_all(file.get(), bytes); !written) return written;
  int cut;
  do {
    cut = ::ftruncate(file.get(), length);
  } while (cut != 0 && errno == EINTR);
  if (cut != 0) return std::unexpected(IoError::from_errno(errno));
  if (file.close() != 0 && errno != EINTR) return std::unexpected(IoError::from_errno(errno));
  return {};
}

std::expected<std::string, IoError> read_utf8_file(const std::filesystem::path& path) {
  auto text = read_whole_file(path);
  if (text && !is_valid_utf8(*text)) return std::unexpected(IoError::invalid_utf8());
  return text;
}

std::expected<void, IoError> write_new_file(const std::filesystem::path& path, std::string_view bytes) {
  if (contains_nul(path)) return std::unexpected(nul_in_path_error());
  FileDescriptor file(open_retrying(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (file.get() < 0) return std::unexpected(IoError::from_errno(errno));
  if (auto written = write_all(file.get(), bytes); !written) return written;
  if (file.close() != 0 && errno != EINTR) return std::unexpected(IoError::from_errno(errno));
  return {};
}

}  // namespace velmora
