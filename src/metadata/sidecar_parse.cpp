// The sidecar's YAML text read back into a record, over libyaml's event parser.
#include <yaml.h>

#include <string>
#include <unordered_set>

#include "metadata/date_time.h"
#include "metadata/sidecar.h"
#include "metadata/sidecar_readers.h"
#include "platform/text.h"

namespace velmora {

namespace {

// Each enumerator indexes kFieldNames and is the bit for that field in seen_.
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

// Returns nullopt for any key outside the seven names, which read_mapping then treats as an other
// key.
std::optional<Field> field_named(std::string_view key) {
  for (unsigned i = 0; i < kFieldCount; ++i) {
    if (kFieldNames[i] == key) return static_cast<Field>(i);
  }
  return std::nullopt;
}

std::string quoted_name(Field field) { return "`" + std::string(kFieldNames[field]) + "`"; }

std::string position(const yaml_mark_t& mark) {
  return " at line " + std::to_string(mark.line + 1) + " column " + std::to_string(mark.column + 1);
}

// A view into the event's buffer, which is valid only until the next call to events_.next()
// releases that event.
std::string_view scalar_text(const yaml_event_t& event) {
  return {reinterpret_cast<const char*>(event.data.scalar.value), event.data.scalar.length};
}

// A tag, when present, decides the result alone. Otherwise only a plain scalar can be null, so ""
// or "~" written plain is null, while a quoted "null" is a text.
bool is_null_scalar(const yaml_event_t& event) {
  const char* tag = reinterpret_cast<const char*>(event.data.scalar.tag);
  if (tag != nullptr) return std::string_view(tag) == "tag:yaml.org,2002:null";
  if (event.data.scalar.style != YAML_PLAIN_SCALAR_STYLE) return false;
  const std::string_view text = scalar_text(event);
  return text.empty() || text == "~" || text == "null" || text == "Null" || text == "NULL";
}

// An explicit tag must be the int tag; an untagged scalar counts only when it is plain, so "12" in
// quotes is not an integer.
bool is_integer_scalar(const yaml_event_t& event) {
  const char* tag = reinterpret_cast<const char*>(event.data.scalar.tag);
  if (tag != nullptr) return std::string_view(tag) == "tag:yaml.org,2002:int";
  return event.data.scalar.style == YAML_PLAIN_SCALAR_STYLE;
}

// Every event type not named here is reported as a scalar.
const char* node_kind(const yaml_event_t& event) {
  switch (event.type) {
    case YAML_MAPPING_START_EVENT: return "a mapping";
    case YAML_SEQUENCE_START_EVENT: return "a sequence";
    case YAML_ALIAS_EVENT: return "an alias";
    default: return "a scalar";
  }
}

// A YAML 1.2 core integer that fits 64 unsigned bits: decimal with an optional "+",
// or "0x" hexadecimal, or "0o" octal.
std::optional<std::uint64_t> parse_unsigned(std::string_view text) {
  // A prefix picks the base, and "+" is taken only with decimal. For example "0x1F" gives base 16
  // and the digits 1 and 15, which makes 31. "0x" alone leaves nothing and fails, and "-1" fails
  // on the '-'.
  unsigned base = 10;
  if (text.starts_with("0x")) {
    base = 16;
    text.remove_prefix(2);
  } else if (text.starts_with("0o")) {
    base = 8;
    text.remove_prefix(2);
  } else if (text.starts_with("+")) {
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    // Hexadecimal digits are accepted for every base and then checked against it, so '9' fails in
    // octal and 'a' fails in decimal.
    const std::optional<unsigned> hex = hex_digit_value(c);
    if (!hex) return std::nullopt;
    const unsigned digit = *hex;
    if (digit >= base) return std::nullopt;
    // Overflow is tested before multiplying: in decimal, with value already at UINT64_MAX / 10,
    // the digit 6 fails because UINT64_MAX ends in 5.
    if (value > (UINT64_MAX - digit) / base) return std::nullopt;
    value = value * base + digit;
  }
  return value;
}

// Pulls events one at a time; each event is released before the next is read.
class EventStream {
 public:
  // The parser reads the caller's buffer, so `text` must outlive the stream.
  explicit EventStream(std::string_view text) {
    ready_ = yaml_parser_initialize(&parser_) != 0;
    if (ready_) {
      yaml_parser_set_input_string(&parser_, reinterpret_cast<const unsigned char*>(text.data()), text.size());
    }
  }
  EventStream(const EventStream&) = delete;
  EventStream& operator=(const EventStream&) = delete;
  // Any held event is released before the parser itself is deleted.
  ~EventStream() {
    release();
    if (ready_) yaml_parser_delete(&parser_);
  }

  // The next event, or the parser's error text.
  std::expected<const yaml_event_t*, std::string> next() {
    // The previous event is released first, so a pointer returned by an earlier call must not be
    // used after this one.
    release();
    if (!ready_) return std::unexpected(std::string("out of memory"));
    if (!yaml_parser_parse(&parser_, &event_)) return std::unexpected(parser_problem());
    has_event_ = true;
    return &event_;
  }

 private:
  void release() {
    if (has_event_) yaml_event_delete(&event_);
    has_event_ = false;
  }

  // The error is built as context, then problem, then the mark where the problem arose.
  std::string parser_problem() const {
    std::string text;
    if (parser_.context != nullptr) text = std::string(parser_.context) + ": ";
    text += parser_.problem != nullptr ? parser_.problem : "invalid YAML";
    return text + position(parser_.problem_mark);
  }

  yaml_parser_t parser_{};
  yaml_event_t event_{};
  bool ready_ = false;
  bool has_event_ = false;
};

// Pulls the stream start, at most one document and the stream end, filling record_ as it goes.
// seen_ marks the named fields already read, and other_keys_ holds every other key read so far.
class MetadataReader {
 public:
  explicit MetadataReader(std::string_view text) : events_(text) {}

  std::expected<FileMetadata, std::string> read() {
    auto event = events_.next();
    if (!event) return std::unexpected(event.error());
    // Without this check, a stream that does not open with a stream start would be read as if it
    // did.
    if ((*event)->type != YAML_STREAM_START_EVENT) return std::unexpected(std::string("expected a YAML stream"));

    if (!(event = events_.next())) return std::unexpected(event.error());
    if ((*event)->type == YAML_DOCUMENT_START_EVENT) {
      if (auto error = read_document(); !error.empty()) return std::unexpected(error);
      if (!(event = events_.next())) return std::unexpected(event.error());
      if ((*event)->type != YAML_STREAM_END_EVENT) {
        // A second document is refused, even one that is valid on its own.
        return std::unexpected("expected one YAML document, found another" + position((*event)->start_mark));
      }
    } else if ((*event)->type != YAML_STREAM_END_EVENT) {
      return std::unexpected(std::string("expected a YAML document"));
    }
    // A stream without a document reads as an empty mapping, like an empty document.
    for (unsigned i = 0; i < kFieldCount; ++i) {
      if (i != kSha256 && !(seen_ & (1u << i))) {
        return std::unexpected("missing field " + quoted_name(static_cast<Field>(i)));
      }
    }
    return std::move(record_);
  }

 private:
  // The root must be a mapping or a null scalar; in either case the document must end right after
  // it.
  std::string read_document() {
    auto event = events_.next();
    if (!event) return event.error();
    const yaml_event_t& root = **event;
    if (root.type == YAML_MAPPING_START_EVENT) {
      if (auto error = read_mapping(); !error.empty()) return error;
    } else if (!(root.type == YAML_SCALAR_EVENT && is_null_scalar(root))) {
      // An empty (null) document counts as an empty mapping; any other root is refused.
      return std::string("invalid type: expected a mapping, found ") + node_kind(root) + position(root.start_mark);
    }
    if (!(event = events_.next())) return event.error();
    if ((*event)->type != YAML_DOCUMENT_END_EVENT) return "expected the end of the document";
    return {};
  }

  // Loops until the mapping's end event, reading one key event and then its value for each entry.
  std::string read_mapping() {
    for (;;) {
      auto event = events_.next();
      if (!event) return event.error();
      const yaml_event_t& key = **event;
      if (key.type == YAML_MAPPING_END_EVENT) return {};
      if (key.type != YAML_SCALAR_EVENT) {
        return std::string("invalid key: expected a scalar, found ") + node_kind(key) + position(key.start_mark);
      }
      const std::string_view name = scalar_text(key);
      // The mark is copied because reading the value releases the key's event.
      const yaml_mark_t key_mark = key.start_mark;
      const auto field = field_named(name);
      if (!field) {
        // emplace copies the name into the set before skip_value releases the event, so a repeated
        // unknown key is refused as well.
        if (!other_keys_.emplace(name).second) return "duplicate key `" + std::string(name) + "`" + position(key_mark);
        if (auto error = skip_value(); !error.empty()) return error;
        continue;
      }
      // A repeated field is refused at its second key, before its value is read.
      if (seen_ & (1u << *field)) return "duplicate field " + quoted_name(*field) + position(key_mark);
      seen_ |= 1u << *field;
      if (auto error = read_field(*field); !error.empty()) return error;
    }
  }

  // The value of a key that the record does not name: read past it, whatever it holds.
  std::string skip_value() {
    // A scalar or alias value leaves depth at 0, so one event is read. A value such as {a: [1, 2]}
    // goes mapping start (1), a, sequence start (2), 1, 2, sequence end (1), mapping end (0), and
    // stops there.
    int depth = 0;
    do {
      auto event = events_.next();
      if (!event) return event.error();
      switch ((*event)->type) {
        case YAML_MAPPING_START_EVENT:
        case YAML_SEQUENCE_START_EVENT: ++depth; break;
        case YAML_MAPPING_END_EVENT:
        case YAML_SEQUENCE_END_EVENT: --depth; break;
        default: break;
      }
    } while (depth > 0);
    return {};
  }

  // Reads exactly one value event; the text fields assign the view into std::string, which copies
  // it before the next event.
  std::string read_field(Field field) {
    auto event = events_.next();
    if (!event) return event.error();
    const yaml_event_t& value = **event;
    if (value.type != YAML_SCALAR_EVENT) {
      // Aliases are refused too: our own sidecars never hold them.
      return "invalid type for " + quoted_name(field) + ": expected a scalar, found " + node_kind(value) +
             position(value.start_mark);
    }
    const std::string_view text = scalar_text(value);
    switch (field) {
      case kRelativePath: record_.relative_path = text; break;
      case kCreatedBy: record_.created_by = text; break;
      case kDesc: record_.desc = text; break;
      // A null word leaves sha256 absent; any other scalar, including a quoted "null", becomes the
      // digest text.
      case kSha256:
        if (is_null_scalar(value)) {
          record_.sha256.reset();
        } else {
          record_.sha256 = std::string(text);
        }
        break;
      case kCreatedAt:
      case kUpdatedAt: {
        // The tag and style are not checked, so a quoted date-time is accepted too.
        auto parsed = parse_rfc3339(text);
        if (!parsed) {
          return "invalid value for " + quoted_name(field) + ": expected an RFC 3339 date-time" +
                 position(value.start_mark);
        }
        (field == kCreatedAt ? record_.created_at : record_.updated_at) = *parsed;
        break;
      }
      case kSizeBytes: {
        // Only an untagged plain scalar, or one tagged as an integer, is a number: a quoted
        // "12" and a "!!str 12" are texts.
        std::optional<std::uint64_t> size;
        if (is_integer_scalar(value)) size = parse_unsigned(text);
        if (!size) {
          return "invalid value for " + quoted_name(field) + ": expected an unsigned 64-bit integer" +
                 position(value.start_mark);
        }
        record_.size_bytes = *size;
        break;
      }
      case kFieldCount: break;
    }
    return {};
  }

  EventStream events_;
  FileMetadata record_;
  // Bits follow the Field numbering, starting from 0 with no field read.
  unsigned seen_ = 0;
  std::unordered_set<std::string> other_keys_;
};

}  // namespace

// Each call builds a fresh reader, so its seen_ mask and other_keys_ set start empty.
std::expected<FileMetadata, std::string> read_sidecar_yaml(std::string_view text) {
  return MetadataReader(text).read();
}

std::expected<FileMetadata, std::string> deserialize_metadata(std::string_view yaml_text) {
  // Our own sidecars take the fast road; any other YAML, and every error, the parser's.
  if (auto record = read_emitted_sidecar(yaml_text)) return std::move(*record);
  return read_sidecar_yaml(yaml_text);
}

}  // namespace velmora
