// The general sidecar reader: any YAML document, read into a record by the same
// node and record layer as config.yaml.
#include <string>

#include "metadata/date_time.h"
#include "metadata/sidecar_readers.h"
#include "util/quoted_text.h"
#include "yaml/document.h"
#include "yaml/record_reader.h"

namespace velmora {

namespace {

using yaml::KeyPath;
using yaml::Node;
using yaml::Read;
using yaml::ReadError;
using yaml::RecordReader;

// Each enumerator is both an index into kFieldNames and a bit position in the `seen` mask of
// read_fields; kFieldCount is 7, so bits 0 to 6 fit in an unsigned, and the order here must match
// kFieldNames.
enum Field : unsigned {
  kRelativePath,
  kCreatedBy,
  kDesc,
  kCreatedAt,
  kUpdatedAt,
  kSizeBytes,
  kSha256,
  kFieldCount,
};

// Names in the same order as Field, so position i names field i.
constexpr std::string_view kFieldNames[kFieldCount] = {"relative_path", "created_by", "desc",  "created_at",
                                                       "updated_at",    "size_bytes", "sha256"};

// A linear search over the seven names; for example "sha256" gives kSha256 (6), and a key outside
// the seven gives nullopt, which read_fields skips.
std::optional<Field> field_named(std::string_view key) {
  for (unsigned i = 0; i < kFieldCount; ++i) {
    if (kFieldNames[i] == key) return static_cast<Field>(i);
  }
  return std::nullopt;
}

// Fills record_ one field at a time from a document that RecordReader walks; record_ is moved out
// at the end, so each instance reads once.
class SidecarReader {
 public:
  explicit SidecarReader(const yaml::Document& document) : reader_(document) {}

  // The callback reads the root mapping's entries with the root key path, so error paths start
  // from the top of the document.
  Read<FileMetadata> read() {
    const KeyPath root = KeyPath::root();
    return reader_.read_document<FileMetadata>("struct FileMetadata",
                                               [&](const Node* mapping, int) { return read_fields(mapping, root); });
  }

 private:
  Read<FileMetadata> read_fields(const Node* mapping, const KeyPath& path) {
    // Bit i is set once field i has been read; the same mask rejects a second occurrence and later
    // finds the missing fields. For example, after relative_path and desc, seen is 0b101, which is
    // 5.
    unsigned seen = 0;
    auto done = reader_.for_each_entry(mapping, [&](const Node& key, const Node* value) -> Read<void> {
      // Keys are read as text, so a key that the reader cannot read as text ends the loop with its
      // error.
      auto name = reader_.read_text(&key, path, "field identifier");
      if (!name) return std::unexpected(name.error());
      const auto field = field_named(*name);
      // Keys that the record does not name are ignored, however often they come.
      if (!field) return reader_.skip(value);
      // A second occurrence of a named field fails at once, before its value is read.
      if (seen & (1u << *field)) {
        return std::unexpected(ReadError::message("duplicate field `" + std::string(*name) + "`"));
      }
      seen |= 1u << *field;
      // The value's key path is built from the key, so errors inside the value name where it sits.
      return read_field(*field, value, path.value_of(key));
    });
    // An error from the entries is returned before any check for missing fields.
    if (!done) return std::unexpected(done.error());
    // Every field except sha256 is required, and the first missing one in field order is reported:
    // a document holding only relative_path fails with "missing field `created_by`".
    for (unsigned i = 0; i < kFieldCount; ++i) {
      if (i != kSha256 && !(seen & (1u << i))) {
        return std::unexpected(ReadError::message("missing field `" + std::string(kFieldNames[i]) + "`"));
      }
    }
    return std::move(record_);
  }

  // A text field takes the text of any scalar as written, whatever its style or tag.
  Read<std::string> read_text(const Node* value, const KeyPath& path) {
    auto text = reader_.read_text(value, path, "a string");
    if (!text) return std::unexpected(text.error());
    return std::string(*text);
  }

  // The text is read first, so a non-text value fails with the reader's own error; only a text
  // that parse_rfc3339 refuses gets this message, with the value's mark and path.
  Read<DateTime> read_date_time(const Node* value, const KeyPath& path) {
    auto text = reader_.read_text(value, path, "an RFC 3339 date-time");
    if (!text) return std::unexpected(text.error());
    auto parsed = parse_rfc3339(*text);
    if (!parsed) {
      return std::unexpected(ReadError::at(
          "invalid value: string " + quoted_text(*text) + ", expected an RFC 3339 date-time", value->mark, path));
    }
    return *parsed;
  }

  // Each case stores its value through assign, which writes the field only when the read succeeds
  // and otherwise passes the error back to for_each_entry.
  Read<void> read_field(Field field, const Node* value, const KeyPath& path) {
    switch (field) {
      case kRelativePath:
        return assign(record_.relative_path, read_text(value, path));
      case kCreatedBy:
        return assign(record_.created_by, read_text(value, path));
      case kDesc:
        return assign(record_.desc, read_text(value, path));
      case kCreatedAt:
        return assign(record_.created_at, read_date_time(value, path));
      case kUpdatedAt:
        return assign(record_.updated_at, read_date_time(value, path));
      case kSizeBytes:
        return assign(record_.size_bytes, reader_.read_u64(value, path));
      case kSha256: {
        // When optional_value reports no value, sha256 is left absent; otherwise the value is read
        // as text.
        auto present = reader_.optional_value(value);
        if (!present) return std::unexpected(present.error());
        if (!*present) {
          record_.sha256.reset();
          return {};
        }
        auto text = read_text(**present, path);
        if (!text) return std::unexpected(text.error());
        record_.sha256 = std::move(*text);
        return {};
      }
      // field_named never yields kFieldCount, so this case does nothing.
      case kFieldCount:
        break;
    }
    return {};
  }

  // Moves a successful value into the field; on failure the field is left unchanged and the error
  // is returned.
  template <typename T>
  static Read<void> assign(T& field, Read<T> value) {
    if (!value) return std::unexpected(std::move(value.error()));
    field = std::move(*value);
    return {};
  }

  RecordReader reader_;
  FileMetadata record_;
};

}  // namespace

// The text is parsed and then read by SidecarReader; every error comes back as a text.
std::expected<FileMetadata, std::string> read_sidecar_yaml(std::string_view text) {
  return yaml::parse_and_read<FileMetadata, SidecarReader>(text);
}

}  // namespace velmora
