// Sidecars as any YAML document: the general reader, through the same node and record layer
// as config.yaml, and the writer through libyaml's emitter, for the texts that need more than
// the layout writer's plain or simply quoted forms (line breaks, control characters, byte
// order marks). The emitter takes UTF-8 only: a text that is not UTF-8 fails to serialize.
#include "metadata/sidecar_yaml.h"

#include <yaml.h>

#include <limits>
#include <string>

#include "metadata/plain_text.h"
#include "util/date_time.h"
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

// Field values double as bit positions in read_fields' `seen` mask and as indices into
// kFieldNames, so the two lists must stay in the same order and kFieldCount must stay below the
// bit width of unsigned.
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

constexpr std::string_view kFieldNames[kFieldCount] = {"relative_path", "created_by", "desc",  "created_at",
                                                       "updated_at",    "size_bytes", "sha256"};

// Matches a key byte for byte against the names in Field order; a key that no field names gives
// nothing, which read_fields takes as a key to skip.
std::optional<Field> field_named(std::string_view key) {
  for (unsigned i = 0; i < kFieldCount; ++i) {
    if (kFieldNames[i] == key) return static_cast<Field>(i);
  }
  return std::nullopt;
}

// Builds one FileMetadata in record_ while read_fields walks the root mapping, then moves it out
// as the result.
class SidecarReader {
 public:
  explicit SidecarReader(const yaml::Document& document) : reader_(document) {}

  Read<FileMetadata> read() {
    // Field errors are reported at paths below the document root, so a bad field shows as a
    // top-level key.
    const KeyPath root = KeyPath::root();
    return reader_.read_document<FileMetadata>("struct FileMetadata",
                                               [&](const Node* mapping, int) { return read_fields(mapping, root); });
  }

 private:
  Read<FileMetadata> read_fields(const Node* mapping, const KeyPath& path) {
    // Bit i is set once field i has been read: after relative_path and desc, for example, seen is
    // 0b101 = 5.
    unsigned seen = 0;
    auto done = reader_.for_each_entry(mapping, [&](const Node& key, const Node* value) -> Read<void> {
      auto name = reader_.read_text(&key, path, "field identifier");
      if (!name) return std::unexpected(name.error());
      const auto field = field_named(*name);
      // Keys that the record does not name are ignored, however often they come.
      if (!field) return reader_.skip(value);
      // A second occurrence of a known key fails, even when both occurrences carry the same value.
      if (seen & (1u << *field)) return std::unexpected(ReadError::duplicate_field(*name));
      seen |= 1u << *field;
      // path.value_of(key) is the path of this key's value, so an error inside the value points at
      // it.
      return read_field(*field, value, path.value_of(key));
    });
    if (!done) return std::unexpected(done.error());
    // Every field but sha256 must appear, and the first missing one in Field order is the one
    // reported: a sidecar lacking both desc and size_bytes reports desc.
    for (unsigned i = 0; i < kFieldCount; ++i) {
      if (i != kSha256 && !(seen & (1u << i))) {
        return std::unexpected(ReadError::missing_field(kFieldNames[i]));
      }
    }
    // An absent sha256 key leaves record_.sha256 as the default FileMetadata holds, because only
    // read_field writes it.
    return std::move(record_);
  }

  // A text field takes the text of any scalar as written, whatever its style or tag.
  Read<std::string> read_text(const Node* value, const KeyPath& path) {
    auto text = reader_.read_text(value, path, "a string");
    if (!text) return std::unexpected(text.error());
    return std::string(*text);
  }

  Read<DateTime> read_date_time(const Node* value, const KeyPath& path) {
    auto text = reader_.read_text(value, path, "an RFC 3339 date-time");
    if (!text) return std::unexpected(text.error());
    auto parsed = parse_rfc3339(*text);
    // The message quotes the text as written and carries the value's mark and path.
    if (!parsed) {
      return std::unexpected(ReadError::at(
          "invalid value: string " + quoted_text(*text) + ", expected an RFC 3339 date-time", value->mark, path));
    }
    return *parsed;
  }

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
        // A value that optional_value judges absent clears sha256, the same outcome as leaving the
        // key out.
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
      // field_named only returns values below kFieldCount, so this case never comes from a key; it
      // only keeps the switch exhaustive.
      case kFieldCount:
        break;
    }
    return {};
  }

  // On failure the error is passed on and `field` keeps its previous value.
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

std::expected<FileMetadata, std::string> read_sidecar_yaml(std::string_view text) {
  return yaml::parse_and_read<FileMetadata, SidecarReader>(text);
}

// The writer.

namespace {

using Emitted = std::expected<void, std::string>;

// The output callback of libyaml: each chunk it writes is appended to the std::string passed as
// `data`, and returning 1 reports the write as done.
int append_to_string(void* data, unsigned char* buffer, size_t size) {
  static_cast<std::string*>(data)->append(reinterpret_cast<const char*>(buffer), size);
  return 1;
}

class Emitter {
 public:
  // If initialization fails, ready_ stays false, so the destructor skips yaml_emitter_delete and
  // start reports "out of memory".
  explicit Emitter(std::string& output) {
    ready_ = yaml_emitter_initialize(&emitter_) != 0;
    if (!ready_) return;
    yaml_emitter_set_output(&emitter_, append_to_string, &output);
    yaml_emitter_set_unicode(&emitter_, 1);  // non-ASCII letters as themselves, not escaped
    yaml_emitter_set_width(&emitter_, -1);   // never fold long texts over several lines
    yaml_emitter_set_break(&emitter_, YAML_LN_BREAK);
  }
  Emitter(const Emitter&) = delete;
  Emitter& operator=(const Emitter&) = delete;
  ~Emitter() {
    if (ready_) yaml_emitter_delete(&emitter_);
  }

  // Calls must go start, then entry for each pair, then finish. The events open a UTF-8 stream, an
  // implicit document (no "---") and a block mapping.
  Emitted start() {
    if (!ready_) return std::unexpected(std::string("out of memory"));
    yaml_event_t event;
    yaml_stream_start_event_initialize(&event, YAML_UTF8_ENCODING);
    if (auto emitted = emit(event); !emitted) return emitted;
    yaml_document_start_event_initialize(&event, nullptr, nullptr, nullptr, 1);
    if (auto emitted = emit(event); !emitted) return emitted;
    yaml_mapping_start_event_initialize(&event, nullptr, nullptr, 1, YAML_BLOCK_MAPPING_STYLE);
    return emit(event);
  }

  // Keys are always plain. Value errors name the key, as in "the value of `desc` is not valid
  // UTF-8".
  Emitted entry(std::string_view key, std::string_view value, yaml_scalar_style_t style) {
    if (auto emitted = scalar(key, YAML_PLAIN_SCALAR_STYLE, "key"); !emitted) return emitted;
    return scalar(value, style, key);
  }

  Emitted finish() {
    yaml_event_t event;
    yaml_mapping_end_event_initialize(&event);
    if (auto emitted = emit(event); !emitted) return emitted;
    // Implicit end: no "..." marker follows the mapping.
    yaml_document_end_event_initialize(&event, 1);
    if (auto emitted = emit(event); !emitted) return emitted;
    yaml_stream_end_event_initialize(&event);
    if (auto emitted = emit(event); !emitted) return emitted;
    // The flush pushes output still held in libyaml's buffer through append_to_string; without it
    // the string could lack its tail.
    if (!yaml_emitter_flush(&emitter_)) return std::unexpected(problem());
    return {};
  }

 private:
  Emitted scalar(std::string_view text, yaml_scalar_style_t style, std::string_view what) {
    // yaml_scalar_event_initialize takes the length as an int, so a longer text is refused before
    // the call rather than cut short.
    if (text.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) {
      return std::unexpected("the value of `" + std::string(what) + "` is too long");
    }
    yaml_event_t event;
    // libyaml copies the value and refuses text that is not UTF-8.
    const auto* value = reinterpret_cast<const yaml_char_t*>(text.empty() ? "" : text.data());
    // Both implicit flags are 1, so no tag is written whether the style is plain or quoted.
    if (!yaml_scalar_event_initialize(&event, nullptr, nullptr, const_cast<yaml_char_t*>(value),
                                      static_cast<int>(text.size()), 1, 1, style)) {
      return std::unexpected("the value of `" + std::string(what) + "` is not valid UTF-8");
    }
    return emit(event);
  }

  Emitted emit(yaml_event_t& event) {
    if (!yaml_emitter_emit(&emitter_, &event)) return std::unexpected(problem());
    return {};
  }

  // Falls back to a fixed text when libyaml set no problem message.
  std::string problem() const { return emitter_.problem != nullptr ? emitter_.problem : "emitter error"; }

  yaml_emitter_t emitter_{};
  bool ready_ = false;
};

// In double-quoted style libyaml itself escapes what the text needs, such as line breaks or
// control characters.
yaml_scalar_style_t text_style(std::string_view text) {
  return is_plain_safe_text(text) ? YAML_PLAIN_SCALAR_STYLE : YAML_DOUBLE_QUOTED_SCALAR_STYLE;
}

Emitted emit_entries(const FileMetadata& metadata, Emitter& emitter) {
  // Date-times and the size are our own digits and punctuation, safe as plain scalars.
  const std::string size_bytes = std::to_string(metadata.size_bytes);
  const std::string created_at = format_sidecar_date_time(metadata.created_at);
  const std::string updated_at = format_sidecar_date_time(metadata.updated_at);
  // Entries are views into `metadata` and the three local strings, all of which outlive the loop
  // below.
  struct Entry {
    std::string_view key;
    std::string_view value;
    yaml_scalar_style_t style;
  };
  const Entry entries[] = {
      {"relative_path", metadata.relative_path, text_style(metadata.relative_path)},
      {"created_by", metadata.created_by, text_style(metadata.created_by)},
      {"desc", metadata.desc, text_style(metadata.desc)},
      {"created_at", created_at, YAML_PLAIN_SCALAR_STYLE},
      {"updated_at", updated_at, YAML_PLAIN_SCALAR_STYLE},
      {"size_bytes", size_bytes, YAML_PLAIN_SCALAR_STYLE},
  };
  // Keys go out in Field order with sha256 last, the order read_emitted_sidecar expects.
  for (const auto& entry : entries) {
    if (auto emitted = emitter.entry(entry.key, entry.value, entry.style); !emitted) return emitted;
  }
  // An absent sha256 writes no key at all, which read_fields then leaves unset.
  if (metadata.sha256) return emitter.entry("sha256", *metadata.sha256, text_style(*metadata.sha256));
  return {};
}

}  // namespace

std::expected<std::string, std::string> emit_sidecar_yaml(const FileMetadata& metadata) {
  std::string output;
  // Only a size hint: the fixed 256 covers keys, date-times and the size, plus the three texts as
  // written unescaped.
  output.reserve(256 + metadata.relative_path.size() + metadata.created_by.size() + metadata.desc.size());
  Emitter emitter(output);
  // Each stage stops at its first failure; the Emitter destructor frees libyaml's state on every
  // return path.
  if (auto emitted = emitter.start(); !emitted) return std::unexpected(std::move(emitted.error()));
  if (auto emitted = emit_entries(metadata, emitter); !emitted) return std::unexpected(std::move(emitted.error()));
  if (auto emitted = emitter.finish(); !emitted) return std::unexpected(std::move(emitted.error()));
  return output;
}

}  // namespace velmora
