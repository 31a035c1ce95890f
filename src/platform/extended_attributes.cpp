#include "platform/extended_attributes.h"

#include <sys/xattr.h>

#include <cerrno>
#include <string>
#include <vector>

namespace velmora {

namespace {

// The whole answer of a call that reports the size it needs when given none (flistxattr,
// fgetxattr): asked again while the value grows between the two calls.
template <class Call>
std::expected<std::vector<char>, int> read_sized(Call&& call) {
  for (;;) {
    const ssize_t size = call(nullptr, 0);
    if (size < 0) return std::unexpected(errno);
    std::vector<char> buffer(static_cast<std::size_t>(size));
    if (size == 0) return buffer;
    const ssize_t got = call(buffer.data(), buffer.size());
    if (got >= 0) {
      buffer.resize(static_cast<std::size_t>(got));
      return buffer;
    }
    if (errno != ERANGE) return std::unexpected(errno);
  }
}

}  // namespace

std::expected<void, IoError> copy_extended_attributes(int from_fd, int to_fd) {
  auto names = read_sized([&](char* buffer, std::size_t size) { return ::flistxattr(from_fd, buffer, size); });
  if (!names) {
    if (names.error() == ENOTSUP) return {};
    return std::unexpected(IoError::from_errno(names.error()));
  }
  for (std::size_t at = 0; at < names->size();) {
    const std::string name(names->data() + at);
    at += name.size() + 1;
    auto value =
        read_sized([&](char* buffer, std::size_t size) { return ::fgetxattr(from_fd, name.c_str(), buffer, size); });
    if (!value) {
      if (value.error() == ENODATA) continue;  // removed meanwhile
      return std::unexpected(IoError::from_errno(value.error()));
    }
    if (::fsetxattr(to_fd, name.c_str(), value->data(), value->size(), 0) != 0) {
      return std::unexpected(IoError::from_errno(errno));
    }
  }
  return {};
}

}  // namespace velmora
