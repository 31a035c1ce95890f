/*
 * Builds the errors that readers return and turns them into the text users see. An error is
 * Unplaced, Placed or Complete. place moves only an Unplaced error to Placed and records the mark
 * and the path's text at that moment, so the innermost reader that places an error decides its
 * position and later calls from enclosing readers do nothing. display adds a path and a position
 * only to a Placed error.
 */
#include "yaml/read_error.h"

namespace velmora::yaml {

ReadError ReadError::message(std::string text) { return ReadError(State::Unplaced, std::move(text)); }

ReadError ReadError::duplicate_field(std::string_view field) {
  return message("duplicate field `" + std::string(field) + "`");
}

ReadError ReadError::missing_field(std::string_view field) {
  return message("missing field `" + std::string(field) + "`");
}

ReadError ReadError::at(std::string text, const Mark& mark, const KeyPath& path) {
  ReadError error(State::Unplaced, std::move(text));
  error.place(mark, path);
  return error;
}

ReadError ReadError::complete(std::string text) { return ReadError(State::Complete, std::move(text)); }

void ReadError::place(const Mark& mark, const KeyPath& path) {
  if (state_ != State::Unplaced) return;
  state_ = State::Placed;
  mark_ = mark;
  // The path becomes text here because a KeyPath points at parent paths and key views that belong
  // to the callers, and those need not outlive the read.
  path_ = path.text();
}

std::string ReadError::display() const {
  if (state_ != State::Placed) return text_;
  // For path "hooks.read" this gives "hooks.read: missing field `command`" followed by the
  // position; at the top "." the prefix is dropped.
  std::string text = path_ == "." ? std::string() : path_ + ": ";
  return text + text_ + position_suffix(mark_);
}

std::string KeyPath::prefix() const { return kind_ == Kind::Root ? std::string() : text() + "."; }

std::string KeyPath::text() const {
  switch (kind_) {
    case Kind::Root:
      return ".";
    case Kind::Key:
      return parent_->prefix() + std::string(key_);
    case Kind::Index:
      // Indices attach without a dot, so "command" under "hooks" at index 0 reads
      // "hooks.command[0]".
      return parent_->text() + "[" + std::to_string(index_) + "]";
    case Kind::Unknown:
      return parent_->prefix() + "?";
  }
  return ".";
}

}  // namespace velmora::yaml
