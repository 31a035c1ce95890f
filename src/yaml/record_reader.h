// Reading typed records out of a parsed YAML document, with the rules and the
// messages that config.yaml and the metadata sidecars share: mappings read key
// by key, null and absent told apart, aliases followed, nesting and alias
// expansion bounded.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "yaml/document.h"
#include "yaml/read_error.h"
#include "yaml/scalar.h"

namespace velmora::yaml {

template <typename T>
using Read = std::expected<T, ReadError>;

class RecordReader {
 public:
  // The parse already stops past this depth; readers count it again because
  // following aliases can build deeper values than the text holds.
  static constexpr int kMaxDepth = static_cast<int>(Document::kMaxDepth);
  // Following aliases may cost at most this many steps per parser event, so a
  // small text cannot make reading expand it without end ("billion laughs").
  static constexpr std::size_t kWorkPerEvent = 100;

  explicit RecordReader(const Document& document) : document_(document) {}

  // The document's own failure, met where the text stopped: reading a node
  // that is missing or a collection that was cut short.
  ReadError cut_short() const;

  // A mapping read as a record: `visit(mapping, depth)` gets the mapping (null
  // for an empty plain scalar or an empty document, which read as a record with
  // no keys) and the depth left inside it. Anything else fails with
  // "invalid type: ..., expected {expecting}". Unplaced errors of `visit` are
  // placed at the mapping.
  template <typename T, typename Visit>
  Read<T> read_record(const Node* node, const KeyPath& path, int depth, std::string_view expecting, Visit&& visit) {
    auto resolved = resolve(node);
    if (!resolved) return std::unexpected(resolved.error());
    node = *resolved;
    Read<T> result = [&]() -> Read<T> {
      if (node->kind == NodeKind::Mapping) {
        if (depth == 0) return std::unexpected(recursion_error(*node));
        return visit(node, depth - 1);
      }
      if (node->kind == NodeKind::Void || is_empty_plain(*node)) return visit(static_cast<const Node*>(nullptr), depth);
      return std::unexpected(ReadError::at(unexpected_message(*node, expecting), node->mark, path));
    }();
    if (!result) result.error().place(node->mark, path);
    return result;
  }

  // A record that may be left out: nothing for a null value (as optional_value judges it),
  // otherwise the record that read_record reads with `visit`.
  template <typename T, typename Visit>
  Read<std::optional<T>> read_optional_record(const Node* node, const KeyPath& path, int depth,
                                              std::string_view expecting, Visit&& visit) {
    auto present = optional_value(node);
    if (!present) return std::unexpected(present.error());
    if (!*present) return std::optional<T>();
    auto record = read_record<T>(**present, path, depth, expecting, visit);
    if (!record) return std::unexpected(record.error());
    return std::optional<T>(std::move(*record));
  }

  // The whole document read as one record by read_record, then what follows
  // its content: a failure of the text, or a second document.
  template <typename T, typename Visit>
  Read<T> read_document(std::string_view expecting, Visit&& visit) {
    auto record = read_record<T>(document_.root(), KeyPath::root(), kMaxDepth, expecting, visit);
    if (!record) return record;
    if (document_.error()) return std::unexpected(cut_short());
    if (document_.has_more_documents()) {
      return std::unexpected(
          ReadError::complete("deserializing from YAML containing more than one document is not supported"));
    }
    return record;
  }

  // Calls `entry(key, value)` for each entry of a mapping read by read_record
  // (none when it is null); a value lost to a parse failure is null. A mapping
  // cut short ends with the document's failure.
  template <typename Entry>
  Read<void> for_each_entry(const Node* mapping, Entry&& entry) {
    if (mapping == nullptr) return {};
    const auto& items = mapping->items;
    for (std::size_t i = 0; i < items.size(); i += 2) {
      const Node* value = i + 1 < items.size() ? items[i + 1] : nullptr;
      Read<void> done = entry(*items[i], value);
      if (!done) return done;
    }
    if (mapping->truncated) return std::unexpected(cut_short());
    return {};
  }

  // Whether an optional value is present: absent for a plain null scalar
  // (empty, "~", "null", "Null", "NULL") or one tagged !!null, present for
  // anything else, a quoted scalar included. The node to read is returned,
  // aliases followed.
  Read<std::optional<const Node*>> optional_value(const Node* node);

  // A mapping key, or any scalar read as text whatever its style or tag;
  // collections fail with `expecting`.
  Read<std::string_view> read_text(const Node* node, const KeyPath& path, std::string_view expecting);

  // A sequence of texts; an empty plain scalar reads as an empty sequence.
  Read<std::vector<std::string>> read_text_sequence(const Node* node, const KeyPath& path, int depth);

  // A plain integer scalar from 0 to the largest unsigned 64-bit value.
  Read<std::uint64_t> read_u64(const Node* node, const KeyPath& path);

  // Checks a value kept aside for later reading: it and everything in it,
  // aliases followed, must carry no local tag ("!name") and stay within the
  // nesting limit.
  Read<void> check_kept_value(const Node* node, const KeyPath& path, int depth);

  // A value that no record names: only whether the text holds it whole matters
  // (the parse has already refused one nested past the depth bound).
  Read<void> skip(const Node* node) const;

 private:
  // The node itself, or for an alias the node it stands for; a node lost to a
  // parse failure gives the document's failure.
  Read<const Node*> resolve(const Node* node);
  Read<void> spend_work();
  ReadError recursion_error(const Node& node) const;
  static bool is_empty_plain(const Node& node) {
    return node.kind == NodeKind::Scalar && node.text.empty() && node.style == ScalarStyle::Plain;
  }
  std::size_t work_limit() const { return document_.event_count() * kWorkPerEvent; }

  const Document& document_;
  std::size_t alias_steps_ = 0;
  std::size_t node_visits_ = 0;
};

// `text` parsed as one document and read by a `Reader` made from it (its read() gives a
// Read<T>); the error is the reader's message as shown to users.
template <typename T, typename Reader>
std::expected<T, std::string> parse_and_read(std::string_view text) {
  const Document document(text);
  auto record = Reader(document).read();
  if (!record) return std::unexpected(record.error().display());
  return std::move(*record);
}

}  // namespace velmora::yaml
