/*
 * Text operations on workspace paths: a relative path is normalized segment by segment, a list
 * scope becomes a prefix ending in "/", and a relative path is joined under the root.
 */
#include "paths/paths.h"

#include <vector>

namespace velmora {

std::string normalize_relative_path(std::string_view path) {
  std::vector<std::string_view> kept;
  std::size_t start = 0;
  // The test uses <= so the piece after the last slash, even an empty one, is visited. For
  // example, "a/./b/../c" keeps a and c and yields "a/c", and a leading ".." with nothing kept is
  // dropped.
  while (start <= path.size()) {
    std::size_t slash = path.find('/', start);
    if (slash == std::string_view::npos) slash = path.size();
    const std::string_view piece = path.substr(start, slash - start);
    if (piece == "..") {
      if (!kept.empty()) kept.pop_back();
    } else if (!piece.empty() && piece != ".") {
      kept.push_back(piece);
    }
    start = slash + 1;
  }
  std::string out;
  out.reserve(path.size());
  for (std::size_t i = 0; i < kept.size(); ++i) {
    if (i > 0) out.push_back('/');
    out.append(kept[i]);
  }
  return out;
}

std::optional<std::string> list_scope_prefix(const std::optional<std::string_view>& scope) {
  if (!scope) return std::nullopt;
  std::string normalized = normalize_relative_path(*scope);
  if (normalized.empty()) return std::nullopt;
  // A normalized path never ends in "/", so this always adds exactly one.
  if (!normalized.ends_with('/')) normalized.push_back('/');
  return normalized;
}

std::filesystem::path join_under(const std::filesystem::path& root, std::string_view relative) {
  // path / "" would add a trailing separator; the root itself is the joined path of "".
  if (relative.empty()) return root;
  return root / relative;
}

}  // namespace velmora
