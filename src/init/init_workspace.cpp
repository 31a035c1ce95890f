/*
 * Sets up a workspace directory: the given target or the current directory, refused when it names
 * a regular file, then created and canonicalised, and refused again when config.yaml already
 * exists there. The backend name is trimmed and lowercased, so " File " selects file. For file it
 * creates data and writes the file template; for mysql it writes the mysql template, reads it back
 * through load_config and runs the schema step with the settings read. The printed paths are the
 * canonical ones.
 */
#include "init/init_workspace.h"

#include <filesystem>
#include <type_traits>

#include "config/config.h"
#include "init/templates.h"
#include "platform/file_system.h"
#include "platform/std_streams.h"
#include "storage/mysql/schema.h"
#include "util/text.h"

namespace velmora {

namespace fs = std::filesystem;

namespace {

// The database and table that the MySQL section of `config` names, made by the store's own schema step.
Result<void> ensure_configured_schema(const Config& config) {
  const auto* mysql = std::get_if<MysqlBackendConfig>(&config.backend);
  if (mysql == nullptr) return fail(CoreError::Message("expected mysql backend config when bootstrapping schema"));
  return ensure_schema(mysql->host, mysql->port, mysql->user, mysql->password, mysql->database);
}

// The platform's file-system errors are Io errors here, shown without the path.
template <typename T>
Result<T> as_io(std::expected<T, IoError> result) {
  if (!result) return fail(CoreError::Io(std::move(result.error())));
  // if constexpr picks the void branch at compile time, since an expected<void> has no value to
  // move out.
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return std::move(*result);
  }
}

}  // namespace

Result<void> init_workspace(const std::optional<std::string_view>& target, std::string_view backend) {
  fs::path directory;
  if (target) {
    directory = fs::path(std::string(*target));
  } else {
    auto cwd = as_io(current_directory());
    if (!cwd) return fail(std::move(cwd.error()));
    directory = std::move(*cwd);
  }

  // A regular file at the path gets this message instead of reaching create_dir_all.
  if (names_regular_file(directory)) {
    return fail(CoreError::Message(path_display(directory) + " is a file, expected a directory"));
  }
  if (auto created = as_io(create_dir_all(directory)); !created) return created;

  // Resolved only after the directory exists; config.yaml and data are placed under the resolved
  // path.
  auto canonical_result = as_io(canonical_path(directory));
  if (!canonical_result) return fail(std::move(canonical_result.error()));
  const fs::path& canonical = *canonical_result;

  fs::path config_path = canonical / "config.yaml";
  // Checked before anything is written, so an existing config.yaml is never replaced.
  if (metadata_readable(config_path)) {
    return fail(CoreError::Message("already initialized: " + path_display(config_path) + " exists"));
  }

  std::string name = ascii_lowercase(trim_unicode_whitespace(backend));
  if (name == "file") {
    fs::path data = canonical / "data";
    if (auto created = as_io(create_dir_all(data)); !created) return created;
    // data is created before config.yaml is written, so a failure creating it leaves no config and
    // init can simply be run again.
    if (auto written = as_io(write_new_file(config_path, kFileConfigTemplate)); !written) return written;
    write_stdout("Initialized workspace at " + path_display(canonical) + "\n" +
                 "  config: " + path_display(config_path) + "\n" + "  data:   " + path_display(data) + "\n");
    return {};
  }
  if (name == "mysql") {
    if (auto written = as_io(write_new_file(config_path, kMysqlConfigTemplate)); !written) return written;
    {
      // Reading the written file back gives the settings a later load sees; if the schema step
      // fails, config.yaml stays, so running init again reports already initialized.
      Result<Config> config = load_config(config_path);
      if (!config) return fail(std::move(config.error()));
      if (auto schema = ensure_configured_schema(*config); !schema) return schema;
    }
    write_stdout("Initialized workspace at " + path_display(canonical) + "\n" +
                 "  config: " + path_display(config_path) + "\n" + "  backend:mysql (schema ensured)\n");
    return {};
  }
  // The message shows the normalised name: " Foo " is reported as 'foo'.
  return fail(CoreError::Message("invalid backend '" + name + "', expected 'file' or 'mysql'"));
}

}  // namespace velmora
