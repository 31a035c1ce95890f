// The user/session scope prefix of a workspace.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "error/core_error.h"

namespace velmora {

// Absent without a user id; "user" or "user/session" (untrimmed) otherwise. Errors are InvalidPath.
Result<std::optional<std::string>> build_scope_prefix(const std::optional<std::string_view>& user_id,
                                                      const std::optional<std::string_view>& session_id);

Result<void> validate_scope_segment(std::string_view segment);

// The normalised path inside the scope.
std::string join_scope(const std::optional<std::string_view>& prefix, std::string_view path);

// The path relative to the scope; a path of another scope is returned unchanged.
std::string strip_scope_prefix(const std::optional<std::string_view>& prefix, std::string_view path);

}  // namespace velmora
