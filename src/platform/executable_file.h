// What execve would make of a file, asked without starting anything.
#pragma once

#include <expected>
#include <filesystem>

namespace velmora {

enum class ExecutableCheck { Found, Missing, NotExecutable };

// Found: `path` is a regular file that we may execute. Missing and NotExecutable are the
// failures that let execvp go on searching (ENOENT, ENOTDIR, ESTALE, ENODEV and ETIMEDOUT; EACCES,
// or a file that is not regular or not executable by us); any other failure is its error number.
std::expected<ExecutableCheck, int> check_executable(const std::filesystem::path& path);

}  // namespace velmora
