// The two readers behind deserialize_metadata: one for the exact layout that
// serialize_metadata writes, and the YAML event reader for everything else.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "metadata/file_metadata.h"

namespace velmora {

// Reads a sidecar laid out exactly as serialize_metadata writes it: one "key: value" line
// per field, keys in field order with "sha256" last or absent; texts plain where
// is_plain_safe_text allows and otherwise double-quoted on one line with the emitter's
// escapes; date-times and the size as plain tokens. Anything else, valid YAML or not, gives
// nothing, and the caller reads it with read_sidecar_yaml instead. A record that this reader
// gives is always the one that read_sidecar_yaml gives for the same text.
std::optional<FileMetadata> read_emitted_sidecar(std::string_view text);

// Any YAML document, through libyaml's event parser; the error is the YAML layer's text.
std::expected<FileMetadata, std::string> read_sidecar_yaml(std::string_view text);

}  // namespace velmora
