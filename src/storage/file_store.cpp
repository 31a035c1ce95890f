#include "storage/file_store.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "metadata/sidecar.h"
#include "paths/paths.h"
#include "platform/fd_io.h"
#include "platform/staged_file.h"
#include "storage/file_lock.h"
#include "storage/open_within_root.h"

namespace velmora {

namespace {

// Whether the name still leads to the locked file. A remove may unlink the file (and a write
// recreate it) while we wait for the lock; acting on the unlinked file would then lose the
// change or remove another writer's file.
Result<bool> still_names(const BeneathName& at, const struct stat& locked) {
  struct stat current;
  if (::fstatat(at.dir, at.name.c_str(), &current, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return false;
    return fail(CoreError::IoFromErrno(errno));
  }
  return same_inode(current, locked);
}

// Whether an open's failure means that no regular file is there to be read or removed:
// missing, a directory, a name too long to exist.
bool names_no_file(int error) {
  return error == ENOENT || error == ENOTDIR || error == EISDIR || error == ENAMETOOLONG;
}

// Opens the file that `named` leads to for a read or a remove and takes its lock; `info` is
// its fstat. No regular file there is NotFound.
Result<OpenAttempt> open_locked(BeneathRoot& root, const std::string& normalized, const BeneathName& named,
                                const WalkOptions& options, LockMode mode, struct stat& info, WholeFileLock& lock) {
  auto opened = open_within_root(root, normalized, named, O_RDWR, 0, options);
  if (!opened) return fail(std::move(opened.error()));
  if (!opened->fd.valid()) {
    const int error = opened->error;
    if (names_no_file(error)) return fail(CoreError::NotFound(normalized));
    return fail(CoreError::IoFromErrno(error));
  }
  if (::fstat(opened->fd.get(), &info) != 0) return fail(CoreError::IoFromErrno(errno));
  if (!S_ISREG(info.st_mode)) return fail(CoreError::NotFound(normalized));
  auto locked = lock_whole_file(opened->fd.get(), mode);
  if (!locked) return fail(std::move(locked.error()));
  lock = std::move(*locked);
  return opened;
}

// Refuses (ENAMETOOLONG) a path that the kernel would never take whole, or whose last name
// (or its sidecar's) is longer than a file name may be: checked before anything is made.
Result<void> check_name_lengths(const std::filesystem::path& root, std::string_view normalized,
                                std::string_view suffix) {
  if (root.native().size() + 1 + normalized.size() + suffix.size() >= PATH_MAX) {
    return fail(CoreError::IoFromErrno(ENAMETOOLONG));
  }
  std::size_t start = 0;
  for (;;) {
    const std::size_t slash = normalized.find('/', start);
    const std::size_t end = slash == std::string_view::npos ? normalized.size() : slash;
    const std::size_t extra = slash == std::string_view::npos ? suffix.size() : 0;
    if (end - start + extra > NAME_MAX) return fail(CoreError::IoFromErrno(ENAMETOOLONG));
    if (slash == std::string_view::npos) return {};
    start = slash + 1;
  }
}

// The sidecar's name in the directory of the data file's name.
std::string sidecar_name(const BeneathName& data, std::string_view suffix) {
  std::string name;
  name.reserve(data.name.size() + suffix.size());
  name.append(data.name).append(suffix);
  return name;
}

}  // namespace

FileStore FileStore::scoped(const std::filesystem::path& workspace_dir, std::string scope,
                            std::string metadata_suffix) {
  std::filesystem::path root = workspace_dir;
  // One plain directory name per segment: the user id, then the session id.
  std::string_view rest = scope;
  for (;;) {
    const std::size_t slash = rest.find('/');
    root /= std::string(rest.substr(0, slash));
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  FileStore store(std::move(root), std::move(metadata_suffix));
  store.workspace_dir_ = workspace_dir;
  store.scope_ = std::move(scope);
  return store;
}

Result<BeneathRoot> FileStore::open_root() const {
  if (scope_.empty()) return BeneathRoot::open(root_);
  return BeneathRoot::open_below(workspace_dir_, scope_, root_);
}

WalkOptions FileStore::walk_options(std::string_view relative, WalkParents parents, bool follow_final) const {
  WalkOptions options;
  options.parents = parents;
  options.follow_final = follow_final;
  options.shown = join_under(root_, relative);
  return options;
}

Result<FileStore::StoredName> FileStore::find_stored_name(std::string_view path) const {
  std::string normalized = normalize_relative_path(path);
  auto root = open_root();
  if (!root) return fail(std::move(root.error()));
  // A sidecar's name is refused only after it has been resolved (an escaping one is an escape).
  const bool names_sidecar = ends_with_suffix(normalized, metadata_suffix_);
  WalkOptions options = walk_options(normalized, WalkParents::MustExist, names_sidecar);
  auto walked = walk_beneath(*root, normalized, options);
  if (!walked) return fail(std::move(walked.error()));
  if (names_sidecar || walked->end != WalkEnd::Reached) return fail(CoreError::NotFound(normalized));
  return StoredName{std::move(normalized), std::move(*root), std::move(options), std::move(*walked)};
}

Result<std::string> FileStore::read(std::string_view path, const std::optional<std::vector<LineRange>>& ranges) const {
  auto found = find_stored_name(path);
  if (!found) return fail(std::move(found.error()));
  const std::string& normalized = found->normalized;
  BeneathRoot& root = found->root;
  const WalkOptions& options = found->options;
  const BeneathName& named = found->walked.at;

  for (;;) {
    struct stat info;
    WholeFileLock lock;
    auto opened = open_locked(root, normalized, named, options, LockMode::Shared, info, lock);
    if (!opened) return fail(std::move(opened.error()));
    // A write renames a new file over the name before it lets the old one go: the text of a
    // file that the name no longer leads to is not the stored text.
    auto same = still_names(opened_at(*opened, named), info);
    if (!same) return fail(std::move(same.error()));
    if (!*same) continue;

    auto text = read_all_utf8(opened->fd.get(), static_cast<std::size_t>(info.st_size));
    if (!text) {
      if (text.error().is_not_found()) return fail(CoreError::NotFound(normalized));
      return fail(CoreError::Io(std::move(text.error())));
    }
    if (ranges) return extract_ranges(*text, *ranges);
    return std::move(*text);
  }
}

Result<void> FileStore::write(std::string_view path, const std::optional<LineRange>& range, std::string_view content,
                              std::string_view created_by, std::string_view desc) const {
  const std::string normalized = normalize_relative_path(path);
  // A sidecar name is refused before the file system is touched.
  if (ends_with_suffix(normalized, metadata_suffix_)) return fail(CoreError::NotFound(normalized));
  auto root = open_root();
  if (!root) return fail(std::move(root.error()));
  // Every name that the write will make, the sidecar's included, must be one that the kernel
  // takes, before anything (a directory on the way) is made for it.
  if (auto fits = check_name_lengths(root_, normalized, metadata_suffix_); !fits) return fits;

  const WalkOptions options = walk_options(normalized, WalkParents::Create, false);
  auto walked = walk_beneath(*root, normalized, options);
  if (!walked) return fail(std::move(walked.error()));
  if (walked->end != WalkEnd::Reached) return fail(CoreError::IoFromErrno(ENOTDIR));
  const BeneathName& named = walked->at;

  // The sidecar lies beside the name; a link there is followed only within the root. It is
  // found before anything is written, so that an escape or a FIFO in its place changes nothing.
  const std::string sidecar_relative = normalized + metadata_suffix_;
  BeneathName sidecar;
  sidecar.dir = named.dir;
  sidecar.name = sidecar_name(named, metadata_suffix_);
  struct stat sidecar_info;
  bool sidecar_exists = ::fstatat(named.dir, sidecar.name.c_str(), &sidecar_info, AT_SYMLINK_NOFOLLOW) == 0;
  if (sidecar_exists && S_ISLNK(sidecar_info.st_mode)) {
    auto followed = walk_beneath(*root, sidecar_relative, walk_options(sidecar_relative, WalkParents::MustExist, true));
    if (!followed) return fail(std::move(followed.error()));
    if (followed->end != WalkEnd::Reached) return fail(CoreError::IoFromErrno(ENOENT));
    sidecar = std::move(followed->at);
    sidecar_exists = ::fstatat(sidecar.dir, sidecar.name.c_str(), &sidecar_info, AT_SYMLINK_NOFOLLOW) == 0;
  }
  if (sidecar_exists && !S_ISREG(sidecar_info.st_mode)) {
    return fail(S_ISDIR(sidecar_info.st_mode) ? CoreError::IoFromErrno(EISDIR)
                                              : CoreError::Io(not_regular_file_error()));
  }
  const std::filesystem::path sidecar_dir_shown = join_under(root_, sidecar_relative).parent_path();

  for (;;) {
    // The file that the name leads to now (a link inside the root is followed to it), locked.
    // The new text goes to a new file that is renamed over that file's own name, so the old
    // text survives every failure, a link stays a link, and another hard link of the old file
    // keeps the old text.
    auto opened = open_within_root(*root, normalized, named, O_RDWR, 0, options);
    if (!opened) return fail(std::move(opened.error()));
    const BeneathName& place = opened_at(*opened, named);
    struct stat old_info {};
    WholeFileLock old_lock;
    const bool existing = opened->fd.valid();
    if (!existing && opened->error != ENOENT) return fail(CoreError::IoFromErrno(opened->error));
    if (existing) {
      if (::fstat(opened->fd.get(), &old_info) != 0) return fail(CoreError::IoFromErrno(errno));
      if (!S_ISREG(old_info.st_mode)) return fail(CoreError::Io(not_regular_file_error()));
      auto locked = lock_whole_file(opened->fd.get(), LockMode::Exclusive);
      if (!locked) return fail(std::move(locked.error()));
      old_lock = std::move(*locked);
      auto same = still_names(place, old_info);
      if (!same) return fail(std::move(same.error()));
      if (!*same) continue;  // renamed over or removed while we waited: take what is there now
    }

    std::string spliced;
    std::string_view new_text = content;
    if (range) {
      std::string current;
      if (existing) {
        auto text = read_all_utf8(opened->fd.get(), static_cast<std::size_t>(old_info.st_size));
        if (!text) return fail(CoreError::Io(std::move(text.error())));
        current = std::move(*text);
      }
      spliced = splice_range(std::optional<std::string_view>(current), *range, content);
      new_text = spliced;
    }

    auto staged =
        StagedFile::create(place.dir, existing ? old_info.st_mode : 0666, existing, metadata_suffix_, !existing);
    if (!staged) return fail(CoreError::Io(std::move(staged.error())));
    if (auto written = staged->write(new_text); !written) return fail(CoreError::Io(std::move(written.error())));
    // Locked before it gets the name: a reader that opens the new file waits until its sidecar
    // is in place too.
    auto staged_lock = lock_whole_file(staged->fd(), LockMode::Exclusive);
    if (!staged_lock) return fail(std::move(staged_lock.error()));

    const FileMetadata record =
        metadata_for_write(sidecar.dir, sidecar.name, sidecar_dir_shown, normalized, new_text, created_by, desc);
    auto staged_sidecar = write_sidecar(record, sidecar.dir, sidecar_exists ? sidecar_info.st_mode : 0666,
                                        sidecar_exists, metadata_suffix_, !sidecar_exists);
    if (!staged_sidecar) return fail(std::move(staged_sidecar.error()));

    if (existing) {
      if (auto replaced = staged->replace(place.name); !replaced)
        return fail(CoreError::Io(std::move(replaced.error())));
    } else {
      auto placed = staged->place_new(place.name);
      if (!placed) return fail(CoreError::Io(std::move(placed.error())));
      if (!*placed) continue;  // another writer created the file meanwhile: write over that one
    }
    // A crash from here until the sidecar's rename leaves the old sidecar with the new text.
    if (auto replaced = staged_sidecar->replace(sidecar.name); !replaced) {
      return fail(CoreError::Io(std::move(replaced.error())));
    }
    if (auto closed = staged_sidecar->close_checked(); !closed) return fail(CoreError::Io(std::move(closed.error())));
    // The new file's lock goes with `staged_lock`, the old file's with `old_lock`.
    if (auto closed = staged->close_checked(); !closed) return fail(CoreError::Io(std::move(closed.error())));
    return {};
  }
}

Result<void> FileStore::remove(std::string_view path) const {
  auto found = find_stored_name(path);
  if (!found) return fail(std::move(found.error()));
  const std::string& normalized = found->normalized;
  BeneathRoot& root = found->root;
  const WalkOptions& options = found->options;
  const BeneathName& named = found->walked.at;

  // A remove never creates the file: a file gone since the walk (or replaced and gone again
  // while we waited) is simply not found.
  UniqueFd handle;
  WholeFileLock lock;
  struct stat locked_info;
  for (;;) {
    auto opened = open_locked(root, normalized, named, options, LockMode::Exclusive, locked_info, lock);
    if (!opened) return fail(std::move(opened.error()));
    // The name is what gets deleted (a link there goes, not its target), so it must still
    // lead to the locked file.
    struct stat current;
    if (::fstatat(named.dir, named.name.c_str(), &current, 0) != 0) {
      if (errno == ENOENT || errno == ENOTDIR) return fail(CoreError::NotFound(normalized));
      return fail(CoreError::IoFromErrno(errno));
    }
    if (same_inode(current, locked_info)) {
      handle = std::move(opened->fd);
      break;
    }
  }

  // Both deletions happen while the name still leads to the locked file. Once the data file
  // is unlinked, a writer may create a new file there under a lock of its own, and deleting
  // the sidecar after that could take the new file's sidecar with it.
  const std::string sidecar = sidecar_name(named, metadata_suffix_);
  struct stat sidecar_info;
  if (::fstatat(named.dir, sidecar.c_str(), &sidecar_info, AT_SYMLINK_NOFOLLOW) == 0) {
    bool present = true;
    if (S_ISLNK(sidecar_info.st_mode)) {
      // A link is deleted itself, but only when it leads inside the root to something that is there.
      const std::string sidecar_relative = normalized + metadata_suffix_;
      auto followed =
          walk_beneath(root, sidecar_relative, walk_options(sidecar_relative, WalkParents::MustExist, true));
      if (!followed) return fail(std::move(followed.error()));
      struct stat target;
      present = followed->end == WalkEnd::Reached &&
                ::fstatat(followed->at.dir, followed->at.name.c_str(), &target, AT_SYMLINK_NOFOLLOW) == 0;
    }
    // A sidecar that cannot be deleted stays.
    if (present) (void)::unlinkat(named.dir, sidecar.c_str(), 0);
  }
  if (::unlinkat(named.dir, named.name.c_str(), 0) != 0) {
    if (errno == ENOENT) return fail(CoreError::NotFound(normalized));
    return fail(CoreError::IoFromErrno(errno));
  }
  return {};
}

}  // namespace velmora
