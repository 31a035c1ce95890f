// The text of a metadata sidecar: a record written as YAML, and the record read back.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "error/core_error.h"
#include "metadata/file_metadata.h"

namespace velmora {

// YAML text of a record, keys in field order, "sha256" left out when absent.
Result<std::string> serialize_metadata(const FileMetadata& metadata);

// A record from sidecar YAML text; the error is the YAML layer's text.
std::expected<FileMetadata, std::string> deserialize_metadata(std::string_view yaml_text);

}  // namespace velmora
