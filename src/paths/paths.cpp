#include "paths/paths.h"


#include <cerrno>
#include <vector>

#include "paths/components.h"
#include "platform/file_system.h"
#include "platform/text.h"

namespace velmora {

namespace {

Result<void> check_contained(const std::filesystem::path& canonical, const std::filesystem::path& canonical_root,
                             const std::filesystem::path& target) {
  if (starts_with_components(canonical, canonical_root)) return {};
  return fail(CoreError::PathEscape(path_display(target)));
}

std::filesystem::path join_under(const std::filesystem::path& root, std::string_view relative) {
  // path / "" would add a trailing separator; the root itself is the joined path of "".
  if (relative.empty()) return root;
  return root / relative;
}

}  // namespace

std::string normalize_relative_path(std::string_view path) {
  std::vector<std::string_view> kept;
  std::size_t start = 0;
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
  if (!normalized.ends_with('/')) normalized.push_back('/');
  return normalized;
}

Result<const std::filesystem::path*> OperationRoot::canonical() {
  if (!canonical_) {
    if (contains_nul(root_)) return fail(CoreError::Io(nul_in_path_error()));
    auto resolved = canonical_path(root_);
    if (!resolved) return fail(CoreError::Io(std::move(resolved.error())));
    canonical_ = std::move(*resolved);
  }
  return &*canonical_;
}

Result<void> ensure_within_root(const std::filesystem::path& target, const std::filesystem::path& root) {
  OperationRoot operation_root(root);
  return ensure_within_root(target, operation_root);
}

Result<void> ensure_within_root(const std::filesystem::path& target, OperationRoot& root) {
  auto canonical = root.canonical();
  if (!canonical) return fail(std::move(canonical.error()));
  const std::filesystem::path& canonical_root = **canonical;

  if (metadata_readable(target)) {
    auto canonical_target = canonical_path(target);
    if (!canonical_target) {
      if (canonical_target.error().is_not_found()) return fail(CoreError::NotFound(path_display(target)));
      return fail(CoreError::Io(std::move(canonical_target.error())));
    }
    return check_contained(*canonical_target, canonical_root, target);
  }

  // A missing target is judged by where it would be created: its nearest existing ancestor.
  std::filesystem::path ancestor = target;
  for (;;) {
    std::filesystem::path parent = ancestor.parent_path();
    if (parent == ancestor || parent.empty()) break;
    ancestor = std::move(parent);
    if (!metadata_readable(ancestor)) continue;
    auto canonical_ancestor = canonical_path(ancestor);
    if (!canonical_ancestor) return fail(CoreError::Io(std::move(canonical_ancestor.error())));
    return check_contained(*canonical_ancestor, canonical_root, target);
  }
  return fail(CoreError::PathEscape(path_display(target)));
}

Result<ResolvedPath> resolve_existing(std::string_view relative, const std::filesystem::path& root) {
  OperationRoot operation_root(root);
  return resolve_existing(relative, operation_root);
}

Result<ResolvedPath> resolve_existing(std::string_view relative, OperationRoot& root) {
  std::filesystem::path joined = join_under(root.path(), relative);
  if (auto checked = ensure_within_root(joined, root); !checked) return fail(std::move(checked.error()));
  return ResolvedPath{std::string(relative), std::move(joined)};
}

Result<ResolvedPath> resolve_for_write(const std::filesystem::path& root, std::string_view metadata_suffix,
                                       std::string_view path) {
  OperationRoot operation_root(root);
  return resolve_for_write(operation_root, metadata_suffix, path);
}

Result<ResolvedPath> resolve_for_write(OperationRoot& root, std::string_view metadata_suffix, std::string_view path) {
  std::string normalized = normalize_relative_path(path);
  // A sidecar name is refused before the file system is touched.
  if (ends_with_suffix(normalized, metadata_suffix)) return fail(CoreError::NotFound(std::move(normalized)));
  std::filesystem::path joined = join_under(root.path(), normalized);
  if (auto checked = ensure_within_root(joined, root); !checked) return fail(std::move(checked.error()));
  return ResolvedPath{std::move(normalized), std::move(joined)};
}

}  // namespace velmora
