#include "storage/open_within_root.h"

#include "platform/os_errors.h"
#include "storage/beneath_answers.h"

namespace velmora {

namespace {

// How often a link may be swapped in again between the walk and the open before we give up.
constexpr int kMaxRelinks = 8;

}  // namespace

Result<OpenAttempt> open_within_root(BeneathRoot& root, std::string_view relative, const BeneathName& at, OpenMode mode,
                                     WalkOptions options) {
  OpenAttempt attempt;
  for (int relink = 0;;) {
    const BeneathName& place = opened_at(attempt, at);
    if (place.name.empty()) {
      // The path names the root, a directory.
      attempt.error = is_a_directory_error();
      return attempt;
    }
    auto opened = open_existing_at(place.dir, place.name, mode);
    if (opened) {
      attempt.fd = std::move(*opened);
      return attempt;
    }
    if (!is_link_refused(opened.error()) || relink++ == kMaxRelinks) {
      attempt.error = std::move(opened.error());
      return attempt;
    }
    // A symbolic link: where it leads is judged by the walk, from the root.
    options.follow_final = true;
    auto walked = walk_to_core(walk_beneath(root, relative, options), options);
    if (!walked) return fail(std::move(walked.error()));
    if (walked->end != WalkEnd::Reached) {
      attempt.error = walk_end_error(walked->end);
      return attempt;
    }
    attempt.followed = std::move(walked->at);
  }
}

}  // namespace velmora
