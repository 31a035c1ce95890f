// Failures met while reading records from a YAML document, and the key paths
// that say where.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "yaml/document.h"

namespace velmora::yaml {

// Where a node lies below the top: a chain of keys and sequence indices that
// is only turned into text when an error needs it ("hooks.read.command[0]").
class KeyPath {
 public:
  static KeyPath root() { return KeyPath(Kind::Root, nullptr, {}, 0); }
  KeyPath key(std::string_view key) const { return KeyPath(Kind::Key, this, key, 0); }
  KeyPath index(std::size_t index) const { return KeyPath(Kind::Index, this, {}, index); }
  // The value of a key that is not a scalar of its own (an alias, a collection).
  KeyPath unknown_key() const { return KeyPath(Kind::Unknown, this, {}, 0); }
  // The path to the value under `key` in the mapping at this path.
  KeyPath value_of(const Node& key) const { return key.kind == NodeKind::Scalar ? this->key(key.text) : unknown_key(); }

  // "." at the top; keys joined with "."; "[i]" after a sequence.
  std::string text() const;

 private:
  enum class Kind { Root, Key, Index, Unknown };
  KeyPath(Kind kind, const KeyPath* parent, std::string_view key, std::size_t index)
      : kind_(kind), parent_(parent), key_(key), index_(index) {}
  // The parent's text followed by ".", or nothing below the top.
  std::string prefix() const;

  Kind kind_;
  const KeyPath* parent_;
  std::string_view key_;
  std::size_t index_;
};

class ReadError {
 public:
  // A record's message whose node is not known yet: the reader of the
  // enclosing node places it.
  static ReadError message(std::string text);
  // A record's message about the node at `mark`, reached by `path`.
  static ReadError at(std::string text, const Mark& mark, const KeyPath& path);
  // A failure that already carries its position (syntax, limits): shown as is.
  static ReadError complete(std::string text);
  // A record's mapping that names `field` twice, or lacks it: unplaced, as `message`.
  static ReadError duplicate_field(std::string_view field);
  static ReadError missing_field(std::string_view field);

  // Gives an unplaced message its node; no effect on any other error.
  void place(const Mark& mark, const KeyPath& path);

  // "path: message at line L column C"; the path is left out at the top, the
  // position at the very start of the text.
  std::string display() const;

 private:
  enum class State { Unplaced, Placed, Complete };
  ReadError(State state, std::string text) : state_(state), text_(std::move(text)) {}
  State state_;
  std::string text_;
  Mark mark_;
  std::string path_;
};

}  // namespace velmora::yaml
