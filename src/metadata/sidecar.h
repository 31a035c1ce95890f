// The YAML sidecar that holds a stored file's metadata, and the digest of a content.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <string_view>

#include "error/core_error.h"
#include "metadata/file_metadata.h"
#include "platform/staged_file.h"

namespace velmora {

// SHA-256 as 64 lowercase hexadecimal digits.
std::string sha256_hex(std::string_view content);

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

// YAML text of a record, keys in field order, "sha256" left out when absent.
Result<std::string> serialize_metadata(const FileMetadata& metadata);

// A record from sidecar YAML text; the error is the YAML layer's text.
std::expected<FileMetadata, std::string> deserialize_metadata(std::string_view yaml_text);

// The sidecar `name` in the directory `dir` (a descriptor reached beneath the root). A symbolic
// link at `name` is not followed (the store follows links itself, within the root), and a
// file that is not regular is refused before a byte is read or written, so that a FIFO or a
// device never blocks or takes data. `dir_shown` is the directory's path as messages show it.
Result<FileMetadata> read_sidecar(int dir, const std::string& name, const std::filesystem::path& dir_shown);
// The same for a sidecar already opened (read from its start); `shown` is its path as messages
// show it.
Result<FileMetadata> read_sidecar_from(int fd, const std::filesystem::path& shown);

// The record's text written in full to a new file in `dir`, staged to take the place of the
// sidecar `name` there (StagedFile::create: `previous` is the sidecar there now, whose owner
// and permission bits the new file gets), and removed again if it is dropped unplaced. A
// listing never shows it (no name, or one that does not end in `metadata_suffix`).
Result<StagedFile> write_sidecar(const FileMetadata& metadata, int dir, const std::string& name,
                                 std::string_view metadata_suffix, const struct stat* previous = nullptr,
                                 bool owner_required = false, bool unnamed = false);

// The record's text written over the sidecar that `file` holds open (the new text, then the
// file cut to it), for a sidecar that no new file can replace.
Result<void> write_sidecar_in_place(const FileMetadata& metadata, int file);

}  // namespace velmora
