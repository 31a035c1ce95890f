// Workspace paths: the text operations on them.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace velmora {

// Drops empty and "." segments; ".." removes the last kept segment. Only "/" separates.
std::string normalize_relative_path(std::string_view path);

// The normalised scope followed by "/", or nothing for an absent or empty scope.
std::optional<std::string> list_scope_prefix(const std::optional<std::string_view>& scope);

// The root joined with a normalised relative path (the root itself for ""): the text that
// messages show for a path under the root.
std::filesystem::path join_under(const std::filesystem::path& root, std::string_view relative);

// True when `text` ends with `suffix`, byte for byte (every text ends with "").
inline bool ends_with_suffix(std::string_view text, std::string_view suffix) { return text.ends_with(suffix); }

}  // namespace velmora
