#include "platform/beneath.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>

#include "platform/fd_io.h"
#include "platform/file_system.h"
#include "util/text.h"

namespace velmora {

namespace {

// As many links as the kernel itself follows in one lookup.
constexpr int kMaxLinks = 40;

// Whether openat2's answer asks for the component walk: a link that it will not follow beneath
// the root (absolute, or through ".."), a kernel or filter that refuses the call, a path longer
// than one lookup takes.
bool walk_instead(int error) {
  return error == EXDEV || error == ELOOP || error == ENOSYS || error == EPERM || error == ENAMETOOLONG ||
         error == EAGAIN;
}

// Descriptors that an operation needs besides the walk's own (the file, its new file, the
// sidecar's, the lock of a hidden file).
constexpr std::size_t kSpareDescriptors = 8;

// Whether `count` more descriptors can be open at once now (duplicates of `model` tried): 0,
// or EMFILE or ENFILE. The walk holds one per directory: one that makes directories asks
// before it makes the first, so that a path deeper than the descriptors allow fails with
// nothing made.
int descriptors_short(int model, std::size_t count) {
  std::vector<UniqueFd> probes;
  probes.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    probes.emplace_back(::fcntl(model, F_DUPFD_CLOEXEC, 0));
    if (!probes.back().valid() && (errno == EMFILE || errno == ENFILE)) return errno;
  }
  return 0;
}

// The component walk: a stack of directory descriptors below the root and the components
// still to visit. Every step is one openat with O_NOFOLLOW from the directory reached so far,
// so that no name is looked up from a path text that a concurrent rename could redirect.
class Walk {
 public:
  Walk(BeneathRoot& root, const WalkOptions& options) : root_(root), options_(options) {}

  void push_text(std::string_view text) {
    // Pushed last to first, so that the first component is visited next.
    std::size_t end = text.size();
    while (end > 0) {
      const std::size_t slash = text.rfind('/', end - 1);
      const std::size_t begin = slash == std::string_view::npos ? 0 : slash + 1;
      const std::string_view piece = text.substr(begin, end - begin);
      if (!piece.empty() && piece != ".") pending_.emplace_back(piece);
      if (slash == std::string_view::npos) break;
      end = slash;
    }
  }

  // Visits `real_dir` from the root before what was pushed so far; a component that has
  // changed since it was seen is judged again.
  void start_at(const std::vector<std::string>& real_dir) {
    for (auto it = real_dir.rbegin(); it != real_dir.rend(); ++it) pending_.push_back(*it);
  }

  Result<WalkOutcome> run();

 private:
  int current() const { return dirs_.empty() ? root_.fd() : dirs_.back().get(); }
  CoreError escape() const { return CoreError::PathEscape(path_display(options_.shown)); }
  Result<void> expand_link(const std::string& name);
  WalkOutcome reached(std::string name);

  BeneathRoot& root_;
  const WalkOptions& options_;
  std::vector<UniqueFd> dirs_;
  std::vector<std::string> names_;
  std::vector<std::string> pending_;
  int links_ = 0;
  bool descriptors_checked_ = false;
};

WalkOutcome Walk::reached(std::string name) {
  WalkOutcome outcome;
  if (!dirs_.empty()) {
    outcome.at.owned = std::move(dirs_.back());
    outcome.at.dir = outcome.at.owned.get();
  } else {
    outcome.at.dir = root_.fd();
  }
  outcome.at.name = std::move(name);
  outcome.at.real_dir = std::move(names_);
  return outcome;
}

Result<void> Walk::expand_link(const std::string& name) {
  if (++links_ > kMaxLinks) return fail(CoreError::IoFromErrno(ELOOP));
  auto target = read_link_at(current(), name.c_str());
  if (!target) {
    // Replaced by something that is no link since we looked: look at it again.
    if (target.error().code() == EINVAL || target.error().code() == ENOENT) {
      pending_.push_back(name);
      return {};
    }
    return fail(CoreError::Io(std::move(target.error())));
  }
  if (target->empty()) return fail(CoreError::IoFromErrno(ENOENT));
  if (target->front() != '/') {
    push_text(*target);
    return {};
  }
  // An absolute target counts only below the canonical root, compared whole component by
  // whole component; the walk then starts again from the root descriptor.
  auto canonical = root_.canonical();
  if (!canonical) return fail(std::move(canonical.error()));
  const std::string& root_text = (*canonical)->native();
  std::string_view rest(*target);
  const std::string_view prefix = root_text == "/" ? std::string_view() : std::string_view(root_text);
  if (!rest.starts_with(prefix) || (rest.size() > prefix.size() && rest[prefix.size()] != '/')) return fail(escape());
  rest.remove_prefix(prefix.size());
  dirs_.clear();
  names_.clear();
  push_text(rest);
  return {};
}

Result<WalkOutcome> Walk::run() {
  for (;;) {
    if (pending_.empty()) {
      // The path ended in ".." (through a link): it names the directory reached itself.
      return reached(".");
    }
    std::string name = std::move(pending_.back());
    pending_.pop_back();
    if (name == "..") {
      if (dirs_.empty()) return fail(escape());
      dirs_.pop_back();
      names_.pop_back();
      continue;
    }
    const bool last = pending_.empty();
    if (last) {
      if (options_.follow_final) {
        struct stat st;
        if (::fstatat(current(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
          if (auto expanded = expand_link(name); !expanded) return fail(std::move(expanded.error()));
          continue;
        }
      }
      return reached(std::move(name));
    }

    int fd = openat_retrying(current(), name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW);
    if (fd < 0 && errno == ENOENT && options_.parents == WalkParents::Create) {
      if (!descriptors_checked_) {
        const int short_of = descriptors_short(root_.fd(), pending_.size() + kSpareDescriptors);
        if (short_of != 0) return fail(CoreError::IoFromErrno(short_of));
        descriptors_checked_ = true;
      }
      if (::mkdirat(current(), name.c_str(), 0777) != 0 && errno != EEXIST) return fail(CoreError::IoFromErrno(errno));
      fd = openat_retrying(current(), name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW);
    }
    if (fd >= 0) {
      dirs_.emplace_back(fd);
      names_.push_back(std::move(name));
      continue;
    }
    const int error = errno;
    if (error == ENOENT || (error == ENAMETOOLONG && options_.parents == WalkParents::MustExist)) {
      WalkOutcome outcome = reached(std::move(name));
      outcome.end = WalkEnd::MissingParent;
      return outcome;
    }
    if (error == ENOTDIR || error == ELOOP) {
      struct stat st {};
      if (::fstatat(current(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
        if (auto expanded = expand_link(name); !expanded) return fail(std::move(expanded.error()));
        continue;
      }
      if (S_ISDIR(st.st_mode) && ++links_ <= kMaxLinks) {
        // A link that was exchanged for a directory since the open: look at it again.
        pending_.push_back(std::move(name));
        continue;
      }
      WalkOutcome outcome = reached(std::move(name));
      outcome.end = WalkEnd::NotDirectory;
      return outcome;
    }
    return fail(CoreError::IoFromErrno(error));
  }
}

}  // namespace

int openat2_beneath(int dir, const char* path, int flags, mode_t mode) {
  struct open_how how {};
  how.flags = static_cast<std::uint64_t>(flags | O_CLOEXEC);
  // The mode may only be given together with O_CREAT or O_TMPFILE.
  how.mode = (flags & (O_CREAT | O_TMPFILE)) != 0 ? mode : 0;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  for (int again = 0;;) {
    const long fd = ::syscall(SYS_openat2, dir, path, &how, sizeof how);
    if (fd >= 0) return static_cast<int>(fd);
    // EAGAIN: a concurrent rename made the kernel unsure that a ".." stayed beneath; it asks
    // to try again. A rename loop that keeps it unsure is left to the component walk.
    if (errno == EINTR || (errno == EAGAIN && again++ < 16)) continue;
    return -1;
  }
}

Result<BeneathRoot> BeneathRoot::open(const std::filesystem::path& root) {
  // The kernel would open the directory named by the text before the NUL instead.
  if (contains_nul(root)) return fail(CoreError::Io(nul_in_path_error()));
  const int fd = openat_retrying(AT_FDCWD, root.c_str(), O_PATH | O_DIRECTORY);
  if (fd < 0) return fail(CoreError::IoFromErrno(errno));
  return BeneathRoot(root, UniqueFd(fd));
}

Result<BeneathRoot> BeneathRoot::open_below(const std::filesystem::path& base, std::string_view relative,
                                            const std::filesystem::path& root) {
  auto opened_base = open(base);
  if (!opened_base) return opened_base;
  WalkOptions options;
  options.follow_final = true;
  options.shown = root;
  auto walked = walk_beneath(*opened_base, relative, options);
  if (!walked) return fail(std::move(walked.error()));
  if (walked->end == WalkEnd::NotDirectory) return fail(CoreError::IoFromErrno(ENOTDIR));
  if (walked->end == WalkEnd::MissingParent) return fail(CoreError::IoFromErrno(ENOENT));
  const int fd = openat_retrying(walked->at.dir, walked->at.name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW);
  if (fd < 0) return fail(CoreError::IoFromErrno(errno == ELOOP ? ENOTDIR : errno));
  return BeneathRoot(root, UniqueFd(fd));
}

Result<void> create_directories_beneath(const std::filesystem::path& base, std::string_view relative,
                                        const std::filesystem::path& shown) {
  auto opened_base = BeneathRoot::open(base);
  if (!opened_base) return fail(std::move(opened_base.error()));
  WalkOptions options;
  options.parents = WalkParents::Create;
  options.follow_final = true;
  options.shown = shown;
  auto walked = walk_beneath(*opened_base, relative, options);
  if (!walked) return fail(std::move(walked.error()));
  if (walked->end != WalkEnd::Reached) return fail(CoreError::IoFromErrno(ENOTDIR));
  const BeneathName& at = walked->at;
  if (::mkdirat(at.dir, at.name.c_str(), 0777) != 0 && errno != EEXIST) return fail(CoreError::IoFromErrno(errno));
  // What stands there now must be a directory (a file or a dangling link in its way is not).
  const int fd = openat_retrying(at.dir, at.name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW);
  if (fd < 0) return fail(CoreError::IoFromErrno(errno == ELOOP ? EEXIST : errno));
  ::close(fd);
  return {};
}

Result<const std::filesystem::path*> BeneathRoot::canonical() {
  if (canonical_.empty()) {
    auto resolved = canonical_path(*path_);
    if (!resolved) return fail(CoreError::Io(std::move(resolved.error())));
    struct stat by_name, held;
    if (::stat(resolved->c_str(), &by_name) != 0 || ::fstat(fd_.get(), &held) != 0) {
      return fail(CoreError::IoFromErrno(errno));
    }
    // The root's own path is trusted, but an absolute link is judged against the directory
    // that this operation holds, not one that has taken its name since.
    if (!same_inode(by_name, held)) return fail(CoreError::Io(IoError::fixed("workspace root was replaced")));
    canonical_ = std::move(*resolved);
  }
  return &canonical_;
}

Result<WalkOutcome> walk_beneath(BeneathRoot& root, std::string_view relative, const WalkOptions& options) {
  // The kernel would take the name only up to its NUL, and so act on another file (or on the
  // directory above the root, for "..\0"). No name holds a NUL: nothing there exists, and
  // nothing can be made.
  if (relative.find('\0') != std::string_view::npos) {
    if (options.parents == WalkParents::Create) return fail(CoreError::Io(nul_in_path_error()));
    WalkOutcome outcome;
    outcome.end = WalkEnd::MissingParent;
    outcome.at.dir = root.fd();
    return outcome;
  }
  if (!options.want_real_dir) {
    const std::size_t slash = relative.rfind('/');
    WalkOutcome outcome;
    outcome.at.dir = root.fd();
    bool fast = true;
    if (slash != std::string_view::npos) {
      const std::string parent(relative.substr(0, slash));
      const int fd = openat2_beneath(root.fd(), parent.c_str(), O_PATH | O_DIRECTORY, 0);
      if (fd >= 0) {
        outcome.at.owned = UniqueFd(fd);
        outcome.at.dir = fd;
      } else if (errno == ENOENT && options.parents == WalkParents::MustExist) {
        outcome.end = WalkEnd::MissingParent;
      } else if (errno == ENOTDIR) {
        outcome.end = WalkEnd::NotDirectory;
      } else if (walk_instead(errno) || errno == ENOENT) {
        fast = false;
      } else {
        return fail(CoreError::IoFromErrno(errno));
      }
    }
    if (fast) {
      outcome.at.name = std::string(slash == std::string_view::npos ? relative : relative.substr(slash + 1));
      if (outcome.end != WalkEnd::Reached || !options.follow_final) return outcome;
      struct stat st;
      if (::fstatat(outcome.at.dir, outcome.at.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISLNK(st.st_mode)) {
        return outcome;
      }
    }
  }
  Walk walk(root, options);
  walk.push_text(relative);
  return walk.run();
}

Result<WalkOutcome> follow_link_beneath(BeneathRoot& root, const std::vector<std::string>& real_dir,
                                        std::string_view name, const WalkOptions& options) {
  Walk walk(root, options);
  walk.push_text(name);
  walk.start_at(real_dir);
  return walk.run();
}

}  // namespace velmora
