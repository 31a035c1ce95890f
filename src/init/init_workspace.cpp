#include "init/init_workspace.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>

#include "init/templates.h"
#include "paths/paths.h"
#include "platform/std_streams.h"
#include "platform/text.h"
#include "storage/mysql/mysql_store.h"

namespace velmora {

namespace fs = std::filesystem;

namespace {

Result<fs::path> current_directory() {
  std::error_code error;
  fs::path cwd = fs::current_path(error);
  if (error) return fail(CoreError::IoFromErrno(error.value()));
  return cwd;
}

// The kernel reads a path only up to its first NUL byte: such a path names
// nothing, and is never handed to a call that would act on its prefix.
bool is_existing_regular_file(const fs::path& path) {
  if (contains_nul(path)) return false;
  struct stat info{};
  return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

bool path_exists(const fs::path& path) {
  struct stat info{};
  return ::stat(path.c_str(), &info) == 0;
}

bool is_existing_directory(const fs::path& path) {
  struct stat info{};
  return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// mkdir -p that reports what mkdir(2) reports: a non-directory in the way is
// EEXIST (std::filesystem::create_directories would make that ENOTDIR).
Result<void> create_directory_tree(const fs::path& path) {
  if (path.empty()) return {};
  if (contains_nul(path)) return fail(CoreError::Io(nul_in_path_error()));
  if (::mkdir(path.c_str(), 0777) == 0) return {};
  int error = errno;
  if (error != ENOENT) {
    if (is_existing_directory(path)) return {};
    return fail(CoreError::IoFromErrno(error));
  }
  const fs::path parent = path.parent_path();
  if (parent == path) return fail(CoreError::IoFromErrno(ENOENT));
  if (auto created = create_directory_tree(parent); !created) return created;
  if (::mkdir(path.c_str(), 0777) == 0) return {};
  error = errno;
  if (is_existing_directory(path)) return {};
  return fail(CoreError::IoFromErrno(error));
}

// Creates or truncates the file and writes the whole text.
Result<void> write_whole_file(const fs::path& path, std::string_view text) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return fail(CoreError::IoFromErrno(errno));
  while (!text.empty()) {
    ssize_t written = ::write(fd, text.data(), text.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      int code = errno;
      ::close(fd);
      return fail(CoreError::IoFromErrno(code));
    }
    if (written == 0) {
      ::close(fd);
      return fail(CoreError::Io(IoError::write_zero()));
    }
    text.remove_prefix(static_cast<std::size_t>(written));
  }
  if (::close(fd) != 0 && errno != EINTR) return fail(CoreError::IoFromErrno(errno));
  return {};
}

// realpath(3): the empty path is "not found", as the platform reports it.
Result<fs::path> canonical_path(const fs::path& path) {
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (resolved == nullptr) return fail(CoreError::IoFromErrno(errno));
  fs::path result(resolved);
  std::free(resolved);
  return result;
}

}  // namespace

Result<void> bootstrap_mysql_schema(const Config& config) {
  const auto* mysql = std::get_if<MysqlBackendConfig>(&config.backend);
  if (mysql == nullptr) return fail(CoreError::Message("expected mysql backend config when bootstrapping schema"));
  return bootstrap_schema(mysql->host, mysql->port, mysql->user, mysql->password, mysql->database);
}

Result<void> init_workspace(const std::optional<std::string_view>& target, std::string_view backend) {
  fs::path directory;
  if (target) {
    directory = fs::path(std::string(*target));
  } else {
    auto cwd = current_directory();
    if (!cwd) return fail(std::move(cwd.error()));
    directory = std::move(*cwd);
  }

  if (is_existing_regular_file(directory)) {
    return fail(CoreError::Message(path_display(directory) + " is a file, expected a directory"));
  }
  if (auto created = create_directory_tree(directory); !created) return created;

  auto canonical_result = canonical_path(directory);
  if (!canonical_result) return fail(std::move(canonical_result.error()));
  const fs::path& canonical = *canonical_result;

  fs::path config_path = canonical / "config.yaml";
  if (path_exists(config_path)) {
    return fail(CoreError::Message("already initialized: " + path_display(config_path) + " exists"));
  }

  std::string name = ascii_lowercase(trim_unicode_whitespace(backend));
  if (name == "file") {
    fs::path data = canonical / "data";
    if (auto created = create_directory_tree(data); !created) return created;
    if (auto written = write_whole_file(config_path, kFileConfigTemplate); !written) return written;
    write_stdout("Initialized workspace at " + path_display(canonical) + "\n" + "  config: " +
                 path_display(config_path) + "\n" + "  data:   " + path_display(data) + "\n");
    return {};
  }
  if (name == "mysql") {
    if (auto written = write_whole_file(config_path, kMysqlConfigTemplate); !written) return written;
    {
      Result<Config> config = load_config(config_path);
      if (!config) return fail(std::move(config.error()));
      if (auto schema = bootstrap_mysql_schema(*config); !schema) return schema;
    }
    write_stdout("Initialized workspace at " + path_display(canonical) + "\n" + "  config: " +
                 path_display(config_path) + "\n" + "  backend:mysql (schema ensured)\n");
    return {};
  }
  return fail(CoreError::Message("invalid backend '" + name + "', expected 'file' or 'mysql'"));
}

}  // namespace velmora
