#include "storage/file_store.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "metadata/sidecar.h"
#include "paths/final_link.h"
#include "paths/paths.h"
#include "storage/create_dirs.h"
#include "storage/fd_io.h"
#include "storage/file_queries.h"
#include "storage/file_lock.h"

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

}  // namespace

Result<std::string> FileStore::read(std::string_view path, const std::optional<std::vector<LineRange>>& ranges) const {
  const std::string normalized = normalize_relative_path(path);
  auto resolved = resolve_existing(normalized, root_);
  if (!resolved) return fail(std::move(resolved.error()));
  if (ends_with_suffix(normalized, metadata_suffix_) || !names_regular_file(resolved->joined)) {
    return fail(CoreError::NotFound(normalized));
  }

  auto handle = open_existing_for_lock(resolved->joined);
  if (!handle) {
    if (handle.error().is_not_found()) return fail(CoreError::NotFound(normalized));
    return fail(CoreError::Io(std::move(handle.error())));
  }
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
  auto resolved = resolve_for_write(root_, metadata_suffix_, path);
  if (!resolved) return fail(std::move(resolved.error()));
  const std::filesystem::path& joined = resolved->joined;

  auto handle = lock_exclusive(joined, [&] { return open_for_lock(joined, root_); });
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

  auto record = metadata_for_write(root_, metadata_suffix_, resolved->relative, new_text, created_by, desc);
  if (!record) return fail(std::move(record.error()));
  auto sidecar = sidecar_path(root_, metadata_suffix_, resolved->relative);
  if (!sidecar) return fail(std::move(sidecar.error()));
  if (auto made = create_dir_all(sidecar->parent_path()); !made) return fail(std::move(made.error()));
  // A dangling link in the sidecar's place passes the containment test; never create through it.
  auto sidecar_target = check_final_link_within_root(*sidecar, root_);
  if (!sidecar_target) return fail(std::move(sidecar_target.error()));
  return write_sidecar(*record, *sidecar_target);
}

Result<void> FileStore::remove(std::string_view path) const {
  const std::string normalized = normalize_relative_path(path);
  auto resolved = resolve_existing(normalized, root_);
  if (!resolved) return fail(std::move(resolved.error()));
  const std::filesystem::path& joined = resolved->joined;

  // A remove never creates the file: a file gone since the check (or replaced and gone
  // again while we waited) is simply not found.
  auto handle = lock_exclusive(joined, [&]() -> Result<UniqueFd> {
    if (ends_with_suffix(normalized, metadata_suffix_) || !names_regular_file(joined)) {
      return fail(CoreError::NotFound(normalized));
    }
    auto opened = open_existing_for_lock(joined);
    if (opened) return std::move(*opened);
    if (opened.error().is_not_found()) return fail(CoreError::NotFound(normalized));
    return fail(CoreError::Io(std::move(opened.error())));
  });
  if (!handle) return fail(std::move(handle.error()));

  // Both deletions happen while the path still names the locked file. Once the data file is
  // unlinked, a writer may create a new file there under a lock of its own, and deleting the
  // sidecar after that could take the new file's sidecar with it.
  auto sidecar = sidecar_path(root_, metadata_suffix_, normalized);
  if (!sidecar) return fail(std::move(sidecar.error()));
  // A sidecar that cannot be deleted stays (it lies in the data file's directory, so the
  // data file's deletion then usually fails too).
  if (metadata_readable(*sidecar)) ::unlink(sidecar->c_str());
  if (::unlink(joined.c_str()) != 0) {
    if (errno == ENOENT) return fail(CoreError::NotFound(normalized));
    return fail(CoreError::IoFromErrno(errno));
  }
  return {};
}

}  // namespace velmora
