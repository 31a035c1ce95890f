// A parsed YAML document as a graph of nodes that remember where they start.
//
// Aliases stay nodes of their own that point at the anchored node: nothing is
// copied, so a document full of aliases costs memory in proportion to its text.
// Readers that follow aliases must bound their own work (see record_reader.h).
#pragma once

#include <cstddef>
#include <deque>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::yaml {

// A position as libyaml counts it: line and column from 0, columns in characters.
struct Mark {
  std::size_t index = 0;
  std::size_t line = 0;
  std::size_t column = 0;

  bool is_start() const { return line == 0 && column == 0; }
};

// " at line L column C" (counted from 1), or nothing at the very start of the text.
std::string position_suffix(const Mark& mark);

enum class NodeKind { Void, Scalar, Sequence, Mapping, Alias };

enum class ScalarStyle { Plain, SingleQuoted, DoubleQuoted, Literal, Folded };

struct Node {
  NodeKind kind = NodeKind::Void;
  ScalarStyle style = ScalarStyle::Plain;
  // The text failed inside this collection: entries after the last one held here
  // are missing, and reading past them must report the document's error.
  bool truncated = false;
  Mark mark;
  const std::string* tag = nullptr;  // the resolved tag, absent when none was written
  std::string text;                  // a scalar's value
  // Sequence elements, or mapping keys and values alternately. In a truncated
  // mapping the last key may lack its value.
  std::vector<const Node*> items;
  const Node* target = nullptr;  // an alias's anchored node

  bool has_local_tag() const { return tag != nullptr && !tag->empty() && (*tag)[0] == '!'; }
};

// The node an alias stands for, or the node itself when it is no alias. One step is enough
// in a parsed Document: only scalars and collections carry anchors, so an alias never stands
// for another alias.
inline const Node& alias_target(const Node& node) { return node.kind == NodeKind::Alias ? *node.target : node; }

// The first document of a YAML text. Parsing never fails as such: a failure
// (libyaml's own, an unknown anchor, nesting past kMaxDepth) is kept with the
// part of the document read before it, because readers report it only when
// they reach that point.
class Document {
 public:
  // Mappings and sequences nested deeper than this (the top collection counts
  // as the first level) stop the parse with "recursion limit exceeded", for
  // values read and skipped alike. The bound must hold while parsing: libyaml's
  // scanner does work in proportion to the flow depth for every token, so a
  // small text of brackets would otherwise cost time quadratic in its length
  // before any reader could refuse it.
  static constexpr std::size_t kMaxDepth = 128;

  explicit Document(std::string_view text);
  Document(const Document&) = delete;
  Document& operator=(const Document&) = delete;

  // The top node; null when the text failed before it. A text without any
  // document yields a Void node at the end of the text.
  const Node* root() const { return root_; }
  // The failure met while parsing, as its complete message.
  const std::optional<std::string>& error() const { return error_; }
  // Whether anything but the end of the stream follows the first document.
  bool has_more_documents() const { return more_documents_; }
  // Parser events held for the first document (starts and ends of collections
  // count one each): the measure of how much work reading may spend.
  std::size_t event_count() const { return event_count_; }

 private:
  class Builder;

  Node& new_node(NodeKind kind, const Mark& mark);
  const std::string* intern_tag(std::string_view tag);

  std::deque<Node> nodes_;
  std::set<std::string, std::less<>> tags_;
  const Node* root_ = nullptr;
  std::optional<std::string> error_;
  bool more_documents_ = false;
  std::size_t event_count_ = 0;
};

}  // namespace velmora::yaml
