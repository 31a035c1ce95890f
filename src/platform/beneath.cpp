#include "platform/beneath.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <optional>

#include "platform/fd_io.h"
#include "platform/file_status.h"
#include "platform/file_system.h"
#include "util/text.h"

namespace velmora {

namespace {

// As many links as the kernel itself follows in one lookup.
constexpr int kMaxLinks = 40;

// How often a scope directory may be found exchanged between the walk and its open.
constexpr int kMaxRelinks = 8;

// Whether openat2's answer asks for the component walk: a link that it will not follow beneath
// the root (absolute, or through ".."), a kernel or filter that refuses the call, a path longer
// than one lookup takes.
bool walk_instead(int error) {
  return error == EXDEV || error == ELOOP || error == ENOSYS || error == EPERM || error == ENAMETOOLONG ||
         error == EAGAIN;
}

// Descriptors that an operation needs besides the walk's own (the file, its new file, the
// sidecar's and its new file).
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

// One component still to visit: its name, the index of the component of the caller's path
// that it comes from, and whether a link's text gave it.
struct Step {
  std::string name;
  int origin = 0;
  bool from_link = false;
};

// Why a link could not be followed.
enum class Expanded { Followed, Dangling, TooManyLinks };

// The component walk: a stack of directory descriptors below the root and the components
// still to visit. Every step is one openat with O_NOFOLLOW from the directory reached so far,
// so that no name is looked up from a path text that a concurrent rename could redirect.
class Walk {
 public:
  Walk(BeneathRoot& root, const WalkOptions& options) : root_(root), options_(options) {}

  // The caller's path: its components are numbered, so that an obstacle is reported as
  // making the path's directories would meet it.
  void push_path(std::string_view text) {
    std::vector<std::string_view> pieces;
    split(text, pieces);
    const int count = static_cast<int>(pieces.size());
    last_directory_ = options_.final_is_directory ? count - 1 : count - 2;
    for (int i = count - 1; i >= 0; --i) pending_.push_back(Step{std::string(pieces[i]), i, false});
  }

  // Visits `real_dir` from the root before what was pushed so far; a component that has
  // changed since it was seen is judged again.
  void start_at(const std::vector<std::string>& real_dir) {
    for (auto it = real_dir.rbegin(); it != real_dir.rend(); ++it) {
      if (*it != ".") pending_.push_back(Step{*it, 0, false});
    }
  }

  OsResult<WalkOutcome> run();

 private:
  static void split(std::string_view text, std::vector<std::string_view>& pieces) {
    std::size_t begin = 0;
    for (;;) {
      const std::size_t slash = text.find('/', begin);
      const std::string_view piece = text.substr(begin, slash == std::string_view::npos ? slash : slash - begin);
      if (!piece.empty() && piece != ".") pieces.push_back(piece);
      if (slash == std::string_view::npos) return;
      begin = slash + 1;
    }
  }
  // A link's text, visited next in place of the link.
  void push_link_text(std::string_view text, const Step& link) {
    std::vector<std::string_view> pieces;
    split(text, pieces);
    for (auto it = pieces.rbegin(); it != pieces.rend(); ++it) {
      pending_.push_back(Step{std::string(*it), link.origin, true});
    }
  }

  int current() const { return dirs_.empty() ? root_.fd() : dirs_.back().get(); }
  static WalkOutcome escaped() {
    WalkOutcome outcome;
    outcome.end = WalkEnd::Escaped;
    return outcome;
  }
  OsResult<Expanded> expand_link(const Step& link);
  // Goes on along the text of the link that `step` names: nothing while the walk goes on,
  // else how it ends (an error, too many links, a dangling link).
  std::optional<OsResult<WalkOutcome>> follow_link(Step& step);
  OsResult<void> load_root_components();
  void leave_root(std::vector<std::string> where);
  bool step_outside(const std::string& name);
  OsResult<WalkOutcome> cannot_go_on(Step step, WalkEnd end);
  WalkOutcome reached(std::string name);

  BeneathRoot& root_;
  const WalkOptions& options_;
  std::vector<UniqueFd> dirs_;
  std::vector<std::string> names_;
  std::vector<Step> pending_;
  int links_ = 0;
  bool descriptors_checked_ = false;
  int last_directory_ = -1;
  // The canonical root's components, once a link has needed them.
  std::optional<std::vector<std::string>> root_components_;
  // While a link's target lies above the root: the canonical directory reached there, which
  // is always one of the root's own ancestors.
  std::optional<std::vector<std::string>> outside_;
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

OsResult<WalkOutcome> Walk::cannot_go_on(Step step, WalkEnd end) {
  if (options_.parents == WalkParents::Create) {
    // As mkdir(2) answers when the deepest missing directory is made first and its parents
    // after it: where the directory itself would go, anything that is there (a file, a
    // dangling link, a loop) is EEXIST; further up, the lookup's own error, except that a
    // dangling link there is reached as a name that exists as well.
    if (step.origin == last_directory_ || (step.origin < last_directory_ && end == WalkEnd::MissingParent)) {
      return std::unexpected(IoError::from_errno(EEXIST));
    }
    return std::unexpected(walk_end_error(end));
  }
  WalkOutcome outcome = reached(std::move(step.name));
  outcome.end = end;
  return outcome;
}

OsResult<void> Walk::load_root_components() {
  if (root_components_) return {};
  auto canonical = root_.canonical();
  if (!canonical) return std::unexpected(std::move(canonical.error()));
  std::vector<std::string_view> pieces;
  split((*canonical)->native(), pieces);
  root_components_.emplace(pieces.begin(), pieces.end());
  return {};
}

// Continues at the canonical directory `where`, an ancestor of the root (or the file system's
// root for an absolute link); nothing there is opened.
void Walk::leave_root(std::vector<std::string> where) {
  dirs_.clear();
  names_.clear();
  outside_ = std::move(where);
  if (*outside_ == *root_components_) outside_.reset();  // the root is "/"
}

// One component of a target above the root: ".." climbs further, and only the next component
// of the canonical root's own path leads back towards it. Those are real directories (no
// links), so the text alone tells where they lead. False where the step leads away from it.
bool Walk::step_outside(const std::string& name) {
  std::vector<std::string>& where = *outside_;
  if (name == "..") {
    if (!where.empty()) where.pop_back();
    return true;
  }
  const std::vector<std::string>& root = *root_components_;
  if (where.size() >= root.size() || root[where.size()] != name) return false;
  where.push_back(name);
  if (where.size() == root.size()) outside_.reset();  // back at the root descriptor
  return true;
}

OsResult<Expanded> Walk::expand_link(const Step& link) {
  if (++links_ > kMaxLinks) return Expanded::TooManyLinks;
  auto target = read_link_at(current(), link.name.c_str());
  if (!target) {
    // Replaced by something that is no link since we looked: look at it again.
    if (target.error().code() == EINVAL || target.error().code() == ENOENT) {
      pending_.push_back(link);
      return Expanded::Followed;
    }
    return std::unexpected(std::move(target.error()));
  }
  if (target->empty()) return Expanded::Dangling;  // the kernel finds nothing at an empty text
  if (target->front() == '/') {
    // An absolute target is judged from the file system's root, component by component.
    if (auto loaded = load_root_components(); !loaded) return std::unexpected(std::move(loaded.error()));
    leave_root({});
  }
  push_link_text(*target, link);
  return Expanded::Followed;
}

std::optional<OsResult<WalkOutcome>> Walk::follow_link(Step& step) {
  auto expanded = expand_link(step);
  if (!expanded) return std::unexpected(std::move(expanded.error()));
  if (*expanded == Expanded::TooManyLinks) return cannot_go_on(std::move(step), WalkEnd::TooManyLinks);
  if (*expanded == Expanded::Dangling) return cannot_go_on(std::move(step), WalkEnd::MissingParent);
  return std::nullopt;
}

OsResult<WalkOutcome> Walk::run() {
  for (;;) {
    if (pending_.empty()) {
      if (outside_) return escaped();
      // The path ended in ".." (through a link): it names the directory reached itself.
      return reached(".");
    }
    Step step = std::move(pending_.back());
    pending_.pop_back();
    if (outside_) {
      if (!step_outside(step.name)) return escaped();
      continue;
    }
    if (step.name == "..") {
      if (dirs_.empty()) {
        // Above the root: on along the canonical root's parents, judged there.
        if (auto loaded = load_root_components(); !loaded) return std::unexpected(std::move(loaded.error()));
        if (root_components_->empty()) continue;  // the root is "/", its own parent
        std::vector<std::string> parent(root_components_->begin(), root_components_->end() - 1);
        leave_root(std::move(parent));
        continue;
      }
      dirs_.pop_back();
      names_.pop_back();
      continue;
    }
    const bool last = pending_.empty() && !options_.final_is_directory;
    if (last) {
      if (options_.follow_final) {
        if (auto status = status_at(current(), step.name); status && status->is_symlink()) {
          if (auto ended = follow_link(step)) return std::move(*ended);
          continue;
        }
      }
      return reached(std::move(step.name));
    }

    auto opened = openat_retrying(current(), step.name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW);
    // Only the path's own directories are made, never those that a link's text names.
    if (!opened && opened.error().is_not_found() && options_.parents == WalkParents::Create && !step.from_link) {
      if (!descriptors_checked_) {
        const int short_of = descriptors_short(root_.fd(), pending_.size() + kSpareDescriptors);
        if (short_of != 0) return std::unexpected(IoError::from_errno(short_of));
        descriptors_checked_ = true;
      }
      if (::mkdirat(current(), step.name.c_str(), 0777) != 0 && errno != EEXIST) {
        return std::unexpected(IoError::from_errno(errno));
      }
      opened = openat_retrying(current(), step.name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW);
    }
    if (opened) {
      dirs_.push_back(std::move(*opened));
      names_.push_back(std::move(step.name));
      continue;
    }
    const int error = opened.error().code();
    if (error == ENOENT || (error == ENAMETOOLONG && options_.parents == WalkParents::MustExist)) {
      return cannot_go_on(std::move(step), WalkEnd::MissingParent);
    }
    if (error == ENOTDIR || error == ELOOP) {
      const auto status = status_at(current(), step.name);
      if (status && status->is_symlink()) {
        if (auto ended = follow_link(step)) return std::move(*ended);
        continue;
      }
      if (status && status->is_directory() && ++links_ <= kMaxLinks) {
        // A link that was exchanged for a directory since the open: look at it again.
        pending_.push_back(std::move(step));
        continue;
      }
      return cannot_go_on(std::move(step), WalkEnd::NotDirectory);
    }
    return std::unexpected(IoError::from_errno(error));
  }
}

}  // namespace

OsResult<UniqueFd> openat2_beneath(int dir, const char* path, int flags, mode_t mode) {
  struct open_how how {};
  how.flags = static_cast<std::uint64_t>(flags | O_CLOEXEC);
  // The mode may only be given together with O_CREAT or O_TMPFILE.
  how.mode = (flags & (O_CREAT | O_TMPFILE)) != 0 ? mode : 0;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  for (int again = 0;;) {
    const long fd = ::syscall(SYS_openat2, dir, path, &how, sizeof how);
    if (fd >= 0) return UniqueFd(static_cast<int>(fd));
    // EAGAIN: a concurrent rename made the kernel unsure that a ".." stayed beneath; it asks
    // to try again. A rename loop that keeps it unsure is left to the component walk.
    if (errno == EINTR || (errno == EAGAIN && again++ < 16)) continue;
    return std::unexpected(IoError::from_errno(errno));
  }
}

OsResult<BeneathRoot> BeneathRoot::open(const std::filesystem::path& root) {
  // The kernel would open the directory named by the text before the NUL instead.
  if (contains_nul(root)) return std::unexpected(nul_in_path_error());
  auto opened = openat_retrying(AT_FDCWD, root.c_str(), O_PATH | O_DIRECTORY);
  if (!opened) return std::unexpected(std::move(opened.error()));
  return BeneathRoot(root, std::move(*opened));
}

IoError walk_end_error(WalkEnd end) {
  switch (end) {
    case WalkEnd::Reached:
      return IoError::from_errno(0);
    case WalkEnd::MissingParent:
      return IoError::from_errno(ENOENT);
    case WalkEnd::NotDirectory:
      return IoError::from_errno(ENOTDIR);
    case WalkEnd::TooManyLinks:
      return IoError::from_errno(ELOOP);
    case WalkEnd::Escaped:
      return IoError::from_errno(EXDEV);
  }
  return IoError::from_errno(ENOENT);
}

OsResult<WithinRoot<BeneathRoot>> BeneathRoot::open_below(const std::filesystem::path& base, std::string_view relative,
                                                          const std::filesystem::path& root) {
  auto opened_base = open(base);
  if (!opened_base) return std::unexpected(std::move(opened_base.error()));
  WalkOptions options;
  options.follow_final = true;
  options.shown = root;
  for (int relink = 0;; ++relink) {
    auto walked = walk_beneath(*opened_base, relative, options);
    if (!walked) return std::unexpected(std::move(walked.error()));
    if (walked->end == WalkEnd::Escaped) return Escape{root};
    if (walked->end != WalkEnd::Reached) return std::unexpected(walk_end_error(walked->end));
    const BeneathName& at = walked->at;
    auto opened = openat_retrying(at.dir, at.name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW);
    if (opened) return BeneathRoot(root, std::move(*opened));
    const int error = opened.error().code();
    if (error != ENOTDIR && error != ELOOP) return std::unexpected(IoError::from_errno(error));
    const auto status = status_at(at.dir, at.name);
    if (!status) return std::unexpected(status.error());
    if (!status->is_symlink() && !status->is_directory()) return std::unexpected(IoError::from_errno(ENOTDIR));
    // A link (or a directory again) in its place since the walk looked: the walk judges what
    // is there now. One that never stays still long enough to be judged is not followed.
    if (relink == kMaxRelinks) return Escape{root};
  }
}

OsResult<WithinRoot<std::monostate>> create_directories_beneath(const std::filesystem::path& base,
                                                                std::string_view relative,
                                                                const std::filesystem::path& shown) {
  auto opened_base = BeneathRoot::open(base);
  if (!opened_base) return std::unexpected(std::move(opened_base.error()));
  WalkOptions options;
  options.parents = WalkParents::Create;
  options.final_is_directory = true;
  options.shown = shown;
  auto walked = walk_beneath(*opened_base, relative, options);
  if (!walked) return std::unexpected(std::move(walked.error()));
  if (walked->end == WalkEnd::Escaped) return Escape{shown};
  if (walked->end != WalkEnd::Reached) return std::unexpected(walk_end_error(walked->end));
  return std::monostate{};
}

OsResult<const std::filesystem::path*> BeneathRoot::canonical() {
  if (canonical_.empty()) {
    auto resolved = canonical_path(*path_);
    if (!resolved) return std::unexpected(std::move(resolved.error()));
    const auto by_name = status_of_path(resolved->native());
    if (!by_name) return std::unexpected(by_name.error());
    const auto held = status_of(fd_.get());
    if (!held) return std::unexpected(held.error());
    // The root's own path is trusted, but an absolute link is judged against the directory
    // that this operation holds, not one that has taken its name since.
    if (!by_name->same_file(*held)) return std::unexpected(IoError::fixed("workspace root was replaced"));
    canonical_ = std::move(*resolved);
  }
  return &canonical_;
}

OsResult<WalkOutcome> walk_beneath(BeneathRoot& root, std::string_view relative, const WalkOptions& options) {
  // The kernel would take the name only up to its NUL, and so act on another file (or on the
  // directory above the root, for "..\0"). No name holds a NUL: nothing there exists, and
  // nothing can be made.
  if (relative.find('\0') != std::string_view::npos) {
    if (options.parents == WalkParents::Create) return std::unexpected(nul_in_path_error());
    WalkOutcome outcome;
    outcome.end = WalkEnd::MissingParent;
    outcome.at.dir = root.fd();
    return outcome;
  }
  if (!options.want_real_dir && !options.final_is_directory) {
    const std::size_t slash = relative.rfind('/');
    WalkOutcome outcome;
    outcome.at.dir = root.fd();
    bool fast = true;
    if (slash != std::string_view::npos) {
      const std::string parent(relative.substr(0, slash));
      auto opened = openat2_beneath(root.fd(), parent.c_str(), O_PATH | O_DIRECTORY, 0);
      const int error = opened ? 0 : opened.error().code();
      if (opened) {
        outcome.at.dir = opened->get();
        outcome.at.owned = std::move(*opened);
      } else if (error == ENOENT && options.parents == WalkParents::MustExist) {
        outcome.end = WalkEnd::MissingParent;
      } else if (error == ENOTDIR && options.parents == WalkParents::MustExist) {
        outcome.end = WalkEnd::NotDirectory;
      } else if (walk_instead(error) || error == ENOENT || error == ENOTDIR) {
        fast = false;
      } else {
        return std::unexpected(std::move(opened.error()));
      }
    }
    if (fast) {
      outcome.at.name = std::string(slash == std::string_view::npos ? relative : relative.substr(slash + 1));
      if (outcome.end != WalkEnd::Reached || !options.follow_final) return outcome;
      const auto status = status_at(outcome.at.dir, outcome.at.name);
      if (!status || !status->is_symlink()) {
        return outcome;
      }
    }
  }
  Walk walk(root, options);
  walk.push_path(relative);
  return walk.run();
}

OsResult<WalkOutcome> follow_link_beneath(BeneathRoot& root, const std::vector<std::string>& real_dir,
                                          std::string_view name, const WalkOptions& options) {
  Walk walk(root, options);
  walk.push_path(name);
  walk.start_at(real_dir);
  return walk.run();
}

}  // namespace velmora
