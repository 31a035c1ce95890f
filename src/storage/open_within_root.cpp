#include "storage/open_within_root.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

#include "platform/fd_io.h"

namespace velmora {

namespace {

// How often a link may be swapped in again between the walk and the open before we give up.
constexpr int kMaxRelinks = 8;

}  // namespace

Result<OpenAttempt> open_within_root(BeneathRoot& root, std::string_view relative, const BeneathName& at, int flags,
                                     mode_t mode, WalkOptions options) {
  OpenAttempt attempt;
  for (int relink = 0;;) {
    const BeneathName& place = opened_at(attempt, at);
    if (place.name.empty()) {
      // The path names the root, a directory.
      attempt.error = EISDIR;
      return attempt;
    }
    attempt.fd = ForkPrivateFd::open(
        [&] { return openat_retrying(place.dir, place.name.c_str(), flags | O_NOFOLLOW | O_NONBLOCK, mode); });
    if (attempt.fd.valid()) return attempt;
    if (errno != ELOOP || relink++ == kMaxRelinks) {
      attempt.error = errno;
      return attempt;
    }
    // A symbolic link: where it leads is judged by the walk, from the root.
    options.follow_final = true;
    auto walked = walk_beneath(root, relative, options);
    if (!walked) return fail(std::move(walked.error()));
    if (walked->end != WalkEnd::Reached) {
      attempt.error = walk_end_error(walked->end);
      return attempt;
    }
    attempt.followed = std::move(walked->at);
  }
}

}  // namespace velmora
