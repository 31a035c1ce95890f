// Our own sidecar layout, read and written directly. Listing a workspace reads every sidecar,
// and a general YAML parse costs as much as all the file system work of the listing; the
// sidecars that serialize_metadata writes have one fixed shape, read here with a few
// comparisons. The writer covers the common case: texts that are plain-safe, or that need
// double quotes with no escape but \" and \\, written as libyaml's emitter would write them,
// without its per-event work.
#include "metadata/sidecar_layout.h"

#include <cstdint>
#include <string>

#include "metadata/plain_text.h"
#include "util/date_time.h"
#include "util/digits.h"
#include "util/text.h"

namespace velmora {

namespace {

// Walks the text one "key: value\n" line at a time.
class Lines {
 public:
  explicit Lines(std::string_view text) : rest_(text) {}

  // The value of the next line when that line starts with `key` and ": ", moving past it.
  std::optional<std::string_view> value_of(std::string_view key) {
    if (rest_.size() <= key.size() + 2 || !rest_.starts_with(key) || rest_[key.size()] != ':' ||
        rest_[key.size() + 1] != ' ') {
      return std::nullopt;
    }
    const std::size_t start = key.size() + 2;
    const std::size_t feed = rest_.find('\n', start);
    if (feed == std::string_view::npos) return std::nullopt;
    const std::string_view value = rest_.substr(start, feed - start);
    rest_.remove_prefix(feed + 1);
    return value;
  }

  bool at_end() const { return rest_.empty(); }

 private:
  std::string_view rest_;
};

// `digits` hexadecimal digits at `pos` as a code point that an escape may name.
std::optional<char32_t> hex_escape(std::string_view text, std::size_t pos, std::size_t digits) {
  if (pos + digits > text.size()) return std::nullopt;
  const auto value = parse_digits<std::uint32_t>(text.substr(pos, digits), 16, UINT32_MAX);
  if (!value || (*value >= 0xD800 && *value <= 0xDFFF) || *value > 0x10FFFF) return std::nullopt;
  return static_cast<char32_t>(*value);
}

// The code point that a one-letter escape stands for (\n, \e, \N, ...); none for a letter
// that is not one of them.
std::optional<char32_t> single_letter_escape(char letter) {
  switch (letter) {
    case '0':
      return U'\0';
    case 'a':
      return U'\a';
    case 'b':
      return U'\b';
    case 't':
      return U'\t';
    case 'n':
      return U'\n';
    case 'v':
      return U'\v';
    case 'f':
      return U'\f';
    case 'r':
      return U'\r';
    case 'e':
      return U'\x1B';
    case '"':
      return U'"';
    case '\\':
      return U'\\';
    case 'N':
      return 0x85;
    case '_':
      return 0xA0;
    case 'L':
      return 0x2028;
    case 'P':
      return 0x2029;
    default:
      return std::nullopt;
  }
}

// How many hexadecimal digits follow \x, \u and \U; 0 for any other letter.
std::size_t hex_escape_width(char letter) {
  switch (letter) {
    case 'x':
      return 2;
    case 'u':
      return 4;
    case 'U':
      return 8;
    default:
      return 0;
  }
}

// Decodes the escape whose backslash is at `pos` in `inner` onto `out` and moves `pos` past
// it; false for an escape that the emitter does not write.
bool append_escape(std::string_view inner, std::size_t& pos, std::string& out) {
  // An escape that would take the closing quote leaves the scalar open.
  if (pos + 1 >= inner.size()) return false;
  const char letter = inner[pos + 1];
  pos += 2;
  if (const auto code_point = single_letter_escape(letter)) {
    append_utf8(out, *code_point);
    return true;
  }
  const std::size_t width = hex_escape_width(letter);
  if (width == 0) return false;
  const auto code_point = hex_escape(inner, pos, width);
  if (!code_point) return false;
  append_utf8(out, *code_point);
  pos += width;
  return true;
}

// Copies the character at `pos` onto `out` and moves `pos` past it; false for one that the
// emitter would have escaped.
bool append_verbatim(std::string_view inner, std::size_t& pos, std::string& out) {
  const std::size_t start = pos;
  const char32_t code_point = decode_utf8_at(inner, pos);  // the whole text is valid UTF-8
  if (!is_verbatim_in_double_quotes(code_point)) return false;
  out.append(inner.substr(start, pos - start));
  return true;
}

// The text of a double-quoted scalar that fills `value` exactly: the escapes that libyaml's
// emitter writes, decoded as its parser decodes them; anything else is declined.
std::optional<std::string> double_quoted(std::string_view value) {
  if (value.size() < 2 || value.front() != '"' || value.back() != '"') return std::nullopt;
  const std::string_view inner = value.substr(1, value.size() - 2);
  std::string out;
  out.reserve(inner.size());
  std::size_t pos = 0;
  while (pos < inner.size()) {
    const bool appended = inner[pos] == '\\' ? append_escape(inner, pos, out) : append_verbatim(inner, pos, out);
    if (!appended) return std::nullopt;
  }
  return out;
}

std::optional<std::string> text_value(std::string_view value) {
  if (!value.empty() && value.front() == '"') return double_quoted(value);
  if (is_plain_safe_text(value)) return std::string(value);
  return std::nullopt;
}

// A date-time as the writer shows it: digits and "-T:.Z+" only, a digit first.
std::optional<DateTime> date_time_value(std::string_view value) {
  if (value.empty() || value.front() < '0' || value.front() > '9') return std::nullopt;
  for (char c : value) {
    const bool allowed = (c >= '0' && c <= '9') || c == '-' || c == 'T' || c == ':' || c == '.' || c == 'Z' || c == '+';
    if (!allowed) return std::nullopt;
  }
  return parse_rfc3339(value);
}

// The size as the writer shows it. A leading zero is left to the general reader, for which
// "007" is a text and no integer.
std::optional<std::uint64_t> size_value(std::string_view value) {
  if (value.size() > 1 && value.front() == '0') return std::nullopt;
  return parse_decimal_u64(value);
}

}  // namespace

std::optional<FileMetadata> read_sidecar_layout(std::string_view text) {
  if (!is_valid_utf8(text)) return std::nullopt;
  Lines lines(text);
  FileMetadata record;

  auto line = lines.value_of("relative_path");
  std::optional<std::string> relative_path = line ? text_value(*line) : std::nullopt;
  if (!relative_path) return std::nullopt;
  record.relative_path = std::move(*relative_path);

  line = lines.value_of("created_by");
  std::optional<std::string> created_by = line ? text_value(*line) : std::nullopt;
  if (!created_by) return std::nullopt;
  record.created_by = std::move(*created_by);

  line = lines.value_of("desc");
  std::optional<std::string> desc = line ? text_value(*line) : std::nullopt;
  if (!desc) return std::nullopt;
  record.desc = std::move(*desc);

  line = lines.value_of("created_at");
  const std::optional<DateTime> created_at = line ? date_time_value(*line) : std::nullopt;
  if (!created_at) return std::nullopt;
  record.created_at = *created_at;

  line = lines.value_of("updated_at");
  const std::optional<DateTime> updated_at = line ? date_time_value(*line) : std::nullopt;
  if (!updated_at) return std::nullopt;
  record.updated_at = *updated_at;

  line = lines.value_of("size_bytes");
  const std::optional<std::uint64_t> size_bytes = line ? size_value(*line) : std::nullopt;
  if (!size_bytes) return std::nullopt;
  record.size_bytes = *size_bytes;

  if (lines.at_end()) return record;
  line = lines.value_of("sha256");
  // A plain text that passes is_plain_safe_text is never a null word, so it is the digest.
  std::optional<std::string> sha256 = line ? text_value(*line) : std::nullopt;
  if (!sha256 || !lines.at_end()) return std::nullopt;
  record.sha256 = std::move(*sha256);
  return record;
}

// The writer.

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
