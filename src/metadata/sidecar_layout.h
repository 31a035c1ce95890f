// Our own sidecar layout, read and written without a YAML parser or emitter: the fast pair
// behind deserialize_metadata and serialize_metadata (metadata/sidecar.h). Anything outside it
// goes to the general pair (metadata/sidecar_yaml.h); tests and the fuzz target hold each pair
// to the other.
#pragma once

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
std::optional<FileMetadata> read_sidecar_layout(std::string_view text);

// The sidecar's text written directly, when every text is plain-safe or needs double quotes
// with no escape but \" and \\; nothing otherwise. The text is what emit_sidecar_yaml
// writes for the same record wherever libyaml's emitter writes such a text unescaped.
std::optional<std::string> write_sidecar_layout(const FileMetadata& metadata);

}  // namespace velmora
