// The file-system calls that the core shares: queries, canonical paths, directory creation
// and whole-file reads and writes. Every path holding a NUL byte is refused here, because the
// kernel would read it only up to the NUL and act on another file (or a directory above a root).
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "error/core_error.h"
#include "platform/os_result.h"

namespace velmora {

bool contains_nul(const std::filesystem::path& path);
IoError nul_in_path_error();

// Metadata queries that follow symbolic links; a query that fails answers false.
bool metadata_readable(const std::filesystem::path& path);
bool names_directory(const std::filesystem::path& path);
bool names_regular_file(const std::filesystem::path& path);

// The absolute path with every symbolic link, "." and ".." resolved (realpath: the empty
// path is "not found").
OsResult<std::filesystem::path> canonical_path(const std::filesystem::path& path);

OsResult<std::filesystem::path> current_directory();

// Creates `path` and its missing ancestors; an existing directory is no error. A name that
// exists as anything else (a file, a dangling link) fails with the error of its mkdir, and
// mkdir never follows a link, so nothing is created through one.
OsResult<void> create_dir_all(const std::filesystem::path& path);

// The file's bytes: one open, one fstat to size the buffer, then reads to the end.
OsResult<std::string> read_whole_file(const std::filesystem::path& path);

// As read_whole_file; bytes that are not UTF-8 fail with "stream did not contain valid UTF-8".
OsResult<std::string> read_utf8_file(const std::filesystem::path& path);

// Creates the file (following a link at `path`) or truncates it, then writes `bytes`.
OsResult<void> write_new_file(const std::filesystem::path& path, std::string_view bytes);

}  // namespace velmora
