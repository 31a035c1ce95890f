// The statement texts of the MySQL store, byte for byte as they are sent.
#pragma once

#include <string_view>

namespace velmora::sql {

inline constexpr std::string_view kSelectOne = "SELECT 1";

inline constexpr std::string_view kSelectContent = "SELECT content FROM workspace_files WHERE relative_path = ?";

// A scoped read takes the stored key with the text, from the same row, to check it is the scope's.
inline constexpr std::string_view kSelectKeyAndContent =
    "SELECT relative_path, content FROM workspace_files WHERE relative_path = ?";

inline constexpr std::string_view kListAll =
    "SELECT relative_path, created_by, description, created_at, updated_at, size_bytes, sha256\n"
    "                     FROM workspace_files\n"
    "                     ORDER BY relative_path";

inline constexpr std::string_view kListScope =
    "SELECT relative_path, created_by, description, created_at, updated_at, size_bytes, sha256\n"
    "                     FROM workspace_files\n"
    "                     WHERE relative_path = ? OR relative_path LIKE ?\n"
    "                     ORDER BY relative_path";

inline constexpr std::string_view kSelectForUpdate =
    "SELECT content, created_by, created_at FROM workspace_files WHERE relative_path = ? FOR UPDATE";

// A scoped write or remove locks the row and takes its stored key, to check it is the scope's.
inline constexpr std::string_view kSelectKeyForUpdate =
    "SELECT relative_path FROM workspace_files WHERE relative_path = ? FOR UPDATE";

inline constexpr std::string_view kUpdate =
    "UPDATE workspace_files\n"
    "                     SET content = ?, description = ?, updated_at = ?, size_bytes = ?, sha256 = ?\n"
    "                     WHERE relative_path = ?";

// A scoped write changes the row its locking read returned and no other: the stored key, compared
// byte for byte (the key collation would also match another scope's key).
inline constexpr std::string_view kUpdateLocked =
    "UPDATE workspace_files\n"
    "                     SET content = ?, description = ?, updated_at = ?, size_bytes = ?, sha256 = ?\n"
    "                     WHERE relative_path = BINARY ?";

inline constexpr std::string_view kInsert =
    "INSERT INTO workspace_files\n"
    "                     (relative_path, content, created_by, description, created_at, updated_at, size_bytes, "
    "sha256)\n"
    "                     VALUES (?, ?, ?, ?, ?, ?, ?, ?)";

inline constexpr std::string_view kDelete = "DELETE FROM workspace_files WHERE relative_path = ?";

// A scoped remove deletes the row its locking read returned, by its stored key, byte for byte.
inline constexpr std::string_view kDeleteLocked = "DELETE FROM workspace_files WHERE relative_path = BINARY ?";

}  // namespace velmora::sql
