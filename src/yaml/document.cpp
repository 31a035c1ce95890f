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

Document::Document(std::string_view text) {
  Parser parser(text);
  std::vector<Node*> open;  // collections whose end has not been read yet
  // An anchor names the latest node defined with it; a collection's anchor is
  // known from its start, so an alias inside it may point back at it.
  std::unordered_map<std::string, const Node*> anchors;

  auto attach = [&](Node& node) {
    ++event_count_;
    if (open.empty()) {
      root_ = &node;
    } else {
      open.back()->items.push_back(&node);
    }
  };
  auto remember_anchor = [&](const yaml_char_t* anchor, const Node& node) {
    if (anchor != nullptr) anchors[as_chars(anchor)] = &node;
  };
  auto stop = [&](std::string error) {
    error_ = std::move(error);
    for (Node* node : open) node->truncated = true;
  };

  for (;;) {
    Event event;
    if (!event.fill(parser)) {
      stop(parser.error_text());
      return;
    }
    const yaml_event_t& e = event.get();
    const Mark mark = to_mark(e.start_mark);
    switch (e.type) {
      case YAML_STREAM_START_EVENT:
      case YAML_DOCUMENT_START_EVENT:
      case YAML_NO_EVENT:
        break;
      case YAML_STREAM_END_EVENT:
        if (root_ == nullptr) attach(new_node(NodeKind::Void, mark));
        return;
      case YAML_DOCUMENT_END_EVENT: {
        // Only the end of the stream may follow; a second document, or text
        // that libyaml refuses, means more than one document was given.
        Event next;
        more_documents_ = !next.fill(parser) || next.get().type != YAML_STREAM_END_EVENT;
        return;
      }
      case YAML_ALIAS_EVENT: {
        auto found = anchors.find(as_chars(e.data.alias.anchor));
        if (found == anchors.end()) {
          stop("unknown anchor" + position_suffix(mark));
          return;
        }
        Node& node = new_node(NodeKind::Alias, mark);
        node.target = found->second;
        attach(node);
        break;
      }
      case YAML_SCALAR_EVENT: {
        Node& node = new_node(NodeKind::Scalar, mark);
        node.style = to_style(e.data.scalar.style);
        node.text.assign(as_chars(e.data.scalar.value), e.data.scalar.length);
        if (e.data.scalar.tag != nullptr) node.tag = intern_tag(as_chars(e.data.scalar.tag));
        remember_anchor(e.data.scalar.anchor, node);
        attach(node);
        break;
      }
      case YAML_SEQUENCE_START_EVENT:
      case YAML_MAPPING_START_EVENT: {
        if (open.size() >= kMaxDepth) {
          stop("recursion limit exceeded" + position_suffix(mark));
          return;
        }
        const bool is_sequence = e.type == YAML_SEQUENCE_START_EVENT;
        Node& node = new_node(is_sequence ? NodeKind::Sequence : NodeKind::Mapping, mark);
        const yaml_char_t* tag = is_sequence ? e.data.sequence_start.tag : e.data.mapping_start.tag;
        if (tag != nullptr) node.tag = intern_tag(as_chars(tag));
        remember_anchor(is_sequence ? e.data.sequence_start.anchor : e.data.mapping_start.anchor, node);
        attach(node);
        open.push_back(&node);
        break;
      }
      case YAML_SEQUENCE_END_EVENT:
      case YAML_MAPPING_END_EVENT:
        ++event_count_;
        if (!open.empty()) open.pop_back();
        break;
    }
  }
}

}  // namespace velmora::yaml
