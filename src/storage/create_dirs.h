// Directory creation with every missing ancestor.
#pragma once

#include <filesystem>

#include "error/core_error.h"

namespace velmora {

// Creates `path` and its missing ancestors; an existing directory is no error. A name that
// exists as anything else (a file, a dangling link) fails with the error of its mkdir, and
// mkdir never follows a link, so nothing is created through one.
Result<void> create_dir_all(const std::filesystem::path& path);

}  // namespace velmora
