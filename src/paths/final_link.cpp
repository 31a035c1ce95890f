#include "paths/final_link.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <expected>
#include <string>

#include "paths/paths.h"
#include "platform/text.h"

namespace velmora {

namespace {

// As many links as the kernel itself follows in one lookup.
constexpr int kMaxLinkHops = 40;

// The text of a symbolic link, or the errno of readlink.
std::expected<std::string, int> read_link(const std::filesystem::path& path, std::size_t size_hint) {
  std::string target(size_hint > 0 ? size_hint : 256, '\0');
  for (;;) {
    const ssize_t length = ::readlink(path.c_str(), target.data(), target.size());
    if (length < 0) return std::unexpected(errno);
    if (static_cast<std::size_t>(length) < target.size()) {
      target.resize(static_cast<std::size_t>(length));
      return target;
    }
    target.resize(target.size() * 2);  // the link was replaced by a longer one
  }
}

}  // namespace

Result<std::filesystem::path> check_final_link_within_root(const std::filesystem::path& joined,
                                                           const std::filesystem::path& root) {
  OperationRoot operation_root(root);
  return check_final_link_within_root(joined, operation_root);
}

Result<std::filesystem::path> check_final_link_within_root(const std::filesystem::path& joined, OperationRoot& root) {
  std::filesystem::path current = joined;
  for (int hop = 0;; ++hop) {
    struct stat st;
    // Nothing there, or not a link: creating (or opening) lands exactly here. Any other
    // lstat failure is left for the open to report.
    if (::lstat(current.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return current;
    if (hop == kMaxLinkHops) return fail(CoreError::IoFromErrno(ELOOP));

    auto target = read_link(current, static_cast<std::size_t>(st.st_size) + 1);
    if (!target) {
      // Replaced by something that is no link since the lstat: look again.
      if (target.error() == EINVAL || target.error() == ENOENT) continue;
      return fail(CoreError::IoFromErrno(target.error()));
    }

    // A relative link is read from the directory that holds it.
    std::filesystem::path next(std::move(*target));
    if (next.is_relative()) next = current.parent_path() / next;
    if (auto inside = ensure_within_root(next, root); !inside) {
      if (inside.error().kind() == ErrorKind::PathEscape) return fail(CoreError::PathEscape(path_display(joined)));
      return fail(std::move(inside.error()));
    }
    current = std::move(next);
  }
}

}  // namespace velmora
