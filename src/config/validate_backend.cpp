/*
 * Turns a raw backend record into a validated BackendConfig. validate_backend unwraps the raw
 * layout, which is either a wrapper holding a variant record or a bare file or mysql record, and
 * sends each to its validator through one generic lambda. The file validator resolves
 * workspace_dir against base_dir when it is relative, canonicalises it, then checks that it is a
 * directory and that it is writable, in that order. Each failure is a Message error. The mysql
 * validator checks the type and the required fields.
 */
#include <type_traits>
#include <utility>
#include <variant>

#include "config/validate.h"
#include "config/write_probe.h"
#include "platform/file_system.h"
#include "util/text.h"

namespace velmora {

Result<BackendConfig> validate_file_backend(RawFileBackend raw, const std::filesystem::path& base_dir,
                                            const std::filesystem::path& config_path) {
  if (raw.type != "file") {
    return fail(CoreError::Message("unknown backend type '" + raw.type + "' in " + path_display(config_path)));
  }
  const std::filesystem::path configured(raw.workspace_dir);
  // A relative workspace_dir such as "data" with base_dir "/etc/app" becomes "/etc/app/data"; an
  // absolute one is kept as it is.
  const std::filesystem::path joined = configured.is_absolute() ? configured : base_dir / configured;
  auto canonical = canonical_path(joined);
  if (!canonical) {
    return fail(CoreError::Message("workspace_dir " + path_display(joined) +
                                   " does not exist or is inaccessible: " + canonical.error().display()));
  }
  if (!names_directory(*canonical)) {
    return fail(CoreError::Message("workspace_dir " + path_display(*canonical) + " is not a directory"));
  }
  // Writability is probed only after the existence and directory checks pass, so each message
  // names a single failure.
  if (auto probed = probe_writable(*canonical); !probed) {
    return fail(CoreError::Message("workspace_dir " + path_display(*canonical) +
                                   " is not writable: " + probed.error().display()));
  }
  return FileBackendConfig{std::move(*canonical), std::move(raw.metadata_suffix)};
}

Result<BackendConfig> validate_mysql_backend(RawMysqlBackend raw) {
  // Only the type is ever shown: the other values (the password among them) stay out of messages.
  if (raw.type != "mysql") return fail(CoreError::Message("unknown backend type '" + raw.type + "', expected 'mysql'"));
  // Port and password are not checked here, so an empty password passes.
  if (raw.host.empty() || raw.user.empty() || raw.database.empty()) {
    return fail(CoreError::Message("mysql backend requires host, user, and database"));
  }
  return MysqlBackendConfig{std::move(raw.host), raw.port, std::move(raw.user), std::move(raw.password),
                            std::move(raw.database)};
}

Result<BackendConfig> validate_backend(RawBackend raw, const std::filesystem::path& base_dir,
                                       const std::filesystem::path& config_path) {
  auto validate_record = [&](auto&& record) -> Result<BackendConfig> {
    using Record = std::decay_t<decltype(record)>;
    if constexpr (std::is_same_v<Record, RawFileBackend>) {
      return validate_file_backend(std::move(record), base_dir, config_path);
    } else {
      return validate_mysql_backend(std::move(record));
    }
  };
  // The Wrapped layout holds a variant, so std::visit picks the validator. The bare layouts call
  // the lambda directly, and the final std::get throws std::bad_variant_access if the layout is
  // neither of them.
  if (auto* wrapped = std::get_if<RawBackend::Wrapped>(&raw.layout)) {
    return std::visit(validate_record, std::move(wrapped->backend.record));
  }
  if (auto* file = std::get_if<RawFileBackend>(&raw.layout)) return validate_record(std::move(*file));
  return validate_record(std::move(std::get<RawMysqlBackend>(raw.layout)));
}

}  // namespace velmora
