// The sidecar writer for the common case: texts that are plain-safe, or that need
// double quotes with no escape but \" and \\, written as libyaml's emitter would write
// them, without its per-event work.
#include <string>

#include "metadata/date_time.h"
#include "metadata/plain_text.h"
#include "metadata/sidecar_readers.h"
#include "util/text.h"

namespace velmora {

namespace {

// Appends "key: text\n"; false, with `out` partly written, for a text this writer leaves
// to the emitter.
bool append_text_entry(std::string& out, std::string_view key, std::string_view text) {
  out.append(key);
  out.append(": ");
  if (is_plain_safe_text(text)) {
    out.append(text);
    out.push_back('\n');
    return true;
  }
  if (!is_valid_utf8(text)) return false;
  out.push_back('"');
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t start = pos;
    const char32_t code_point = decode_utf8_at(text, pos);
    if (code_point == '"' || code_point == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(code_point));
    } else if (is_verbatim_in_double_quotes(code_point)) {
      out.append(text.substr(start, pos - start));
    } else {
      return false;
    }
  }
  out.append("\"\n");
  return true;
}

void append_entry(std::string& out, std::string_view key, std::string_view value) {
  out.append(key);
  out.append(": ");
  out.append(value);
  out.push_back('\n');
}

}  // namespace

std::optional<std::string> write_sidecar_layout(const FileMetadata& metadata) {
  std::string out;
  out.reserve(160 + metadata.relative_path.size() + metadata.created_by.size() + metadata.desc.size() +
              (metadata.sha256 ? metadata.sha256->size() : 0));
  if (!append_text_entry(out, "relative_path", metadata.relative_path) ||
      !append_text_entry(out, "created_by", metadata.created_by) || !append_text_entry(out, "desc", metadata.desc)) {
    return std::nullopt;
  }
  // Date-times and the size are our own digits and punctuation, safe as plain scalars.
  append_entry(out, "created_at", format_sidecar_date_time(metadata.created_at));
  append_entry(out, "updated_at", format_sidecar_date_time(metadata.updated_at));
  append_entry(out, "size_bytes", std::to_string(metadata.size_bytes));
  if (metadata.sha256 && !append_text_entry(out, "sha256", *metadata.sha256)) return std::nullopt;
  return out;
}

}  // namespace velmora
