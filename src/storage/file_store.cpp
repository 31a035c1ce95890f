#include "storage/file_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "metadata/sidecar.h"
#include "paths/descriptor_path.h"
#include "paths/paths.h"
#include "storage/fd_io.h"
#include "platform/file_system.h"
#include "storage/file_lock.h"
#include "storage/open_within_root.h"

namespace velmora {

namespace {

// Whether `joined` still names the file behind `fd`. A remove may unlink the file (and a
// write recreate it) while we wait for the lock; writing or deleting through a handle on
// the unlinked file would then lose the change or remove another writer's file.
Result<bool> still_names_locked_file(int fd, const std::filesystem::path& joined) {
  struct stat locked;
  if (::fstat(fd, &locked) != 0) return fail(CoreError::IoFromErrno(errno));
  struct stat current;
  if (::stat(joined.c_str(), &current) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return false;
    return fail(CoreError::IoFromErrno(errno));
  }
  return locked.st_dev == current.st_dev && locked.st_ino == current.st_ino;
}

// Opens the data file with `open` and takes the exclusive lock, again until the locked file
// is still the one that `joined` names.
template <typename Open>
Result<UniqueFd> lock_exclusive(const std::filesystem::path& joined, Open&& open) {
  for (;;) {
    Result<UniqueFd> opened = open();
    if (!opened) return opened;
    if (auto locked = lock_whole_file(opened->get(), LockMode::Exclusive); !locked) {
      return fail(std::move(locked.error()));
    }
    auto same = still_names_locked_file(opened->get(), joined);
    if (!same) return fail(std::move(same.error()));
    if (*same) return opened;
  }
}

bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// Removes the empty file that this operation created at `fd` after the open was led out of
// the root: through a descriptor of the directory where it really lies, and only while that
// name still holds this very file, still empty. Anything else is left alone.
void remove_created_file(int fd) {
  auto where = descriptor_path(fd);
  if (!where) return;
  UniqueFd dir(::open(where->parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir.valid()) return;
  struct stat ours, named;
  const std::string name = where->filename().native();
  if (::fstat(fd, &ours) != 0 || ::fstatat(dir.get(), name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0) return;
  if (same_file(ours, named) && named.st_size == 0) ::unlinkat(dir.get(), name.c_str(), 0);
}

// Opens with `open` and holds the descriptor to the root before anything is read, written or
// locked through it; a file that the open created outside the root is removed again.
template <typename Open>
Result<UniqueFd> open_within_root(const std::filesystem::path& joined, OperationRoot& root, Open&& open) {
  bool created = false;
  Result<UniqueFd> opened = open(&created);
  if (!opened) return opened;
  if (auto inside = ensure_descriptor_within_root(opened->get(), joined, root); !inside) {
    if (created) remove_created_file(opened->get());
    return fail(std::move(inside.error()));
  }
  return opened;
}

// Deletes the last component of `path` through a descriptor of the directory that holds it,
// itself held to the root, so that a directory swapped for a link since the checks cannot
// lead the deletion out of the root. With `locked`, the name must still lead to that file
// (else "not found").
Result<void> unlink_within_root(const std::filesystem::path& path, OperationRoot& root, const struct stat* locked) {
  UniqueFd dir(::open(path.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir.valid()) return fail(CoreError::IoFromErrno(errno));
  if (auto inside = ensure_descriptor_within_root(dir.get(), path, root); !inside) return inside;
  const std::string name = path.filename().native();
  if (locked != nullptr) {
    struct stat current;
    if (::fstatat(dir.get(), name.c_str(), &current, 0) != 0) return fail(CoreError::IoFromErrno(errno));
    if (!same_file(current, *locked)) return fail(CoreError::IoFromErrno(ENOENT));
  }
  if (::unlinkat(dir.get(), name.c_str(), 0) != 0) return fail(CoreError::IoFromErrno(errno));
  return {};
}

}  // namespace

Result<std::string> FileStore::read(std::string_view path, const std::optional<std::vector<LineRange>>& ranges) const {
  OperationRoot root(root_);
  const std::string normalized = normalize_relative_path(path);
  auto resolved = resolve_existing(normalized, root);
  if (!resolved) return fail(std::move(resolved.error()));
  if (ends_with_suffix(normalized, metadata_suffix_) || !names_regular_file(resolved->joined)) {
    return fail(CoreError::NotFound(normalized));
  }

  auto handle = open_within_root(resolved->joined, root, [&](bool*) -> Result<UniqueFd> {
    auto opened = open_existing_for_lock(resolved->joined);
    if (opened) return std::move(*opened);
    if (opened.error().is_not_found()) return fail(CoreError::NotFound(normalized));
    return fail(CoreError::Io(std::move(opened.error())));
  });
  if (!handle) return fail(std::move(handle.error()));
  if (auto locked = lock_whole_file(handle->get(), LockMode::Shared); !locked) return fail(std::move(locked.error()));

  auto text = read_utf8_text(handle->get());
  if (!text) {
    if (text.error().is_not_found()) return fail(CoreError::NotFound(normalized));
    return fail(CoreError::Io(std::move(text.error())));
  }
  if (ranges) return extract_ranges(*text, *ranges);
  return std::move(*text);
}

Result<void> FileStore::write(std::string_view path, const std::optional<LineRange>& range, std::string_view content,
                              std::string_view created_by, std::string_view desc) const {
  // The root is canonicalised once for every check of this write.
  OperationRoot root(root_);
  auto resolved = resolve_for_write(root, metadata_suffix_, path);
  if (!resolved) return fail(std::move(resolved.error()));
  const std::filesystem::path& joined = resolved->joined;

  auto handle = lock_exclusive(joined, [&] {
    return open_within_root(joined, root, [&](bool* created) { return open_for_lock(joined, root, created); });
  });
  if (!handle) return fail(std::move(handle.error()));

  std::string spliced;
  std::string_view new_text = content;
  if (range) {
    auto current = read_utf8_text(handle->get());
    if (!current) return fail(CoreError::Io(std::move(current.error())));
    spliced = splice_range(std::optional<std::string_view>(*current), *range, content);
    new_text = spliced;
  }

  if (auto made = create_dir_all(joined.parent_path()); !made) return fail(std::move(made.error()));
  if (auto replaced = replace_content(handle->get(), new_text); !replaced) {
    return fail(CoreError::Io(std::move(replaced.error())));
  }

  // The sidecar's path serves both the record (the old sidecar's creation fields) and the
  // write of the new one.
  auto sidecar = sidecar_path(root, metadata_suffix_, resolved->relative);
  if (!sidecar) return fail(std::move(sidecar.error()));
  const FileMetadata record = metadata_for_write(*sidecar, resolved->relative, new_text, created_by, desc);
  if (auto made = create_dir_all(sidecar->parent_path()); !made) return fail(std::move(made.error()));
  // The sidecar is written through a descriptor held to the root, like the data file: a
  // dangling link in its place is followed only within the root, and a directory swapped
  // since the checks cannot lead the write out of it.
  auto text = serialize_metadata(record);
  if (!text) return fail(std::move(text.error()));
  auto sidecar_file = open_within_root(*sidecar, root, [&](bool* created) {
    return open_for_create_within_root(*sidecar, root, O_WRONLY, 0666, created);
  });
  if (!sidecar_file) return fail(std::move(sidecar_file.error()));
  if (auto replaced = replace_content(sidecar_file->get(), *text); !replaced) {
    return fail(CoreError::Io(std::move(replaced.error())));
  }
  // A failed close can mean written data was lost.
  if (::close(sidecar_file->release()) != 0 && errno != EINTR) return fail(CoreError::IoFromErrno(errno));
  return {};
}

Result<void> FileStore::remove(std::string_view path) const {
  OperationRoot root(root_);
  const std::string normalized = normalize_relative_path(path);
  auto resolved = resolve_existing(normalized, root);
  if (!resolved) return fail(std::move(resolved.error()));
  const std::filesystem::path& joined = resolved->joined;

  // A remove never creates the file: a file gone since the check (or replaced and gone
  // again while we waited) is simply not found.
  auto handle = lock_exclusive(joined, [&]() -> Result<UniqueFd> {
    if (ends_with_suffix(normalized, metadata_suffix_) || !names_regular_file(joined)) {
      return fail(CoreError::NotFound(normalized));
    }
    return open_within_root(joined, root, [&](bool*) -> Result<UniqueFd> {
      auto opened = open_existing_for_lock(joined);
      if (opened) return std::move(*opened);
      if (opened.error().is_not_found()) return fail(CoreError::NotFound(normalized));
      return fail(CoreError::Io(std::move(opened.error())));
    });
  });
  if (!handle) return fail(std::move(handle.error()));
  struct stat locked;
  if (::fstat(handle->get(), &locked) != 0) return fail(CoreError::IoFromErrno(errno));

  // Both deletions happen while the path still names the locked file. Once the data file is
  // unlinked, a writer may create a new file there under a lock of its own, and deleting the
  // sidecar after that could take the new file's sidecar with it.
  auto sidecar = sidecar_path(root, metadata_suffix_, normalized);
  if (!sidecar) return fail(std::move(sidecar.error()));
  // A sidecar that cannot be deleted stays (it lies in the data file's directory, so the
  // data file's deletion then usually fails too).
  if (metadata_readable(*sidecar)) (void)unlink_within_root(*sidecar, root, nullptr);
  if (auto deleted = unlink_within_root(joined, root, &locked); !deleted) {
    const CoreError& error = deleted.error();
    if (error.kind() == ErrorKind::Io && error.io().code() == ENOENT) return fail(CoreError::NotFound(normalized));
    return deleted;
  }
  return {};
}

}  // namespace velmora
