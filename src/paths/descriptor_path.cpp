/*
 * Finds the path that the kernel records for an open descriptor and holds it to the canonical
 * root, so an open that was redirected after the containment test is still caught.
 */
#include "paths/descriptor_path.h"

#include <unistd.h>

#include <cerrno>
#include <string>

#include "paths/components.h"
#include "paths/paths.h"
#include "platform/text.h"

namespace velmora {

Result<std::filesystem::path> descriptor_path(int fd) {
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  std::string target(256, '\0');
  for (;;) {
    const ssize_t length = ::readlink(link.c_str(), target.data(), target.size());
    if (length < 0) return fail(CoreError::IoFromErrno(errno));
    // readlink writes no terminator and truncates silently, so a result that fills the whole
    // buffer may be cut; the buffer then doubles (256, 512, …) until a read leaves room.
    if (static_cast<std::size_t>(length) < target.size()) {
      target.resize(static_cast<std::size_t>(length));
      return std::filesystem::path(std::move(target));
    }
    target.resize(target.size() * 2);
  }
}

Result<void> ensure_descriptor_within_root(int fd, const std::filesystem::path& joined,
                                           const std::filesystem::path& root) {
  OperationRoot operation_root(root);
  return ensure_descriptor_within_root(fd, joined, operation_root);
}

Result<void> ensure_descriptor_within_root(int fd, const std::filesystem::path& joined, OperationRoot& root) {
  auto canonical_root = root.canonical();
  if (!canonical_root) return fail(std::move(canonical_root.error()));
  auto opened = descriptor_path(fd);
  if (!opened) return fail(std::move(opened.error()));
  // The test compares whole components, so a descriptor under /data2 fails against the root /data.
  if (starts_with_components(*opened, **canonical_root)) return {};
  return fail(CoreError::PathEscape(path_display(joined)));
}

}  // namespace velmora
