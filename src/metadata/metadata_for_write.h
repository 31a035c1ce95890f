// The record that a file-store write stores in the sidecar.
#pragma once

#include <string_view>

#include "metadata/file_metadata.h"

namespace velmora {

// The record a file-store write stores: keeps created_by/created_at of `previous`, the old
// sidecar's record, where there is one (null where there is none or it did not read; such a
// write starts a fresh record).
FileMetadata metadata_for_write(const FileMetadata* previous, std::string_view relative, std::string_view new_content,
                                std::string_view created_by, std::string_view desc);

}  // namespace velmora
