#include "paths/descriptor_path.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <string>

#include "paths/components.h"
#include "paths/paths.h"
#include "platform/text.h"

namespace velmora {

namespace {

struct FreeDeleter {
  void operator()(char* p) const { std::free(p); }
};

}  // namespace

Result<std::filesystem::path> descriptor_path(int fd) {
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  std::string target(256, '\0');
  for (;;) {
    const ssize_t length = ::readlink(link.c_str(), target.data(), target.size());
    if (length < 0) return fail(CoreError::IoFromErrno(errno));
    if (static_cast<std::size_t>(length) < target.size()) {
      target.resize(static_cast<std::size_t>(length));
      return std::filesystem::path(std::move(target));
    }
    target.resize(target.size() * 2);
  }
}

Result<void> ensure_descriptor_within_root(int fd, const std::filesystem::path& joined,
                                           const std::filesystem::path& root) {
  if (contains_nul(root)) return fail(CoreError::Io(nul_in_path_error()));
  std::unique_ptr<char, FreeDeleter> canonical_root(::realpath(root.c_str(), nullptr));
  if (!canonical_root) return fail(CoreError::IoFromErrno(errno));
  auto opened = descriptor_path(fd);
  if (!opened) return fail(std::move(opened.error()));
  if (starts_with_components(*opened, std::filesystem::path(canonical_root.get()))) return {};
  return fail(CoreError::PathEscape(path_display(joined)));
}

}  // namespace velmora
