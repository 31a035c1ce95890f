#include "platform/extended_attributes.h"

#include <sys/xattr.h>

#include <cerrno>
#include <string>
#include <string_view>
#include <vector>

namespace velmora {

namespace {

constexpr std::string_view kDefaultAcl = "system.posix_acl_default";

// Fills `out` from a call that answers with a size: asked for the size first, then read; grown
// and asked again when the value grew meanwhile (ERANGE). The error number, or 0.
template <class Read>
int read_sized(std::vector<char>& out, Read&& read) {
  for (;;) {
    const ssize_t needed = read(nullptr, 0);
    if (needed < 0) return errno;
    out.resize(static_cast<std::size_t>(needed));
    if (needed == 0) return 0;
    const ssize_t got = read(out.data(), out.size());
    if (got >= 0) {
      out.resize(static_cast<std::size_t>(got));
      return 0;
    }
    if (errno != ERANGE) return errno;
  }
}

}  // namespace

OsResult<void> copy_extended_attributes(int from_fd, int to_fd) {
  std::vector<char> names;
  if (const int error =
          read_sized(names, [&](char* buffer, std::size_t size) { return ::flistxattr(from_fd, buffer, size); });
      error != 0) {
    // No extended attributes on that file system: nothing to copy.
    if (error == ENOTSUP) return {};
    return std::unexpected(IoError::from_errno(error));
  }
  std::vector<char> value;
  // The list is NUL-terminated names, one after the other.
  for (std::size_t at = 0; at < names.size();) {
    const std::string name(names.data() + at);
    at += name.size() + 1;
    if (name.empty() || name == kDefaultAcl) continue;
    const int error = read_sized(
        value, [&](char* buffer, std::size_t size) { return ::fgetxattr(from_fd, name.c_str(), buffer, size); });
    // Removed since it was listed: nothing to copy.
    if (error == ENODATA) continue;
    if (error != 0) return std::unexpected(IoError::from_errno(error));
    if (::fsetxattr(to_fd, name.c_str(), value.data(), value.size(), 0) != 0) {
      return std::unexpected(IoError::from_errno(errno));
    }
  }
  return {};
}

}  // namespace velmora
