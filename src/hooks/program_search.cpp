#include "hooks/program_search.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "hooks/hook_environment.h"

namespace velmora {

namespace {

// The search path that the C library uses when PATH is not set.
constexpr std::string_view kDefaultSearchPath = "/bin:/usr/bin";

enum class Candidate { Found, Missing, NotExecutable };

// What execve would make of `path` (relative to `working_dir` when it is relative), without
// starting anything: the errors that let execvp go on searching are Missing or NotExecutable.
std::expected<Candidate, int> examine(const std::string& path, const std::filesystem::path& working_dir) {
  const std::filesystem::path where = path.starts_with('/') ? std::filesystem::path(path) : working_dir / path;
  struct stat info {};
  if (::stat(where.c_str(), &info) != 0) {
    switch (errno) {
      case ENOENT:
      case ENOTDIR:
      case ESTALE:
      case ENODEV:
      case ETIMEDOUT:
        return Candidate::Missing;
      case EACCES:
        return Candidate::NotExecutable;
      default:
        return std::unexpected(errno);
    }
  }
  if (!S_ISREG(info.st_mode)) return Candidate::NotExecutable;
  if (::faccessat(AT_FDCWD, where.c_str(), X_OK, AT_EACCESS) != 0) return Candidate::NotExecutable;
  return Candidate::Found;
}

}  // namespace

Result<std::string> find_program(std::string_view name, const std::vector<std::string>& environment,
                                 const std::filesystem::path& working_dir) {
  if (name.empty()) return fail(CoreError::IoFromErrno(ENOENT));
  // No C string can carry it: the start would fail the same way.
  if (name.find('\0') != std::string_view::npos) return fail(CoreError::IoFromErrno(EINVAL));
  if (name.find('/') != std::string_view::npos) return std::string(name);
  if (name.size() > NAME_MAX) return fail(CoreError::IoFromErrno(ENAMETOOLONG));

  std::string_view search_path = find_variable(environment, "PATH").value_or(kDefaultSearchPath);
  bool found_unexecutable = false;
  for (;;) {
    const std::size_t colon = search_path.find(':');
    const std::string_view directory = search_path.substr(0, colon);
    std::string candidate(directory);
    if (!candidate.empty()) candidate += '/';
    candidate += name;
    auto examined = examine(candidate, working_dir);
    if (!examined) return fail(CoreError::IoFromErrno(examined.error()));
    if (*examined == Candidate::Found) return candidate;
    if (*examined == Candidate::NotExecutable) found_unexecutable = true;
    if (colon == std::string_view::npos) break;
    search_path.remove_prefix(colon + 1);
  }
  return fail(CoreError::IoFromErrno(found_unexecutable ? EACCES : ENOENT));
}

}  // namespace velmora
