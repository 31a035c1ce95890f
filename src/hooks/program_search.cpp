#include "hooks/program_search.h"

#include <cerrno>

#include "platform/environment.h"
#include "platform/executable_file.h"

namespace velmora {

namespace {

// The search path that the C library uses when PATH is not set.
constexpr std::string_view kDefaultSearchPath = "/bin:/usr/bin";

}  // namespace

Result<std::string> find_program(std::string_view name, const std::vector<std::string>& environment,
                                 const std::filesystem::path& working_dir) {
  if (name.empty()) return fail(CoreError::IoFromErrno(ENOENT));
  // No C string can carry it: the start would fail the same way.
  if (name.find('\0') != std::string_view::npos) return fail(CoreError::IoFromErrno(EINVAL));
  if (name.find('/') != std::string_view::npos) return std::string(name);
  if (longer_than_file_name_limit(name)) return fail(CoreError::IoFromErrno(ENAMETOOLONG));

  std::string_view search_path = variable_in(environment, "PATH").value_or(kDefaultSearchPath);
  bool found_unexecutable = false;
  for (;;) {
    const std::size_t colon = search_path.find(':');
    const std::string_view directory = search_path.substr(0, colon);
    std::string candidate(directory);
    if (!candidate.empty()) candidate += '/';
    candidate += name;
    // A relative candidate is resolved where the process will run.
    const std::filesystem::path where =
        candidate.starts_with('/') ? std::filesystem::path(candidate) : working_dir / candidate;
    auto examined = check_executable(where);
    if (!examined) return fail(CoreError::Io(std::move(examined.error())));
    if (*examined == ExecutableCheck::Found) return candidate;
    if (*examined == ExecutableCheck::NotExecutable) found_unexecutable = true;
    if (colon == std::string_view::npos) break;
    search_path.remove_prefix(colon + 1);
  }
  return fail(CoreError::IoFromErrno(found_unexecutable ? EACCES : ENOENT));
}

}  // namespace velmora
