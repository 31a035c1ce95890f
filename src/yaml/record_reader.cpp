/*
 * Implements the readers of RecordReader that are not templates. Each one first resolves its node
 * through aliases. Every alias step, and every node that check_kept_value visits, is charged
 * against a budget of kWorkPerEvent steps per parser event, and that budget is shared by all calls
 * on one reader. A null node or a truncated collection marks where the text stopped, and it yields
 * the document's own failure. Type errors are placed at the node reached after following aliases,
 * under the path the caller gave.
 */
#include "yaml/record_reader.h"

#include "util/quoted_text.h"
#include "yaml/scalar.h"

namespace velmora::yaml {

namespace {

constexpr std::string_view kLocalTagRefused = "untagged and internally tagged enums do not support enum input";

}  // namespace

ReadError RecordReader::cut_short() const {
  const auto& error = document_.error();
  // The fallback covers a missing or cut-short node when the document recorded no failure of its
  // own.
  return ReadError::complete(error ? *error : "EOF while parsing a value");
}

ReadError RecordReader::recursion_error(const Node& node) const {
  return ReadError::complete("recursion limit exceeded" + position_suffix(node.mark));
}

Read<const Node*> RecordReader::resolve(const Node* node) {
  if (node == nullptr) return std::unexpected(cut_short());
  while (node->kind == NodeKind::Alias) {
    // The count builds up over the reader's whole life: a document of 10 events allows 1000 alias
    // steps in total, across every read.
    if (++alias_steps_ > work_limit()) return std::unexpected(ReadError::complete("repetition limit exceeded"));
    node = &alias_target(*node);
  }
  return node;
}

Read<void> RecordReader::spend_work() {
  if (++node_visits_ > work_limit()) return std::unexpected(ReadError::complete("repetition limit exceeded"));
  return {};
}

Read<std::optional<const Node*>> RecordReader::optional_value(const Node* node) {
  auto resolved = resolve(node);
  if (!resolved) return std::unexpected(resolved.error());
  node = *resolved;
  if (node->kind == NodeKind::Void) return std::nullopt;
  // Only plain scalars can read as null; a quoted "null" or any collection counts as present.
  if (node->kind != NodeKind::Scalar || node->style != ScalarStyle::Plain) return node;
  if (node->tag != nullptr) {
    // Any tag other than the null tag keeps the value present, even when its text is "null".
    if (*node->tag != kNullTag) return node;
    if (is_null_text(node->text)) return std::nullopt;
    // Placed by the enclosing mapping.
    return std::unexpected(ReadError::message("invalid value: string " + quoted_text(node->text) + ", expected null"));
  }
  // An untagged empty plain scalar, as in `key:` with nothing after it, is absent as well.
  if (node->text.empty() || is_null_text(node->text)) return std::nullopt;
  return node;
}

Read<std::string_view> RecordReader::read_text(const Node* node, const KeyPath& path, std::string_view expecting) {
  auto resolved = resolve(node);
  if (!resolved) return std::unexpected(resolved.error());
  node = *resolved;
  if (node->kind == NodeKind::Scalar) return std::string_view(node->text);
  return std::unexpected(ReadError::at(unexpected_message(*node, expecting), node->mark, path));
}

Read<std::vector<std::string>> RecordReader::read_text_sequence(const Node* node, const KeyPath& path, int depth) {
  auto resolved = resolve(node);
  if (!resolved) return std::unexpected(resolved.error());
  node = *resolved;
  // Void or an empty plain scalar reads as an empty list, so `key:` gives [].
  if (node->kind == NodeKind::Void || is_empty_plain(*node)) return std::vector<std::string>{};
  if (node->kind != NodeKind::Sequence) {
    return std::unexpected(ReadError::at(unexpected_message(*node, "a sequence"), node->mark, path));
  }
  // depth counts the levels left, so at zero this sequence would go past the bound.
  if (depth == 0) return std::unexpected(recursion_error(*node));
  std::vector<std::string> texts;
  for (std::size_t i = 0; i < node->items.size(); ++i) {
    auto text = read_text(node->items[i], path.index(i), "a string");
    if (!text) return std::unexpected(text.error());
    texts.emplace_back(*text);
  }
  // The elements that are present are read first, so a bad element before the cut reports its own
  // error, not the document's failure.
  if (node->truncated) return std::unexpected(cut_short());
  return texts;
}

Read<std::uint64_t> RecordReader::read_u64(const Node* node, const KeyPath& path) {
  auto resolved = resolve(node);
  if (!resolved) return std::unexpected(resolved.error());
  node = *resolved;
  // The scalar's typed value decides, as for any other typed field: a quoted
  // "5" or a !!str 5 is a string, a !!int "5" an integer, and "-0" is zero.
  if (node->kind == NodeKind::Scalar) {
    const ScalarValue value = resolve_scalar(*node);
    if (value.kind == ScalarValue::Kind::Unsigned) return value.unsigned_value;
    // Besides negative values, Negative also carries a signed zero such as "-0", which is accepted
    // here as 0.
    if (value.kind == ScalarValue::Kind::Negative && value.signed_value >= 0) {
      return static_cast<std::uint64_t>(value.signed_value);
    }
  }
  return std::unexpected(ReadError::at(unexpected_message(*node, "u64"), node->mark, path));
}

Read<void> RecordReader::check_kept_value(const Node* node, const KeyPath& path, int depth) {
  auto resolved = resolve(node);
  if (!resolved) return std::unexpected(resolved.error());
  node = *resolved;
  if (auto spent = spend_work(); !spent) return spent;
  // The tag is refused at the node itself before anything inside it is looked at, so the path
  // names the outermost tagged value.
  if (node->has_local_tag()) return std::unexpected(ReadError::at(std::string(kLocalTagRefused), node->mark, path));
  if (node->kind == NodeKind::Sequence) {
    if (depth == 0) return std::unexpected(recursion_error(*node));
    for (std::size_t i = 0; i < node->items.size(); ++i) {
      // Each level down spends one unit of depth, so nesting built through aliases is bounded as
      // well as written nesting.
      if (auto checked = check_kept_value(node->items[i], path.index(i), depth - 1); !checked) return checked;
    }
    if (node->truncated) return std::unexpected(cut_short());
  } else if (node->kind == NodeKind::Mapping) {
    if (depth == 0) return std::unexpected(recursion_error(*node));
    return for_each_entry(node, [&](const Node& key, const Node* value) -> Read<void> {
      // A key has no path of its own, so it is checked under the mapping's path. The value's path
      // uses the key's text when the key is a scalar, and "?" otherwise.
      if (auto checked = check_kept_value(&key, path, depth - 1); !checked) return checked;
      return check_kept_value(value, path.value_of(key), depth - 1);
    });
  }
  return {};
}

Read<void> RecordReader::skip(const Node* node) const {
  // Skipping walks nothing and spends no work: only the top node is checked for being lost or cut
  // short.
  if (node == nullptr || node->truncated) return std::unexpected(cut_short());
  return {};
}

}  // namespace velmora::yaml
