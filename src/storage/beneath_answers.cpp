/*
 * Translates a walk beneath a root into store errors: an OS failure becomes Io and an escape
 * becomes PathEscape.
 */
#include "storage/beneath_answers.h"

namespace velmora {

Result<WalkOutcome> walk_to_core(OsResult<WalkOutcome> walked, const WalkOptions& options) {
  if (!walked) return fail(CoreError::Io(std::move(walked.error())));
  if (walked->end == WalkEnd::Escaped) return fail(CoreError::PathEscape(path_display(options.shown)));
  return std::move(*walked);
}

}  // namespace velmora
