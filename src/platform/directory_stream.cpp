/*
 * Wraps a directory descriptor in a C library DIR stream and turns each readdir entry into a
 * DirectoryEntry, mapping the d_type byte to an EntryType. entry_type_at asks fstatat about a name
 * whose type the listing left Unknown. The stream closes the descriptor through closedir when it
 * is destroyed.
 */
#include "platform/directory_stream.h"

#include <fcntl.h>

#include <cerrno>

#include "platform/fd_io.h"
#include "platform/file_status.h"
#include "platform/unique_fd.h"

namespace velmora {

namespace {

// Any d_type other than these four, such as a FIFO, a socket or a device, is Other.
EntryType type_of_entry(unsigned char type) {
  switch (type) {
    case DT_DIR:
      return EntryType::Directory;
    case DT_REG:
      return EntryType::Regular;
    case DT_LNK:
      return EntryType::Link;
    case DT_UNKNOWN:
      return EntryType::Unknown;
    default:
      return EntryType::Other;
  }
}

}  // namespace

void DirectoryStream::Closer::operator()(DIR* dir) const { ::closedir(dir); }

OsResult<DirectoryStream> DirectoryStream::open(int parent, const char* name) {
  auto fd = openat_retrying(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
  if (!fd) return std::unexpected(std::move(fd.error()));
  DIR* stream = ::fdopendir(fd->get());
  // fd has not been released on this path, so the descriptor still belongs to it.
  if (stream == nullptr) return std::unexpected(IoError::from_errno(errno));
  // The stream owns the descriptor from here on.
  fd->release();
  return DirectoryStream(stream);
}

OsResult<std::optional<DirectoryEntry>> DirectoryStream::next() {
  // readdir tells its end from a failure only by errno.
  errno = 0;
  const dirent* entry = ::readdir(stream_.get());
  if (entry == nullptr) {
    if (errno != 0) return std::unexpected(IoError::from_errno(errno));
    return std::nullopt;
  }
  // The name points into the stream's own buffer, which the next readdir may reuse.
  return DirectoryEntry{entry->d_name, type_of_entry(entry->d_type)};
}

int DirectoryStream::fd() const { return ::dirfd(stream_.get()); }

// status_at does not follow a link, so a link to a directory gives Link, as d_type reports it.
OsResult<EntryType> entry_type_at(int dir, const char* name) {
  const auto status = status_at(dir, name);
  if (!status) return std::unexpected(status.error());
  if (status->is_directory()) return EntryType::Directory;
  if (status->is_regular()) return EntryType::Regular;
  if (status->is_symlink()) return EntryType::Link;
  return EntryType::Other;
}

}  // namespace velmora
