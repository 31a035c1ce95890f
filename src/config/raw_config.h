// The configuration file as written: the raw records that config.yaml reads
// into, before any value is checked for meaning.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "metadata/sidecar_suffix.h"

namespace velmora {

struct RawFileBackend {
  std::string type = "file";
  std::string workspace_dir;
  std::string metadata_suffix = std::string(kMetadataSidecarSuffix);

  bool operator==(const RawFileBackend&) const = default;
};

struct RawMysqlBackend {
  std::string type = "mysql";
  std::string host;
  std::uint16_t port = 3306;
  std::string user;
  std::string password;
  std::string database;

  bool operator==(const RawMysqlBackend&) const = default;
};

// The value of the `backend` key: a file record, else a MySQL record.
struct RawBackendInner {
  std::variant<RawFileBackend, RawMysqlBackend> record;

  bool operator==(const RawBackendInner&) const = default;
};

// The backend settings: under a `backend` key (tried first), else the top-level
// keys as a file record, else as a MySQL record.
struct RawBackend {
  struct Wrapped {
    RawBackendInner backend;

    bool operator==(const Wrapped&) const = default;
  };
  std::variant<Wrapped, RawFileBackend, RawMysqlBackend> layout;

  bool operator==(const RawBackend&) const = default;
};

struct RawHookCommand {
  std::vector<std::string> command;
  std::optional<std::uint64_t> timeout_ms;

  bool operator==(const RawHookCommand&) const = default;
};

struct RawHooks {
  std::optional<RawHookCommand> read;
  std::optional<RawHookCommand> write;

  bool operator==(const RawHooks&) const = default;
};

struct RawConfig {
  RawBackend backend;
  std::optional<RawHooks> hooks;

  bool operator==(const RawConfig&) const = default;
};

// Reads the text of config.yaml. The error is the complete text shown after
// "failed to parse config {}: ".
std::expected<RawConfig, std::string> read_raw_config(std::string_view text);

}  // namespace velmora
