// Reading and replacing a small file whole, with one open each.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "error/core_error.h"

namespace velmora {

// The file's bytes: one open, one fstat to size the buffer, then reads to the end.
std::expected<std::string, IoError> read_whole_file(const std::filesystem::path& path);

// Creates the file or overwrites it from the start, cuts it to the length of `bytes`
// and closes it: afterwards it holds exactly `bytes`. A symbolic link at `path` is not
// followed (ELOOP).
std::expected<void, IoError> replace_whole_file(const std::filesystem::path& path, std::string_view bytes);

}  // namespace velmora
