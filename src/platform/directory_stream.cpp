#include "platform/directory_stream.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

#include "platform/fd_io.h"
#include "platform/unique_fd.h"

namespace velmora {

namespace {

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

std::expected<DirectoryStream, int> DirectoryStream::open(int parent, const char* name) {
  UniqueFd fd(openat_retrying(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW));
  if (!fd.valid()) return std::unexpected(errno);
  DIR* stream = ::fdopendir(fd.get());
  if (stream == nullptr) return std::unexpected(errno);
  // The stream owns the descriptor from here on.
  fd.release();
  return DirectoryStream(stream);
}

std::expected<std::optional<DirectoryEntry>, int> DirectoryStream::next() {
  // readdir tells its end from a failure only by errno.
  errno = 0;
  const dirent* entry = ::readdir(stream_.get());
  if (entry == nullptr) {
    if (errno != 0) return std::unexpected(errno);
    return std::nullopt;
  }
  return DirectoryEntry{entry->d_name, type_of_entry(entry->d_type)};
}

int DirectoryStream::fd() const { return ::dirfd(stream_.get()); }

std::expected<EntryType, int> entry_type_at(int dir, const char* name) {
  struct stat info;
  if (::fstatat(dir, name, &info, AT_SYMLINK_NOFOLLOW) != 0) return std::unexpected(errno);
  if (S_ISDIR(info.st_mode)) return EntryType::Directory;
  if (S_ISREG(info.st_mode)) return EntryType::Regular;
  if (S_ISLNK(info.st_mode)) return EntryType::Link;
  return EntryType::Other;
}

}  // namespace velmora
