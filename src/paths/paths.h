// Workspace paths: normalisation and resolution under a root with a containment test.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "error/core_error.h"
#include "platform/file_system.h"

namespace velmora {

// A normalised relative path placed under a root.
struct ResolvedPath {
  std::string relative;           // the normalised relative path
  std::filesystem::path joined;   // root joined with it (the root itself for "")
};

// The root of one store operation. Its canonical path is found when a step first needs it
// and reused by the later steps of that operation, so one write canonicalises its root once
// instead of at every resolution and descriptor check. Nothing outlives the operation: a
// root moved or replaced between calls is seen by the next call. A failure is not kept
// either; the next step that asks tries again.
class OperationRoot {
 public:
  explicit OperationRoot(const std::filesystem::path& root) : root_(root) {}
  OperationRoot(const OperationRoot&) = delete;
  OperationRoot& operator=(const OperationRoot&) = delete;

  // The root as configured: every joined path is built from it.
  const std::filesystem::path& path() const { return root_; }
  // The canonical root, or Io when it cannot be canonicalised.
  Result<const std::filesystem::path*> canonical();

 private:
  const std::filesystem::path& root_;
  std::optional<std::filesystem::path> canonical_;
};

// Drops empty and "." segments; ".." removes the last kept segment. Only "/" separates.
std::string normalize_relative_path(std::string_view path);

// The normalised scope followed by "/", or nothing for an absent or empty scope.
std::optional<std::string> list_scope_prefix(const std::optional<std::string_view>& scope);

// Succeeds when the target, or its nearest existing ancestor, lies inside the canonical root.
Result<void> ensure_within_root(const std::filesystem::path& target, const std::filesystem::path& root);
Result<void> ensure_within_root(const std::filesystem::path& target, OperationRoot& root);

// `relative` must already be normalised; a missing target is no error.
Result<ResolvedPath> resolve_existing(std::string_view relative, const std::filesystem::path& root);
Result<ResolvedPath> resolve_existing(std::string_view relative, OperationRoot& root);

// Normalises, refuses a name ending in the metadata suffix (NotFound) before touching
// the file system, then resolves like resolve_existing.
Result<ResolvedPath> resolve_for_write(const std::filesystem::path& root, std::string_view metadata_suffix,
                                       std::string_view path);
Result<ResolvedPath> resolve_for_write(OperationRoot& root, std::string_view metadata_suffix, std::string_view path);

// True when `text` ends with `suffix`, byte for byte (every text ends with "").
inline bool ends_with_suffix(std::string_view text, std::string_view suffix) { return text.ends_with(suffix); }

}  // namespace velmora
