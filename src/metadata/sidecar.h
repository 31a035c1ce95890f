// The YAML sidecar that holds a stored file's metadata, and the digest of a content.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "error/core_error.h"
#include "metadata/file_metadata.h"
#include "paths/paths.h"

namespace velmora {

// SHA-256 as 64 lowercase hexadecimal digits.
std::string sha256_hex(std::string_view content);

// The sidecar's joined path: relative + suffix resolved under root (resolve_existing).
Result<std::filesystem::path> sidecar_path(const std::filesystem::path& root, std::string_view metadata_suffix,
                                           std::string_view relative);
Result<std::filesystem::path> sidecar_path(OperationRoot& root, std::string_view metadata_suffix,
                                           std::string_view relative);

// The record a file-store write stores; keeps created_by/created_at of a sidecar that reads.
Result<FileMetadata> metadata_for_write(const std::filesystem::path& root, std::string_view metadata_suffix,
                                        std::string_view relative, std::string_view new_content,
                                        std::string_view created_by, std::string_view desc);
// The same, for a write that has already computed its sidecar's path with sidecar_path.
FileMetadata metadata_for_write(const std::filesystem::path& sidecar, std::string_view relative,
                                std::string_view new_content, std::string_view created_by, std::string_view desc);

// YAML text of a record, keys in field order, "sha256" left out when absent.
Result<std::string> serialize_metadata(const FileMetadata& metadata);

// A record from sidecar YAML text; the error is the YAML layer's text.
std::expected<FileMetadata, std::string> deserialize_metadata(std::string_view yaml_text);

Result<void> write_sidecar(const FileMetadata& metadata, const std::filesystem::path& path);
Result<FileMetadata> read_sidecar(const std::filesystem::path& path);

}  // namespace velmora
