/*
 * Decides which backend record the top-level keys form. read_raw_backend first looks for a single
 * `backend` key whose mapping reads as a file or MySQL record; failing that, it reads the pairs
 * themselves as a file record and then as a MySQL record. Each attempt scans a list of Entry
 * values. Unknown keys are skipped, while a key no record accepts, a repeated field or a value of
 * the wrong kind rejects the record. Required fields are checked after the scan, and absent
 * optional ones keep the RawConfig defaults.
 */
#include "config/raw_backend.h"

#include <array>
#include <cstdint>
#include <string_view>
#include <variant>

#include "yaml/scalar.h"

namespace velmora {

namespace {

using yaml::alias_target;
using yaml::Node;
using yaml::NodeKind;
using yaml::ScalarValue;

// A record key: its text, or inside `backend` an integer naming the field at
// that position. Absent for a key that no record accepts (a null, a boolean, a
// negative or fractional number, a collection).
using FieldKey = std::variant<std::string_view, std::uint64_t>;

// value points into the parsed document and is not owned. key is empty when value_key rejected the
// key.
struct Entry {
  std::optional<FieldKey> key;
  const Node* value;
};

// The alias is followed before the kind is checked, so an alias to a scalar counts as that scalar.
// A mapping or sequence gives no value.
std::optional<ScalarValue> scalar_value(const Node& node) {
  const Node& target = alias_target(node);
  if (target.kind != NodeKind::Scalar) return std::nullopt;
  return yaml::resolve_scalar(target);
}

std::optional<FieldKey> value_key(const Node& key) {
  auto value = scalar_value(key);
  if (!value) return std::nullopt;
  // The key is a view of the target node's text, so it stays valid only while the document lives.
  if (value->kind == ScalarValue::Kind::String) return FieldKey(std::string_view(alias_target(key).text));
  if (value->kind == ScalarValue::Kind::Unsigned) return FieldKey(value->unsigned_value);
  return std::nullopt;
}

// The position of the field a key names in `fields`, or fields.size() for a
// key that the record skips.
template <std::size_t N>
std::size_t field_index(const FieldKey& key, const std::array<std::string_view, N>& fields) {
  // A number selects the field at that position, and one past the end is skipped like an unknown
  // name. For example, 2 in a file record names metadata_suffix, while 7 is skipped.
  if (const auto* number = std::get_if<std::uint64_t>(&key)) return *number < N ? *number : N;
  const std::string_view text = std::get<std::string_view>(key);
  for (std::size_t i = 0; i < N; ++i) {
    if (fields[i] == text) return i;
  }
  return N;
}

std::optional<std::string> text_value(const Node* node) {
  auto value = scalar_value(*node);
  if (!value || value->kind != ScalarValue::Kind::String) return std::nullopt;
  return std::move(value->text);
}

std::optional<std::uint16_t> port_value(const Node* node) {
  auto value = scalar_value(*node);
  if (!value) return std::nullopt;
  // Values up to 65535 fit in uint16_t, so 65536 or text rejects the record instead of wrapping.
  if (value->kind == ScalarValue::Kind::Unsigned && value->unsigned_value <= 65535) {
    return static_cast<std::uint16_t>(value->unsigned_value);
  }
  // A value of Negative kind is also accepted, but only when it lies between 0 and 65535.
  if (value->kind == ScalarValue::Kind::Negative && value->signed_value >= 0 && value->signed_value <= 65535) {
    return static_cast<std::uint16_t>(value->signed_value);
  }
  return std::nullopt;
}

// Fills a text field once; a second value for it, or a value that is not a
// string, fails the record.
bool set_text(std::optional<std::string>& field, const Node* value) {
  // A repeated field fails before its value is read. A value that is not a string leaves the field
  // empty and returns false.
  if (field) return false;
  field = text_value(value);
  return field.has_value();
}

constexpr std::array<std::string_view, 3> kFileFields = {"type", "workspace_dir", "metadata_suffix"};
constexpr std::array<std::string_view, 6> kMysqlFields = {"type", "host", "port", "user", "password", "database"};

// Only workspace_dir is required. type is stored but never compared with "file", so any record
// that has workspace_dir reads as a file record.
std::optional<RawFileBackend> read_file_record(const std::vector<Entry>& entries) {
  std::optional<std::string> type, workspace_dir, metadata_suffix;
  for (const Entry& entry : entries) {
    if (!entry.key) return std::nullopt;
    bool ok = true;
    switch (field_index(*entry.key, kFileFields)) {
      case 0:
        ok = set_text(type, entry.value);
        break;
      case 1:
        ok = set_text(workspace_dir, entry.value);
        break;
      case 2:
        ok = set_text(metadata_suffix, entry.value);
        break;
      default:
        break;
    }
    if (!ok) return std::nullopt;
  }
  // Every MySQL-only key is unknown here and skipped. So a mapping with workspace_dir reads as a
  // file record even when it also has host, user and so on.
  if (!workspace_dir) return std::nullopt;
  RawFileBackend record;
  if (type) record.type = std::move(*type);
  record.workspace_dir = std::move(*workspace_dir);
  if (metadata_suffix) record.metadata_suffix = std::move(*metadata_suffix);
  return record;
}

std::optional<RawMysqlBackend> read_mysql_record(const std::vector<Entry>& entries) {
  std::optional<std::string> type, host, user, password, database;
  std::optional<std::uint16_t> port;
  bool port_seen = false;
  for (const Entry& entry : entries) {
    if (!entry.key) return std::nullopt;
    bool ok = true;
    switch (field_index(*entry.key, kMysqlFields)) {
      case 0:
        ok = set_text(type, entry.value);
        break;
      case 1:
        ok = set_text(host, entry.value);
        break;
      // port is read separately because it is a number. port_seen rejects a second port key, and
      // an unreadable value fails the record. With no port key the default 3306 is kept.
      case 2:
        ok = !port_seen;
        port_seen = true;
        if (ok) port = port_value(entry.value);
        ok = ok && port.has_value();
        break;
      case 3:
        ok = set_text(user, entry.value);
        break;
      case 4:
        ok = set_text(password, entry.value);
        break;
      case 5:
        ok = set_text(database, entry.value);
        break;
      default:
        break;
    }
    if (!ok) return std::nullopt;
  }
  // Every field except type and port is required.
  if (!host || !user || !password || !database) return std::nullopt;
  RawMysqlBackend record;
  if (type) record.type = std::move(*type);
  record.host = std::move(*host);
  if (port) record.port = *port;
  record.user = std::move(*user);
  record.password = std::move(*password);
  record.database = std::move(*database);
  return record;
}

// The value of `backend`: a mapping whose keys are resolved like values.
std::optional<RawBackendInner> read_inner(const Node& value) {
  const Node& mapping = alias_target(value);
  if (mapping.kind != NodeKind::Mapping) return std::nullopt;
  std::vector<Entry> entries;
  // A mapping's items alternate between key and value. The i + 1 bound drops a trailing item that
  // has no partner.
  for (std::size_t i = 0; i + 1 < mapping.items.size(); i += 2) {
    entries.push_back({value_key(*mapping.items[i]), mapping.items[i + 1]});
  }
  // The file record is tried first, so a mapping that satisfies both shapes becomes a file
  // backend.
  if (auto file = read_file_record(entries)) return RawBackendInner{std::move(*file)};
  if (auto mysql = read_mysql_record(entries)) return RawBackendInner{std::move(*mysql)};
  return std::nullopt;
}

// A repeated `backend` key or an unreadable value rejects the wrapped layout. read_raw_backend
// then tries the flat layouts, where `backend` is just an unknown key that gets skipped.
std::optional<RawBackend::Wrapped> read_wrapped(const std::vector<BackendPair>& pairs) {
  std::optional<RawBackendInner> inner;
  bool seen = false;
  for (const BackendPair& pair : pairs) {
    if (pair.key != "backend") continue;
    if (seen) return std::nullopt;  // a repeated `backend` key
    seen = true;
    inner = read_inner(*pair.value);
    if (!inner) return std::nullopt;
  }
  if (!inner) return std::nullopt;
  return RawBackend::Wrapped{std::move(*inner)};
}

}  // namespace

std::optional<RawBackend> read_raw_backend(const std::vector<BackendPair>& pairs) {
  if (auto wrapped = read_wrapped(pairs)) return RawBackend{std::move(*wrapped)};
  std::vector<Entry> entries;
  entries.reserve(pairs.size());
  // Top-level keys are always text here, so a field can never be named by its position at this
  // level.
  for (const BackendPair& pair : pairs) entries.push_back({FieldKey(std::string_view(pair.key)), pair.value});
  if (auto file = read_file_record(entries)) return RawBackend{std::move(*file)};
  if (auto mysql = read_mysql_record(entries)) return RawBackend{std::move(*mysql)};
  return std::nullopt;
}

}  // namespace velmora
