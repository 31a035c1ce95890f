// What execve would make of a file, asked without starting anything.
#pragma once

#include <filesystem>
#include <string_view>

#include "platform/os_result.h"

namespace velmora {

enum class ExecutableCheck { Found, Missing, NotExecutable };

// Found: `path` is a regular file that we may execute. Missing and NotExecutable are the
// failures that let execvp go on searching (ENOENT, ENOTDIR, ESTALE, ENODEV and ETIMEDOUT; EACCES,
// or a file that is not regular or not executable by us); any other failure is the error.
OsResult<ExecutableCheck> check_executable(const std::filesystem::path& path);

// True when `name` is longer than one file name may be: no search can find it (execvp fails with
// ENAMETOOLONG without trying a directory).
bool longer_than_file_name_limit(std::string_view name);

}  // namespace velmora
