// The record that a file-store write stores in the sidecar.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "metadata/file_metadata.h"

namespace velmora {

// The record a file-store write stores: keeps created_by/created_at of the old sidecar
// `name` in the directory `dir` when it reads (a missing, damaged or special file starts a
// fresh record). `dir_shown` is the directory's path as messages show it.
FileMetadata metadata_for_write(int dir, const std::string& name, const std::filesystem::path& dir_shown,
                                std::string_view relative, std::string_view new_content, std::string_view created_by,
                                std::string_view desc);
// As above, with the old sidecar's record already read: `previous` is null where there is none
// (or it did not read).
FileMetadata metadata_for_write(const FileMetadata* previous, std::string_view relative, std::string_view new_content,
                                std::string_view created_by, std::string_view desc);

}  // namespace velmora
