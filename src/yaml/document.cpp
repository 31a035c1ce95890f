#include "yaml/document.h"

#include <yaml.h>

#include <string>
#include <unordered_map>

namespace velmora::yaml {

namespace {

Mark to_mark(const yaml_mark_t& mark) { return Mark{mark.index, mark.line, mark.column}; }

std::string line_column(const Mark& mark) {
  return "line " + std::to_string(mark.line + 1) + " column " + std::to_string(mark.column + 1);
}

// Owns a libyaml parser reading from a text that outlives it.
class Parser {
 public:
  explicit Parser(std::string_view text) {
    ok_ = yaml_parser_initialize(&parser_) != 0;
    if (ok_) {
      yaml_parser_set_input_string(&parser_, reinterpret_cast<const unsigned char*>(text.data()), text.size());
    }
  }
  ~Parser() {
    if (ok_) yaml_parser_delete(&parser_);
  }
  Parser(const Parser&) = delete;
  Parser& operator=(const Parser&) = delete;

  bool next(yaml_event_t& event) { return ok_ && yaml_parser_parse(&parser_, &event) != 0; }

  // libyaml's problem with its position, then its context with the context's
  // position when that differs.
  std::string error_text() const {
    if (!ok_) return "libyaml parser failed but there is no error";
    std::string text = parser_.problem != nullptr ? parser_.problem : "libyaml parser failed but there is no error";
    const Mark problem = to_mark(parser_.problem_mark);
    if (!problem.is_start()) {
      text += " at " + line_column(problem);
    } else if (parser_.problem_offset != 0) {
      text += " at position " + std::to_string(parser_.problem_offset);
    }
    if (parser_.context != nullptr) {
      text += ", ";
      text += parser_.context;
      const Mark context = to_mark(parser_.context_mark);
      if (!context.is_start() && (context.line != problem.line || context.column != problem.column)) {
        text += " at " + line_column(context);
      }
    }
    return text;
  }

 private:
  yaml_parser_t parser_{};
  bool ok_ = false;
};

// Owns one parsed event.
class Event {
 public:
  Event() = default;
  ~Event() {
    if (filled_) yaml_event_delete(&event_);
  }
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;

  bool fill(Parser& parser) {
    filled_ = parser.next(event_);
    return filled_;
  }
  const yaml_event_t& get() const { return event_; }

 private:
  yaml_event_t event_{};
  bool filled_ = false;
};

ScalarStyle to_style(yaml_scalar_style_t style) {
  switch (style) {
    case YAML_SINGLE_QUOTED_SCALAR_STYLE:
      return ScalarStyle::SingleQuoted;
    case YAML_DOUBLE_QUOTED_SCALAR_STYLE:
      return ScalarStyle::DoubleQuoted;
    case YAML_LITERAL_SCALAR_STYLE:
      return ScalarStyle::Literal;
    case YAML_FOLDED_SCALAR_STYLE:
      return ScalarStyle::Folded;
    default:
      return ScalarStyle::Plain;
  }
}

const char* as_chars(const yaml_char_t* text) { return reinterpret_cast<const char*>(text); }

}  // namespace

std::string position_suffix(const Mark& mark) {
  if (mark.is_start()) return {};
  return " at " + line_column(mark);
}

Node& Document::new_node(NodeKind kind, const Mark& mark) {
  Node& node = nodes_.emplace_back();
  node.kind = kind;
  node.mark = mark;
  return node;
}

const std::string* Document::intern_tag(std::string_view tag) {
  auto found = tags_.find(tag);
  if (found == tags_.end()) found = tags_.emplace(tag).first;
  return &*found;
}

// Turns the parser's events into nodes, one event at a time, keeping the collections that
// are still open and the anchors defined so far.
class Document::Builder {
 public:
  explicit Builder(Document& document) : document_(document) {}

  // Adds the node or the end of a collection that `event` reports. False when the event ends
  // the reading: the end of the stream, or a failure kept in the document.
  bool add(const yaml_event_t& event) {
    const Mark mark = to_mark(event.start_mark);
    switch (event.type) {
      case YAML_STREAM_END_EVENT:
        add_missing_root(mark);
        return false;
      case YAML_ALIAS_EVENT:
        return add_alias(event, mark);
      case YAML_SCALAR_EVENT:
        add_scalar(event, mark);
        return true;
      case YAML_SEQUENCE_START_EVENT:
      case YAML_MAPPING_START_EVENT:
        return open_collection(event, mark);
      case YAML_SEQUENCE_END_EVENT:
      case YAML_MAPPING_END_EVENT:
        close_collection();
        return true;
      case YAML_DOCUMENT_END_EVENT:  // the constructor looks past it itself
        return false;
      case YAML_NO_EVENT:
      case YAML_STREAM_START_EVENT:
      case YAML_DOCUMENT_START_EVENT:
        return true;
    }
    return true;
  }

  // Keeps `error` as the document's failure; the collections still open lose their ends.
  void fail(std::string error) {
    document_.error_ = std::move(error);
    for (Node* node : open_) node->truncated = true;
  }

 private:
  // A text without any document still has a root: a Void node at its end.
  void add_missing_root(const Mark& mark) {
    if (document_.root_ == nullptr) attach(document_.new_node(NodeKind::Void, mark));
  }

  bool add_alias(const yaml_event_t& event, const Mark& mark) {
    auto found = anchors_.find(as_chars(event.data.alias.anchor));
    if (found == anchors_.end()) {
      fail("unknown anchor" + position_suffix(mark));
      return false;
    }
    Node& node = document_.new_node(NodeKind::Alias, mark);
    node.target = found->second;
    attach(node);
    return true;
  }

  void add_scalar(const yaml_event_t& event, const Mark& mark) {
    const auto& scalar = event.data.scalar;
    Node& node = document_.new_node(NodeKind::Scalar, mark);
    node.style = to_style(scalar.style);
    node.text.assign(as_chars(scalar.value), scalar.length);
    if (scalar.tag != nullptr) node.tag = document_.intern_tag(as_chars(scalar.tag));
    remember_anchor(scalar.anchor, node);
    attach(node);
  }

  // The depth bound is checked here, while parsing, for values read and skipped alike.
  bool open_collection(const yaml_event_t& event, const Mark& mark) {
    if (open_.size() >= kMaxDepth) {
      fail("recursion limit exceeded" + position_suffix(mark));
      return false;
    }
    const bool is_sequence = event.type == YAML_SEQUENCE_START_EVENT;
    Node& node = document_.new_node(is_sequence ? NodeKind::Sequence : NodeKind::Mapping, mark);
    const yaml_char_t* tag = is_sequence ? event.data.sequence_start.tag : event.data.mapping_start.tag;
    if (tag != nullptr) node.tag = document_.intern_tag(as_chars(tag));
    // Known from the start, so that an alias inside the collection may point back at it.
    remember_anchor(is_sequence ? event.data.sequence_start.anchor : event.data.mapping_start.anchor, node);
    attach(node);
    open_.push_back(&node);
    return true;
  }

  void close_collection() {
    ++document_.event_count_;
    if (!open_.empty()) open_.pop_back();
  }

  // The node becomes the root, or the next item of the innermost open collection.
  void attach(Node& node) {
    ++document_.event_count_;
    if (open_.empty()) {
      document_.root_ = &node;
    } else {
      open_.back()->items.push_back(&node);
    }
  }

  // An anchor names the latest node defined with it.
  void remember_anchor(const yaml_char_t* anchor, const Node& node) {
    if (anchor != nullptr) anchors_[as_chars(anchor)] = &node;
  }

  Document& document_;
  std::vector<Node*> open_;  // collections whose end has not been read yet
  std::unordered_map<std::string, const Node*> anchors_;
};

namespace {

// Whether only the end of the stream follows the first document: a second document, or text
// that libyaml refuses, means more than one document was given.
bool only_stream_end_follows(Parser& parser) {
  Event next;
  return next.fill(parser) && next.get().type == YAML_STREAM_END_EVENT;
}

}  // namespace

Document::Document(std::string_view text) {
  Parser parser(text);
  Builder builder(*this);
  for (;;) {
    Event event;
    if (!event.fill(parser)) {
      builder.fail(parser.error_text());
      return;
    }
    if (event.get().type == YAML_DOCUMENT_END_EVENT) {
      more_documents_ = !only_stream_end_follows(parser);
      return;
    }
    if (!builder.add(event.get())) return;
  }
}

}  // namespace velmora::yaml
