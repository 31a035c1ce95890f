// Where a hook's program lies: the search that execvp would make, done before the start.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "error/core_error.h"

namespace velmora {

// The path to start for `name`, as execvp finds it with `environment` as the process
// environment: a name with a slash is taken as it is (the process resolves it in its
// working directory); a bare name is looked up on PATH ("/bin:/usr/bin" without one), an
// empty or relative entry being taken from `working_dir`, where the process will run.
// The first regular file that we may execute wins. Fails with ENOENT when nothing is found,
// EACCES when only files we may not execute are, and the error of a lookup that fails
// otherwise (ENAMETOOLONG, ELOOP), as execvp would.
Result<std::string> find_program(std::string_view name, const std::vector<std::string>& environment,
                                 const std::filesystem::path& working_dir);

}  // namespace velmora
