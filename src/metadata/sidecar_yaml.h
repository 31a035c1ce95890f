// Sidecars as any YAML document: the general pair behind deserialize_metadata and
// serialize_metadata (metadata/sidecar.h), for everything that our own layout does not cover.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "metadata/file_metadata.h"

namespace velmora {

// Any YAML document, through the YAML node and record layer; the error is that layer's text.
std::expected<FileMetadata, std::string> read_sidecar_yaml(std::string_view text);

// The sidecar's text through libyaml's emitter, for any record; the error is libyaml's text.
std::expected<std::string, std::string> emit_sidecar_yaml(const FileMetadata& metadata);

}  // namespace velmora
