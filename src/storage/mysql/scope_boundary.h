// The rows a scoped MySQL workspace may reach, told apart by the bytes of their stored keys.
#pragma once

#include <optional>
#include <string_view>

namespace velmora {

// The scope prefix of a scoped workspace; absent for an unscoped one. The key column's collation
// counts other prefixes equal to this one (other letter case, accents, ignorable characters), so
// the server's comparison alone would hand one user's rows to another.
using ScopeBoundary = std::optional<std::string_view>;

// True when `stored_key` is the prefix itself or lies under it, byte for byte. Within the scope,
// keys still compare under the collation.
inline bool within_scope(const ScopeBoundary& boundary, std::string_view stored_key) {
  if (!boundary) return true;
  const std::string_view prefix = *boundary;
  if (!stored_key.starts_with(prefix)) return false;
  return stored_key.size() == prefix.size() || stored_key[prefix.size()] == '/';
}

}  // namespace velmora
