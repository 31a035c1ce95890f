// Whether a file can be created in a directory.
#pragma once

#include <expected>
#include <filesystem>
#include <string_view>

#include "error/core_error.h"

namespace velmora {

inline constexpr std::string_view kWriteProbeName = ".ws_write_test";

// Creates an empty file in `directory` and removes it again. The probe never
// touches a file that was there before: it is created only when its name is
// free, and when ".ws_write_test" is taken (a stored file, or another load
// probing the same directory) another unused name is tried. The error is the
// one of the failed creation.
std::expected<void, IoError> probe_writable(const std::filesystem::path& directory);

}  // namespace velmora
