// The answers of the lookups below a root in the store's words: the operating system's error
// is Io, a way that leads out of the root is PathEscape showing the path as the caller wrote it.
#pragma once

#include <utility>
#include <variant>

#include "error/core_error.h"
#include "platform/beneath.h"
#include "util/text.h"

namespace velmora {

// A walk's answer: an escape (WalkEnd::Escaped) shows `options.shown`, the path that the walk
// was given; any other end is left to the caller.
Result<WalkOutcome> walk_to_core(OsResult<WalkOutcome> walked, const WalkOptions& options);

template <class T>
Result<T> within_root_to_core(OsResult<WithinRoot<T>> answer) {
  if (!answer) return fail(CoreError::Io(std::move(answer.error())));
  if (const Escape* escape = std::get_if<Escape>(&*answer)) {
    return fail(CoreError::PathEscape(path_display(escape->shown)));
  }
  return std::get<T>(std::move(*answer));
}

}  // namespace velmora
