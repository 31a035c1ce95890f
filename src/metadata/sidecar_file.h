// Sidecar files on disk, reached through the descriptor of their directory: read whole,
// written whole.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "error/core_error.h"
#include "metadata/file_metadata.h"
#include "platform/file_status.h"
#include "platform/staged_file.h"

namespace velmora {

// The sidecar `name` in the directory `dir` (a descriptor reached beneath the root). A symbolic
// link at `name` is not followed (the store follows links itself, within the root), and a
// file that is not regular is refused before a byte is read or written, so that a FIFO or a
// device never blocks or takes data. `dir_shown` is the directory's path as messages show it.
Result<FileMetadata> read_sidecar(int dir, const std::string& name, const std::filesystem::path& dir_shown);
// The same for a sidecar already opened (read from its start); `shown` is its path as messages
// show it.
Result<FileMetadata> read_sidecar_from(int fd, const std::filesystem::path& shown);

// The record's text written in full to a new file in `dir`, staged to take the place of the
// sidecar `name` there (StagedFile::create: `previous` is the sidecar there now, whose owner,
// permission bits and attributes the new file gets), and removed again if it is dropped
// unplaced. A listing never shows it (no name, or a staging name).
Result<StagedFile> write_sidecar(const FileMetadata& metadata, int dir, const std::string& name,
                                 const FileToReplace* previous = nullptr, bool keep_all_required = false,
                                 bool unnamed = false);

// The record's text written over the sidecar that `file` holds open (the new text, then the
// file cut to it), for a sidecar that no new file can replace.
Result<void> write_sidecar_in_place(const FileMetadata& metadata, int file);

}  // namespace velmora
