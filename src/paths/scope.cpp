/*
 * Builds the user and session scope prefix and applies it to paths. Each segment must be a single
 * component that is not blank, and the prefix is "user" or "user/session". join_scope and
 * strip_scope_prefix then add that prefix to a normalized path or take it off again.
 */
#include "paths/scope.h"

#include "paths/paths.h"
#include "util/text.h"

namespace velmora {

Result<void> validate_scope_segment(std::string_view segment) {
  // The trim walks code points, so it only applies to valid UTF-8 (every text from Python is).
  const std::string_view trimmed = is_valid_utf8(segment) ? trim_unicode_whitespace(segment) : segment;
  if (trimmed.empty()) {
    return fail(CoreError::InvalidPath("user_id and session_id must be non-empty when provided"));
  }
  // A backslash is refused as well, although only "/" separates segments elsewhere.
  if (trimmed.find('/') != std::string_view::npos || trimmed.find('\\') != std::string_view::npos || trimmed == "." ||
      trimmed == "..") {
    return fail(CoreError::InvalidPath("invalid scope segment '" + std::string(trimmed) +
                                       "': must be a single path component"));
  }
  return {};
}

Result<std::optional<std::string>> build_scope_prefix(const std::optional<std::string_view>& user_id,
                                                      const std::optional<std::string_view>& session_id) {
  // With no user_id there is no scope, and session_id is not even validated.
  if (!user_id) return std::optional<std::string>();
  if (auto valid = validate_scope_segment(*user_id); !valid) return fail(std::move(valid.error()));
  // The segments enter the prefix untrimmed: the trimmed form is only what is tested.
  std::string prefix(*user_id);
  if (session_id) {
    if (auto valid = validate_scope_segment(*session_id); !valid) return fail(std::move(valid.error()));
    prefix.push_back('/');
    prefix.append(*session_id);
  }
  return std::optional<std::string>(std::move(prefix));
}

std::string join_scope(const std::optional<std::string_view>& prefix, std::string_view path) {
  std::string normalized = normalize_relative_path(path);
  if (!prefix) return normalized;
  // An empty path, or one that cancels out such as "a/..", names the scope itself.
  if (normalized.empty()) return std::string(*prefix);
  std::string joined(*prefix);
  joined.push_back('/');
  joined.append(normalized);
  return joined;
}

std::string strip_scope_prefix(const std::optional<std::string_view>& prefix, std::string_view path) {
  if (!prefix) return std::string(path);
  if (path == *prefix) return std::string();
  // Only a match on a whole segment is stripped: with prefix "u1", the path "u1/x" becomes "x"
  // while "u10/x" is returned unchanged.
  if (path.size() > prefix->size() && path.starts_with(*prefix) && path[prefix->size()] == '/') {
    return std::string(path.substr(prefix->size() + 1));
  }
  return std::string(path);
}

}  // namespace velmora
