// The sidecar's YAML text, emitted with libyaml.
#include <yaml.h>

#include <climits>
#include <string>

#include "metadata/date_time.h"
#include "metadata/plain_text.h"
#include "metadata/sidecar.h"

namespace velmora {

namespace {

// libyaml's output handler: each chunk is appended to the std::string passed as `data`, and the
// return value of 1 tells libyaml that the write succeeded.
int append_to_string(void* data, unsigned char* buffer, size_t size) {
  static_cast<std::string*>(data)->append(reinterpret_cast<const char*>(buffer), size);
  return 1;
}

// Wraps one libyaml emitter for the steps start, then entry for each pair, then finish. When
// initialization fails, ready_ stays false, start reports "out of memory", and the destructor
// skips the delete.
class Emitter {
 public:
  // The output string is bound here, so it must outlive the emitter.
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
  // Only an emitter that was initialized is deleted.
  ~Emitter() {
    if (ready_) yaml_emitter_delete(&emitter_);
  }

  // Each step returns the error text, empty on success.
  std::string start() {
    // Without this check, events would go to an emitter that was never set up.
    if (!ready_) return "out of memory";
    yaml_event_t event;
    yaml_stream_start_event_initialize(&event, YAML_UTF8_ENCODING);
    if (auto error = emit(event); !error.empty()) return error;
    // The final argument marks the document start as implicit, so no "---" line is written.
    yaml_document_start_event_initialize(&event, nullptr, nullptr, nullptr, 1);
    if (auto error = emit(event); !error.empty()) return error;
    yaml_mapping_start_event_initialize(&event, nullptr, nullptr, 1, YAML_BLOCK_MAPPING_STYLE);
    return emit(event);
  }

  // The key is always written as a plain scalar; the key text also names the value in any error.
  std::string entry(std::string_view key, std::string_view value, yaml_scalar_style_t style) {
    if (auto error = scalar(key, YAML_PLAIN_SCALAR_STYLE, "key"); !error.empty()) return error;
    return scalar(value, style, key);
  }

  // The mapping, the document (implicitly, so no "..." line) and the stream are closed, then
  // flushed, so that libyaml's buffered tail reaches the string.
  std::string finish() {
    yaml_event_t event;
    yaml_mapping_end_event_initialize(&event);
    if (auto error = emit(event); !error.empty()) return error;
    yaml_document_end_event_initialize(&event, 1);
    if (auto error = emit(event); !error.empty()) return error;
    yaml_stream_end_event_initialize(&event);
    if (auto error = emit(event); !error.empty()) return error;
    return yaml_emitter_flush(&emitter_) ? std::string() : problem();
  }

 private:
  std::string scalar(std::string_view text, yaml_scalar_style_t style, std::string_view what) {
    // libyaml takes the length as an int, so a longer text is refused before the cast.
    if (text.size() > static_cast<std::size_t>(INT_MAX)) return "the value of `" + std::string(what) + "` is too long";
    yaml_event_t event;
    // libyaml copies the value and refuses text that is not UTF-8.
    const auto* value = reinterpret_cast<const yaml_char_t*>(text.empty() ? "" : text.data());
    // The two 1s leave the scalar untagged whether it is plain or quoted.
    if (!yaml_scalar_event_initialize(&event, nullptr, nullptr, const_cast<yaml_char_t*>(value),
                                      static_cast<int>(text.size()), 1, 1, style)) {
      return "the value of `" + std::string(what) + "` is not valid UTF-8";
    }
    return emit(event);
  }

  std::string emit(yaml_event_t& event) { return yaml_emitter_emit(&emitter_, &event) ? std::string() : problem(); }

  // Falls back to a generic text when libyaml sets no problem.
  std::string problem() const { return emitter_.problem != nullptr ? emitter_.problem : "emitter error"; }

  yaml_emitter_t emitter_{};
  bool ready_ = false;
};

// Plain when is_plain_safe_text allows it, otherwise double-quoted, so the emitter decides the
// escapes.
yaml_scalar_style_t text_style(std::string_view text) {
  return is_plain_safe_text(text) ? YAML_PLAIN_SCALAR_STYLE : YAML_DOUBLE_QUOTED_SCALAR_STYLE;
}

// Returns an error text, empty on success; the text goes into `output` through append_to_string.
std::string emit_metadata(const FileMetadata& metadata, std::string& output) {
  Emitter emitter(output);
  if (auto error = emitter.start(); !error.empty()) return error;
  // Date-times and the size are our own digits and punctuation, safe as plain scalars.
  const std::string size_bytes = std::to_string(metadata.size_bytes);
  const std::string created_at = format_sidecar_date_time(metadata.created_at);
  const std::string updated_at = format_sidecar_date_time(metadata.updated_at);
  struct Entry {
    std::string_view key;
    std::string_view value;
    yaml_scalar_style_t style;
  };
  // The order is the field order; sha256 follows last, and only when present.
  const Entry entries[] = {
      {"relative_path", metadata.relative_path, text_style(metadata.relative_path)},
      {"created_by", metadata.created_by, text_style(metadata.created_by)},
      {"desc", metadata.desc, text_style(metadata.desc)},
      {"created_at", created_at, YAML_PLAIN_SCALAR_STYLE},
      {"updated_at", updated_at, YAML_PLAIN_SCALAR_STYLE},
      {"size_bytes", size_bytes, YAML_PLAIN_SCALAR_STYLE},
  };
  for (const auto& entry : entries) {
    if (auto error = emitter.entry(entry.key, entry.value, entry.style); !error.empty()) return error;
  }
  if (metadata.sha256) {
    if (auto error = emitter.entry("sha256", *metadata.sha256, text_style(*metadata.sha256)); !error.empty()) {
      return error;
    }
  }
  return emitter.finish();
}

}  // namespace

Result<std::string> serialize_metadata(const FileMetadata& metadata) {
  std::string output;
  // The reserve covers the fixed part plus the three free texts; sha256 is not counted, so a
  // present digest may still grow the string.
  output.reserve(256 + metadata.relative_path.size() + metadata.created_by.size() + metadata.desc.size());
  if (auto error = emit_metadata(metadata, output); !error.empty()) {
    return fail(CoreError::Message("failed to serialize metadata: " + error));
  }
  return output;
}

}  // namespace velmora
