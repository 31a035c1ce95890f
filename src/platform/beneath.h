// Reaching names below a root directory through descriptors, so that the kernel, not a check
// made before the use, keeps every lookup inside the root: openat2 with RESOLVE_BENEATH, and a
// walk component by component from the root descriptor where openat2 cannot serve.
#pragma once

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/os_result.h"
#include "platform/unique_fd.h"

namespace velmora {

// openat2(dir, path, flags | O_CLOEXEC, mode) resolved with RESOLVE_BENEATH |
// RESOLVE_NO_MAGICLINKS (the raw system call: glibc has no wrapper), retried on EINTR and a
// few times on EAGAIN (ENOSYS where the kernel lacks it).
OsResult<UniqueFd> openat2_beneath(int dir, const char* path, int flags, mode_t mode);

// A lookup below a root whose way led out of it: the path to show for that (the one the caller
// gave as the path it wrote).
struct Escape {
  std::filesystem::path shown;
};

// What a lookup below a root answers when no OS error stopped it: what it reached, or that it
// led out of the root.
template <class T>
using WithinRoot = std::variant<T, Escape>;

// The root directory of one operation, opened O_PATH once; its canonical path is looked up
// only when an absolute symbolic link below it has to be judged.
class BeneathRoot {
 public:
  // The error of the open (ENOENT for a missing root, ENOTDIR for a file).
  static OsResult<BeneathRoot> open(const std::filesystem::path& root);
  // The directory `relative` below `base`, reached beneath it (links followed only while
  // they stay inside `base`, an Escape showing `root` otherwise); `root` is its path as
  // written. A missing directory is ENOENT, a file in its place ENOTDIR.
  static OsResult<WithinRoot<BeneathRoot>> open_below(const std::filesystem::path& base, std::string_view relative,
                                                      const std::filesystem::path& root);

  int fd() const { return fd_.get(); }
  const std::filesystem::path& path() const { return *path_; }
  // realpath of the root, checked to be the directory that fd() holds.
  OsResult<const std::filesystem::path*> canonical();

 private:
  BeneathRoot(const std::filesystem::path& path, UniqueFd fd) : path_(&path), fd_(std::move(fd)) {}
  const std::filesystem::path* path_;
  UniqueFd fd_;
  std::filesystem::path canonical_;  // empty until looked up
};

// The directory `relative` below `base` made with every missing one on the way (an existing
// directory is no error), never through a link that leads out of `base`: an Escape showing
// `shown`. Something else in the way is the error
// that mkdir(2) reports for the deepest missing directory: EEXIST where the directory itself
// would go, ENOTDIR or ELOOP further up.
OsResult<WithinRoot<std::monostate>> create_directories_beneath(const std::filesystem::path& base,
                                                                std::string_view relative,
                                                                const std::filesystem::path& shown);

// Where a path below the root leads: the directory that holds its last component (reached
// beneath the root; the root descriptor itself for a one-component path) and that component.
struct BeneathName {
  UniqueFd owned;    // the directory's descriptor when it is not the root's
  int dir = -1;      // owned.get(), or the root's descriptor
  std::string name;  // empty when the path names the root itself
  // The directory's own components below the root, links resolved (only the walk fills it,
  // and only when asked).
  std::vector<std::string> real_dir;
};

enum class WalkParents { MustExist, Create };

// How a walk ended without an error: the name's directory was reached, or a directory on the
// way is missing, or something that is no directory stands in the way, or more links than
// the kernel follows in one lookup had to be followed (a loop), or a link led out of the root
// (the walk shows WalkOptions::shown for it; nothing in the outcome's place is meaningful).
enum class WalkEnd { Reached, MissingParent, NotDirectory, TooManyLinks, Escaped };

// The error that the kernel gives for a lookup that ends as `end` does: ENOENT, ENOTDIR, ELOOP
// (EXDEV for an escape, as openat2 answers one beneath a root).
IoError walk_end_error(WalkEnd end);

struct WalkOutcome {
  WalkEnd end = WalkEnd::Reached;
  BeneathName at;
};

// Options of a lookup below the root.
struct WalkOptions {
  WalkParents parents = WalkParents::MustExist;
  // Follow a symbolic link at the last component (while it stays inside); the result then
  // names the link's final target.
  bool follow_final = false;
  // Fill BeneathName::real_dir (forces the component walk).
  bool want_real_dir = false;
  // With WalkParents::Create: the last component is a directory to make and enter too; the
  // outcome then names it as "." in itself.
  bool final_is_directory = false;
  // The text shown for an escape (the joined path as the caller wrote it).
  std::filesystem::path shown;
};

// Finds the directory of `relative` (a normalised relative path: segments joined by "/",
// none empty, "." or "..") below the root. The directory part is opened with openat2; where
// openat2 answers EXDEV or ELOOP (a link that the kernel will not follow beneath the root,
// such as an absolute one), ENOSYS, EPERM or ENAMETOOLONG, the path is walked component by
// component, each link read and followed only while its target stays inside the canonical
// root: a link's text is read against the canonical path of the directory that holds it (a
// ".." at the root climbs into the canonical root's parents), and a target outside the root
// must come back into it component by component along the canonical root's own path; the
// walk then goes on from the root descriptor. A link that leads out otherwise ends the walk
// as WalkEnd::Escaped. With WalkParents::MustExist a walk that cannot go on
// ends with an outcome that says why (more than 40 links: TooManyLinks). With
// WalkParents::Create, missing directories of the path itself are made with mkdirat on the
// way (never through a link that leads out, and never the ones a link's text names), and a
// walk that cannot go on fails with the error that making the directories meets there
// (see create_directories_beneath). The time taken is linear in the length of `relative`.
OsResult<WalkOutcome> walk_beneath(BeneathRoot& root, std::string_view relative, const WalkOptions& options);

// As walk_beneath, for a symbolic link `name` found in the directory `dir` whose own
// components below the root are `real_dir`: follows it while it stays inside the root.
OsResult<WalkOutcome> follow_link_beneath(BeneathRoot& root, const std::vector<std::string>& real_dir,
                                          std::string_view name, const WalkOptions& options);

}  // namespace velmora
