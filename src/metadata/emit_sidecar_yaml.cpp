// The sidecar's YAML text through libyaml's emitter: the writer for texts that need more
// than the layout writer's plain or simply quoted forms (line breaks, control characters,
// byte order marks, texts that are not UTF-8).
#include <yaml.h>

#include <climits>
#include <string>

#include "metadata/date_time.h"
#include "metadata/plain_text.h"
#include "metadata/sidecar_readers.h"

namespace velmora {

namespace {

using Emitted = std::expected<void, std::string>;

// Write handler for libyaml: appends each chunk to the std::string passed as data; returning 1
// reports success, so writing never fails.
int append_to_string(void* data, unsigned char* buffer, size_t size) {
  static_cast<std::string*>(data)->append(reinterpret_cast<const char*>(buffer), size);
  return 1;
}

// Wraps a yaml_emitter_t writing into a caller's string; calls go start, any number of entry, then
// finish, because libyaml takes events only in stream order. Each failure becomes an error string.
class Emitter {
 public:
  explicit Emitter(std::string& output) {
    // A failed initialize leaves ready_ false: start then reports out of memory and the destructor
    // skips yaml_emitter_delete.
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

  // Opens the stream, an implicit document (no "---" marker) and the block mapping that the
  // entries fill.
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

  // Keys are fixed identifiers written plain; the key name labels any error about its value, e.g.
  // "the value of `desc` is not valid UTF-8".
  Emitted entry(std::string_view key, std::string_view value, yaml_scalar_style_t style) {
    if (auto emitted = scalar(key, YAML_PLAIN_SCALAR_STYLE, "key"); !emitted) return emitted;
    return scalar(value, style, key);
  }

  // Closes the mapping, an implicit document end (no "..." marker) and the stream, in reverse
  // order of start.
  Emitted finish() {
    yaml_event_t event;
    yaml_mapping_end_event_initialize(&event);
    if (auto emitted = emit(event); !emitted) return emitted;
    yaml_document_end_event_initialize(&event, 1);
    if (auto emitted = emit(event); !emitted) return emitted;
    yaml_stream_end_event_initialize(&event);
    if (auto emitted = emit(event); !emitted) return emitted;
    // Flushing pushes whatever libyaml still buffers into the string before it is returned.
    if (!yaml_emitter_flush(&emitter_)) return std::unexpected(problem());
    return {};
  }

 private:
  Emitted scalar(std::string_view text, yaml_scalar_style_t style, std::string_view what) {
    // libyaml takes the length as an int, so longer texts are refused before the cast.
    if (text.size() > static_cast<std::size_t>(INT_MAX)) {
      return std::unexpected("the value of `" + std::string(what) + "` is too long");
    }
    yaml_event_t event;
    // libyaml copies the value and refuses text that is not UTF-8.
    const auto* value = reinterpret_cast<const yaml_char_t*>(text.empty() ? "" : text.data());
    // Both implicit flags are set, so no tag is written whatever the style.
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

  // Copies libyaml's problem text, or a generic text when none is set.
  std::string problem() const { return emitter_.problem != nullptr ? emitter_.problem : "emitter error"; }

  yaml_emitter_t emitter_{};
  bool ready_ = false;
};

// Plain only for texts that pass is_plain_safe_text, otherwise double-quoted so the emitter
// escapes them: "notes/a b" stays plain, "yes" is quoted.
yaml_scalar_style_t text_style(std::string_view text) {
  return is_plain_safe_text(text) ? YAML_PLAIN_SCALAR_STYLE : YAML_DOUBLE_QUOTED_SCALAR_STYLE;
}

Emitted emit_entries(const FileMetadata& metadata, Emitter& emitter) {
  // Date-times and the size are our own digits and punctuation, safe as plain scalars.
  const std::string size_bytes = std::to_string(metadata.size_bytes);
  const std::string created_at = format_sidecar_date_time(metadata.created_at);
  const std::string updated_at = format_sidecar_date_time(metadata.updated_at);
  struct Entry {
    std::string_view key;
    std::string_view value;
    yaml_scalar_style_t style;
  };
  // The order of this array is the key order in the written file.
  const Entry entries[] = {
      {"relative_path", metadata.relative_path, text_style(metadata.relative_path)},
      {"created_by", metadata.created_by, text_style(metadata.created_by)},
      {"desc", metadata.desc, text_style(metadata.desc)},
      {"created_at", created_at, YAML_PLAIN_SCALAR_STYLE},
      {"updated_at", updated_at, YAML_PLAIN_SCALAR_STYLE},
      {"size_bytes", size_bytes, YAML_PLAIN_SCALAR_STYLE},
  };
  for (const auto& entry : entries) {
    if (auto emitted = emitter.entry(entry.key, entry.value, entry.style); !emitted) return emitted;
  }
  // sha256 comes last and only when present; without a digest the key is left out.
  if (metadata.sha256) return emitter.entry("sha256", *metadata.sha256, text_style(*metadata.sha256));
  return {};
}

}  // namespace

std::expected<std::string, std::string> emit_sidecar_yaml(const FileMetadata& metadata) {
  std::string output;
  // Reserves 256 bytes for keys, times and punctuation plus the three free texts; quoting and
  // escapes can still grow the string.
  output.reserve(256 + metadata.relative_path.size() + metadata.created_by.size() + metadata.desc.size());
  Emitter emitter(output);
  // Each stage stops at the first error; the partial output is discarded and only the message
  // returned.
  if (auto emitted = emitter.start(); !emitted) return std::unexpected(std::move(emitted.error()));
  if (auto emitted = emit_entries(metadata, emitter); !emitted) return std::unexpected(std::move(emitted.error()));
  if (auto emitted = emitter.finish(); !emitted) return std::unexpected(std::move(emitted.error()));
  return output;
}

}  // namespace velmora
