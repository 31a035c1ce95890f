/*
 * Wraps raw descriptor calls in loops that retry EINTR, carry on after short reads and writes, and
 * turn errno into IoError. read_from_start and read_all_utf8 build on read_all. openat_retrying
 * returns a UniqueFd with close-on-exec set.
 */
#include "platform/fd_io.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "util/text.h"

namespace velmora {

OsResult<UniqueFd> openat_retrying(int dir, const char* name, int flags, mode_t mode) {
  int fd;
  do {
    fd = ::openat(dir, name, flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::unexpected(IoError::from_errno(errno));
  return UniqueFd(fd);
}

OsResult<void> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(IoError::from_errno(errno));
    }
    // A write of zero bytes from a nonempty buffer would repeat forever, so it ends the loop with
    // an error of its own.
    if (written == 0) return std::unexpected(IoError::write_zero());
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  return {};
}

OsResult<void> overwrite_whole_file(int fd, std::string_view bytes) {
  // length is taken before the loop consumes bytes, so ftruncate cuts at the full new size and
  // drops any tail of a longer old file.
  const off_t length = static_cast<off_t>(bytes.size());
  for (off_t offset = 0; !bytes.empty();) {
    const ssize_t written = ::pwrite(fd, bytes.data(), bytes.size(), offset);
    if (written < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(IoError::from_errno(errno));
    }
    if (written == 0) return std::unexpected(IoError::write_zero());
    bytes.remove_prefix(static_cast<std::size_t>(written));
    offset += written;
  }
  while (::ftruncate(fd, length) != 0) {
    if (errno != EINTR) return std::unexpected(IoError::from_errno(errno));
  }
  return {};
}

OsResult<std::string> read_all(int fd, std::size_t size_hint) {
  std::string bytes;
  // No zero fill: read() overwrites every byte that is kept.
  bytes.resize_and_overwrite(size_hint > 0 ? size_hint + 1 : 512, [](char*, std::size_t n) { return n; });
  std::size_t used = 0;
  for (;;) {
    // A full buffer is doubled before the next read, so wanted is never zero.
    if (used == bytes.size()) {
      bytes.resize_and_overwrite(bytes.size() * 2, [](char*, std::size_t n) { return n; });
    }
    const std::size_t wanted = bytes.size() - used;
    const ssize_t got = ::read(fd, bytes.data() + used, wanted);
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(IoError::from_errno(errno));
    }
    if (got == 0) break;
    used += static_cast<std::size_t>(got);
    // One read returns at most about 2 GiB: only a short read past the size is the end.
    if (size_hint > 0 && used >= size_hint && static_cast<std::size_t>(got) < wanted) break;
  }
  bytes.resize(used);
  return bytes;
}

OsResult<std::string> read_from_start(int fd, std::size_t size_hint) {
  if (::lseek(fd, 0, SEEK_SET) < 0) return std::unexpected(IoError::from_errno(errno));
  return read_all(fd, size_hint);
}

OsResult<std::string> read_all_utf8(int fd, std::size_t size_hint) {
  auto bytes = read_all(fd, size_hint);
  if (bytes && !is_valid_utf8(*bytes)) return std::unexpected(IoError::invalid_utf8());
  return bytes;
}

OsResult<std::string> read_link_at(int dir, const char* name) {
  std::string target(256, '\0');
  for (;;) {
    const ssize_t length = ::readlinkat(dir, name, target.data(), target.size());
    if (length < 0) return std::unexpected(IoError::from_errno(errno));
    // readlinkat cuts a long text without saying so, so only a length below the buffer size is
    // known to be whole.
    if (static_cast<std::size_t>(length) < target.size()) {
      target.resize(static_cast<std::size_t>(length));
      return target;
    }
    target.resize(target.size() * 2);  // possibly cut: read again with room to spare
  }
}

}  // namespace velmora
