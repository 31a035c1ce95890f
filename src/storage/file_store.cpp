#include "storage/file_store.h"

#include <utility>

#include "paths/paths.h"
#include "platform/deferred_close.h"
#include "platform/fd_io.h"
#include "platform/file_lock.h"
#include "platform/file_status.h"
#include "platform/os_errors.h"
#include "platform/regular_file.h"
#include "platform/staging_name.h"
#include "storage/beneath_answers.h"
#include "storage/file_store_write.h"
#include "storage/open_within_root.h"
#include "storage/stored_name_rules.h"

namespace velmora {

namespace {

// Opens the file that `named` leads to for a read or a remove and takes its lock; `info` is
// its fstat. No regular file there is NotFound.
Result<OpenAttempt> open_locked(BeneathRoot& root, const std::string& normalized, const BeneathName& named,
                                const WalkOptions& options, LockMode mode, FileStatus& info) {
  auto opened = open_within_root(root, normalized, named, OpenMode::ReadWrite, options);
  if (!opened) return fail(std::move(opened.error()));
  if (!opened->fd.valid()) {
    if (names_no_file(opened->error)) return fail(CoreError::NotFound(normalized));
    return fail(CoreError::Io(std::move(opened->error)));
  }
  auto status = status_of(opened->fd.get());
  if (!status) return fail(CoreError::Io(std::move(status.error())));
  info = *status;
  if (!info.is_regular()) return fail(CoreError::NotFound(normalized));
  if (auto locked = lock_whole_file(opened->fd.get(), mode); !locked)
    return fail(CoreError::Io(std::move(locked.error())));
  return opened;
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
  if (scope_.empty()) {
    auto opened = BeneathRoot::open(root_);
    if (!opened) return fail(CoreError::Io(std::move(opened.error())));
    return std::move(*opened);
  }
  return within_root_to_core(BeneathRoot::open_below(workspace_dir_, scope_, root_));
}

WalkOptions FileStore::walk_options(std::string_view relative, WalkParents parents, bool follow_final) const {
  WalkOptions options;
  options.parents = parents;
  options.follow_final = follow_final;
  options.shown = join_under(root_, relative);
  return options;
}

Result<FileStore::StoredName> FileStore::find_stored_name(std::string_view path) const {
  auto root = open_root();
  if (!root) return fail(std::move(root.error()));
  return find_stored_name(normalize_relative_path(path), std::move(*root));
}

Result<FileStore::StoredName> FileStore::find_stored_name(std::string normalized, BeneathRoot root) const {
  // A sidecar's or a staging file's name is refused only after it has been resolved (an escaping
  // one is an escape).
  const bool names_sidecar =
      ends_with_suffix(normalized, metadata_suffix_) || names_staging_file(normalized, metadata_suffix_);
  WalkOptions options = walk_options(normalized, WalkParents::MustExist, names_sidecar);
  auto walked = walk_to_core(walk_beneath(root, normalized, options), options);
  if (!walked) return fail(std::move(walked.error()));
  // A joined path longer than the kernel takes in one lookup names nothing that a path could
  // reach, even where a walk of descriptors reaches a file there.
  const bool too_long = options.shown.native().size() >= kMaxPathLength;
  if (names_sidecar || too_long || walked->end != WalkEnd::Reached) return fail(CoreError::NotFound(normalized));
  return StoredName{std::move(normalized), std::move(root), std::move(options), std::move(*walked)};
}

Result<std::string> FileStore::read(std::string_view path, const std::optional<std::vector<LineRange>>& ranges,
                                    Utf8Check check) const {
  auto text_of = [&](int fd, const FileStatus& info, const std::string& normalized) -> Result<std::string> {
    const std::size_t size = info.size();
    auto text = check == Utf8Check::ByCaller && !ranges ? read_all(fd, size) : read_all_utf8(fd, size);
    if (!text) {
      if (text.error().is_not_found()) return fail(CoreError::NotFound(normalized));
      return fail(CoreError::Io(std::move(text.error())));
    }
    if (ranges) return extract_ranges(*text, *ranges);
    return std::move(*text);
  };

  std::string normalized_path = normalize_relative_path(path);
  auto opened_root = open_root();
  if (!opened_root) return fail(std::move(opened_root.error()));
  // Mostly the kernel reaches the file with one openat2 of the whole path beneath the root. Any
  // other answer (a link at the name or one that it will not follow beneath the root, a missing
  // name, a file that is no regular file, a name that no longer leads to the file once it is
  // locked) takes the walk below, which gives every answer its exact form.
  // (A name with a NUL in it, which the kernel would cut short, names nothing.)
  if (!ends_with_suffix(normalized_path, metadata_suffix_) && !names_staging_file(normalized_path, metadata_suffix_) &&
      normalized_path.find('\0') == std::string::npos &&
      join_under(root_, normalized_path).native().size() < kMaxPathLength) {
    auto file = open_existing_beneath(opened_root->fd(), normalized_path, OpenMode::ReadWrite);
    auto info = file ? status_of(file->get()) : std::unexpected(bad_descriptor_error());
    if (info && info->is_regular()) {
      if (auto locked = lock_whole_file(file->get(), LockMode::Shared); !locked) {
        return fail(CoreError::Io(std::move(locked.error())));
      }
      // A write renames a new file over the name before it lets the old one go: the text of a
      // file that the name no longer leads to is not the stored text.
      auto current = status_at(opened_root->fd(), normalized_path);
      if (current && current->same_file(*info)) return text_of(file->get(), *info, normalized_path);
    }
  }

  auto found = find_stored_name(std::move(normalized_path), std::move(*opened_root));
  if (!found) return fail(std::move(found.error()));
  const std::string& normalized = found->normalized;
  BeneathRoot& root = found->root;
  const WalkOptions& options = found->options;
  const BeneathName& named = found->walked.at;

  for (;;) {
    FileStatus info;
    auto opened = open_locked(root, normalized, named, options, LockMode::Shared, info);
    if (!opened) return fail(std::move(opened.error()));
    // A write renames a new file over the name before it lets the old one go: the text of a
    // file that the name no longer leads to is not the stored text.
    auto now = where_name_leads(opened_at(*opened, named), info, false);
    if (!now) return fail(std::move(now.error()));
    if (*now != NameNow::LeadsToLocked) continue;
    return text_of(opened->fd.get(), info, normalized);
  }
}

Result<void> FileStore::write(std::string_view path, const std::optional<LineRange>& range, std::string_view content,
                              std::string_view created_by, std::string_view desc) const {
  return write_stored_file(*this, path, range, content, created_by, desc, WriteFaults{});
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
  ForkPrivateFd handle;
  FileStatus locked_info;
  for (;;) {
    auto opened = open_locked(root, normalized, named, options, LockMode::Exclusive, locked_info);
    if (!opened) return fail(std::move(opened.error()));
    // The name is what gets deleted (a link there goes, not its target), so it must still
    // lead to the locked file.
    auto now = where_name_leads(named, locked_info, true);
    if (!now) return fail(std::move(now.error()));
    if (*now == NameNow::Gone) return fail(CoreError::NotFound(normalized));
    if (*now == NameNow::LeadsToLocked) {
      handle = std::move(opened->fd);
      break;
    }
  }

  // The sidecar goes first, to a fresh staging name: while this call holds the name, no writer
  // places a sidecar there, so what is moved is this file's, and one that cannot be moved
  // (deleting it would fail the same way) fails the remove with nothing changed. Once the data
  // file's name is free, a writer may make a new file and sidecar there: nothing at those names
  // is touched after that. Where no regular file (or link to something inside the root) stands
  // at the sidecar's name, only the data file goes.
  const std::string sidecar = sidecar_name(named, metadata_suffix_);
  std::optional<std::string> sidecar_aside;
  ForkPrivateFd sidecar_held;
  if (auto sidecar_info = status_at(named.dir, sidecar); sidecar_info) {
    bool present = sidecar_info->is_regular();
    if (sidecar_info->is_symlink()) {
      // A link is deleted itself, but only when it leads inside the root to something there.
      const std::string sidecar_relative = normalized + metadata_suffix_;
      const WalkOptions follow = walk_options(sidecar_relative, WalkParents::MustExist, true);
      auto followed = walk_to_core(walk_beneath(root, sidecar_relative, follow), follow);
      if (!followed) return fail(std::move(followed.error()));
      present = followed->end == WalkEnd::Reached && status_at(followed->at.dir, followed->at.name).has_value();
    }
    if (present) {
      auto moved = move_aside_held(named.dir, sidecar);
      if (!moved && !moved.error().is_not_found()) return fail(CoreError::Io(std::move(moved.error())));
      if (moved) {
        sidecar_aside = std::move(moved->name);
        sidecar_held = std::move(moved->fd);
      }
    }
  }
  if (auto removed = remove_name_at(named.dir, named.name); !removed) {
    // The data file stays: so does its sidecar, back at its name.
    if (sidecar_aside) (void)move_back_from_staging_name(named.dir, *sidecar_aside, sidecar);
    if (removed.error().is_not_found()) return fail(CoreError::NotFound(normalized));
    return fail(CoreError::Io(std::move(removed.error())));
  }
  // Should this fail, a listing of the folder takes the old sidecar away.
  if (sidecar_aside) (void)remove_name_at(named.dir, *sidecar_aside);
  // No name leads to the files any more: freeing them (at the last close) is left to the closer.
  unlock_whole_file(handle.get());
  if (sidecar_held.valid()) unlock_whole_file(sidecar_held.get());
  close_later(std::move(handle), std::move(sidecar_held));
  return {};
}

}  // namespace velmora
