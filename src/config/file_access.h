// The file-system queries that loading a configuration needs.
#pragma once

#include <expected>
#include <filesystem>
#include <string>

#include "error/core_error.h"

namespace velmora {

// The whole file as text; bytes that are not UTF-8 fail with
// "stream did not contain valid UTF-8".
std::expected<std::string, IoError> read_utf8_file(const std::filesystem::path& path);

// The absolute path with every symbolic link, "." and ".." resolved.
std::expected<std::filesystem::path, IoError> canonical_path(const std::filesystem::path& path);

// Both follow symbolic links; a query that fails answers false.
bool is_existing_directory(const std::filesystem::path& path);
bool is_existing_regular_file(const std::filesystem::path& path);

std::expected<std::filesystem::path, IoError> current_directory();

}  // namespace velmora
