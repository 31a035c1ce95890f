#include "storage/file_store.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>

#include <cerrno>
#include <utility>

#include "metadata/metadata_for_write.h"
#include "metadata/sidecar_file.h"
#include "paths/paths.h"
#include "platform/deferred_close.h"
#include "platform/extended_attributes.h"
#include "platform/fd_io.h"
#include "platform/file_identity.h"
#include "platform/file_lock.h"
#include "platform/file_status.h"
#include "platform/hidden_name.h"
#include "platform/staged_file.h"
#include "storage/open_within_root.h"

namespace velmora {

namespace {

// Whether an open's failure means that a special file without a driver is there: a socket
// (ENXIO), a device nobody serves (ENXIO, ENODEV).
bool names_special_file(int error) { return error == ENXIO || error == ENODEV; }

// Where a name leads once its file is locked. A remove may unlink the file (and a write
// recreate it) while we wait for the lock; acting on the unlinked file would then lose the
// change or remove another writer's file.
enum class NameNow { LeadsToLocked, LeadsElsewhere, Gone };

// `follow_link`: a symbolic link at the name is judged by what it leads to.
Result<NameNow> where_name_leads(const BeneathName& at, const struct stat& locked, bool follow_link) {
  auto current = follow_link ? status_at_following(at.dir, at.name) : status_at(at.dir, at.name);
  if (!current) {
    if (current.error() == ENOENT || current.error() == ENOTDIR) return NameNow::Gone;
    return fail(CoreError::IoFromErrno(current.error()));
  }
  return same_inode(*current, locked) ? NameNow::LeadsToLocked : NameNow::LeadsElsewhere;
}

// Whether an open's failure means that no regular file is there to be read or removed:
// missing, a directory, a name too long to exist, a link loop, a socket or a device without
// a driver behind it.
bool names_no_file(int error) {
  return error == ENOENT || error == ENOTDIR || error == EISDIR || error == ENAMETOOLONG || error == ELOOP ||
         names_special_file(error);
}

// Opens the file that `named` leads to for a read or a remove and takes its lock; `info` is
// its fstat. No regular file there is NotFound.
Result<OpenAttempt> open_locked(BeneathRoot& root, const std::string& normalized, const BeneathName& named,
                                const WalkOptions& options, LockMode mode, struct stat& info) {
  auto opened = open_within_root(root, normalized, named, O_RDWR, 0, options);
  if (!opened) return fail(std::move(opened.error()));
  if (!opened->fd.valid()) {
    const int error = opened->error;
    if (names_no_file(error)) return fail(CoreError::NotFound(normalized));
    return fail(CoreError::IoFromErrno(error));
  }
  auto status = status_of(opened->fd.get());
  if (!status) return fail(CoreError::IoFromErrno(status.error()));
  info = *status;
  if (!S_ISREG(info.st_mode)) return fail(CoreError::NotFound(normalized));
  if (auto locked = lock_whole_file(opened->fd.get(), mode); !locked) return fail(std::move(locked.error()));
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

// Whether a new file cannot be made beside a name, or cannot be given the old one's owner: the
// cases that a write through the old file's descriptor still serves.
bool cannot_make_beside(const IoError& error) { return error.code() == EACCES || error.code() == EPERM; }

// Locks the old sidecar `held` before a write exchanges it for its new one. The old sidecar
// then waits under the hidden name until the write lets it go; one that nobody held there
// would be taken for a killed writer's leftover by a writer staging a sidecar of the same
// name, whose new file the letting go would then remove by name. Only a regular file with one
// link is held, and never the data file that the write holds (`data_held`): a sidecar
// hard-linked to a data file must not make writers wait for each other.
void hold_previous_sidecar(const ForkPrivateFd& held, const struct stat* data_held) {
  if (!held.valid()) return;
  auto info = status_of(held.get());
  if (!info || !S_ISREG(info->st_mode) || info->st_nlink != 1 ||
      (data_held != nullptr && same_inode(*info, *data_held))) {
    return;
  }
  (void)lock_whole_file(held.get(), LockMode::Exclusive);
}

// The sidecar that `name` in `dir` leads to, opened to be held where it could not be read:
// for writing. Fork-private, as every descriptor that carries a lock.
ForkPrivateFd open_unreadable_sidecar(int dir, const std::string& name) {
  return ForkPrivateFd::open(
      [&] { return openat_retrying(dir, name.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY); });
}

// Where a write finds the sidecar of its name: beside the name, or where a link there leads
// within the root.
struct SidecarPlace {
  BeneathName at;  // in the name's own directory unless a link was followed
  bool exists = false;
  bool linked = false;
  struct stat info {};
};

// Finds the sidecar of `named` (`follow`: the options of a walk that follows a link there). It
// is found before anything is written, so that an escape or a FIFO in its place changes nothing.
Result<SidecarPlace> locate_sidecar(BeneathRoot& root, const BeneathName& named, std::string_view suffix,
                                    std::string_view sidecar_relative, const WalkOptions& follow) {
  SidecarPlace sidecar;
  sidecar.at.dir = named.dir;
  sidecar.at.name = sidecar_name(named, suffix);
  auto status = status_at(sidecar.at.dir, sidecar.at.name);
  sidecar.linked = status && S_ISLNK(status->st_mode);
  if (sidecar.linked) {
    auto followed = walk_beneath(root, sidecar_relative, follow);
    if (!followed) return fail(std::move(followed.error()));
    if (followed->end != WalkEnd::Reached) return fail(CoreError::IoFromErrno(walk_end_error(followed->end)));
    sidecar.at = std::move(followed->at);
    status = status_at(sidecar.at.dir, sidecar.at.name);
  }
  sidecar.exists = status.has_value();
  if (sidecar.exists) sidecar.info = *status;
  if (sidecar.exists && !S_ISREG(sidecar.info.st_mode)) {
    return fail(S_ISDIR(sidecar.info.st_mode) ? CoreError::IoFromErrno(EISDIR)
                                              : CoreError::Io(not_regular_file_error()));
  }
  return sidecar;
}

// The file that a write's name leads to, locked (`existing`, with its fstat), or none there.
struct WriteTarget {
  OpenAttempt opened;
  bool existing = false;
  struct stat old_info {};
};

// Judges what the open found at a write's name and locks it. Nothing: it was renamed over or
// removed while we waited, and what is there now is to be taken instead.
Result<std::optional<WriteTarget>> lock_write_target(OpenAttempt opened, const BeneathName& named) {
  WriteTarget target{std::move(opened)};
  target.existing = target.opened.fd.valid();
  if (!target.existing) {
    if (names_special_file(target.opened.error)) return fail(CoreError::Io(not_regular_file_error()));
    if (target.opened.error != ENOENT) return fail(CoreError::IoFromErrno(target.opened.error));
    return target;
  }
  auto info = status_of(target.opened.fd.get());
  if (!info) return fail(CoreError::IoFromErrno(info.error()));
  target.old_info = *info;
  if (!S_ISREG(target.old_info.st_mode)) return fail(CoreError::Io(not_regular_file_error()));
  if (auto locked = lock_whole_file(target.opened.fd.get(), LockMode::Exclusive); !locked) {
    return fail(std::move(locked.error()));
  }
  auto now = where_name_leads(opened_at(target.opened, named), target.old_info, false);
  if (!now) return fail(std::move(now.error()));
  if (*now != NameNow::LeadsToLocked) return std::nullopt;
  return target;
}

// The text that a write stores: the content, or the range spliced into the current text
// (`current`, which a write in place puts back should the sidecar not follow).
struct NewText {
  std::string current;
  std::string spliced;
  std::string_view text;
};

Result<void> compose_new_text(const WriteTarget& target, const std::optional<LineRange>& range,
                              std::string_view content, NewText& out) {
  out.text = content;
  if (!range) return {};
  if (target.existing) {
    auto text = read_all_utf8(target.opened.fd.get(), static_cast<std::size_t>(target.old_info.st_size));
    if (!text) return fail(CoreError::Io(std::move(text.error())));
    out.current = std::move(*text);
  }
  out.spliced = splice_range(std::optional<std::string_view>(out.current), *range, content);
  out.text = out.spliced;
  return {};
}

// A write's new data file: a new file with the old one's owner and bits, staged to take the
// name's place. Where none can be made beside the name (a directory that the writer may not
// change, a sticky directory, an owner that cannot be given), a file with one link is written
// in place instead, its old text kept to be put back if the sidecar cannot follow.
struct DataUpdate {
  std::optional<StagedFile> staged;
  std::string old_text;
};

// Nothing: a name that was assumed missing may be there after all, to be opened and judged.
Result<std::optional<DataUpdate>> stage_data(const WriteTarget& target, const BeneathName& place, const NewText& text,
                                             bool ranged, std::string_view suffix, bool assumed_missing) {
  DataUpdate update;
  const bool single_link = target.existing && target.old_info.st_nlink == 1;
  auto made = StagedFile::create(place.dir, place.name, suffix, target.existing ? &target.old_info : nullptr,
                                 single_link, !target.existing);
  if (made) {
    update.staged.emplace(std::move(*made));
  } else if (assumed_missing) {
    return std::nullopt;
  } else if (!single_link || !cannot_make_beside(made.error())) {
    return fail(CoreError::Io(std::move(made.error())));
  } else if (ranged) {
    update.old_text = text.current;
    return update;
  } else {
    auto old = read_from_start(target.opened.fd.get(), static_cast<std::size_t>(target.old_info.st_size));
    if (!old) return fail(CoreError::Io(std::move(old.error())));
    update.old_text = std::move(*old);
    return update;
  }
  if (auto written = update.staged->write(text.text); !written) {
    if (assumed_missing) return std::nullopt;
    return fail(CoreError::Io(std::move(written.error())));
  }
  // Locked before it gets the name: a reader that opens the new file waits until its sidecar
  // is in place too. (A file made under the hidden name holds the lock already.)
  if (!update.staged->locked()) {
    if (auto locked = lock_whole_file(update.staged->fd(), LockMode::Exclusive); !locked) {
      return fail(std::move(locked.error()));
    }
  }
  return update;
}

// The old sidecar, opened where one was found, for its creation fields. Its descriptor stays
// open across its replacement, so that the last close, which frees its blocks, can be made off
// the write's path.
ForkPrivateFd open_previous_sidecar(const SidecarPlace& sidecar) {
  if (!sidecar.exists) return ForkPrivateFd();
  return ForkPrivateFd::open(
      [&] { return openat_retrying(sidecar.at.dir, sidecar.at.name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK); });
}

// The record that a write stores, with the old sidecar's creation fields. A sidecar that has
// gone, or no longer reads (damaged, half written, not a regular file), starts a fresh record.
FileMetadata record_for_write(const ForkPrivateFd& old_sidecar, const std::filesystem::path& shown,
                              const std::string& normalized, std::string_view text, std::string_view created_by,
                              std::string_view desc) {
  std::optional<FileMetadata> previous;
  if (old_sidecar.valid()) {
    if (auto read = read_sidecar_from(old_sidecar.get(), shown)) previous = std::move(*read);
  }
  return metadata_for_write(previous ? &*previous : nullptr, normalized, text, created_by, desc);
}

// Gives the staged data file the name. False: another writer created the file meanwhile (or a
// name assumed missing failed to be made), and the write starts over with what is there.
Result<bool> place_data(DataUpdate& data, bool existing, bool assumed_missing) {
  if (!data.staged) return true;
  if (existing) {
    if (auto replaced = data.staged->replace(); !replaced) return fail(CoreError::Io(std::move(replaced.error())));
    return true;
  }
  auto placed = data.staged->place_new();
  if (!placed && assumed_missing) return false;
  if (!placed) return fail(CoreError::Io(std::move(placed.error())));
  return *placed;
}

// Once both files are in place: the old ones leave the hidden names, the new ones are closed
// (reporting data that may not have been written), and the replaced files go to the closer.
Result<void> let_go_of_old_files(DataUpdate& data, std::optional<StagedFile>& sidecar, bool sidecar_existed,
                                 WriteTarget& target, ForkPrivateFd& old_sidecar) {
  if (data.staged) data.staged->drop_previous();
  if (sidecar) sidecar->drop_previous();
  if (sidecar) {
    if (auto closed = sidecar->close_checked(); !closed) return fail(CoreError::Io(std::move(closed.error())));
  }
  // The new file's lock goes with its descriptor, the old file's with the target's.
  if (data.staged) {
    if (auto closed = data.staged->close_checked(); !closed) return fail(CoreError::Io(std::move(closed.error())));
  }
  // The replaced files: no name leads to them any more, and freeing their blocks (at the last
  // close) may wait for the disk. A closer does that once the old file's lock is let go.
  ForkPrivateFd replaced_data;
  if (data.staged && target.existing) {
    unlock_whole_file(target.opened.fd.get());
    replaced_data = std::move(target.opened.fd);
  }
  if (!sidecar || !sidecar_existed) old_sidecar.reset();
  close_later(std::move(replaced_data), std::move(old_sidecar));
  return {};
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
  auto root = open_root();
  if (!root) return fail(std::move(root.error()));
  return find_stored_name(normalize_relative_path(path), std::move(*root));
}

Result<FileStore::StoredName> FileStore::find_stored_name(std::string normalized, BeneathRoot root) const {
  // A sidecar's name is refused only after it has been resolved (an escaping one is an escape).
  const bool names_sidecar = ends_with_suffix(normalized, metadata_suffix_);
  WalkOptions options = walk_options(normalized, WalkParents::MustExist, names_sidecar);
  auto walked = walk_beneath(root, normalized, options);
  if (!walked) return fail(std::move(walked.error()));
  // A joined path longer than the kernel takes in one lookup names nothing that a path could
  // reach, even where a walk of descriptors reaches a file there.
  const bool too_long = options.shown.native().size() >= PATH_MAX;
  if (names_sidecar || too_long || walked->end != WalkEnd::Reached) return fail(CoreError::NotFound(normalized));
  return StoredName{std::move(normalized), std::move(root), std::move(options), std::move(*walked)};
}

Result<std::string> FileStore::read(std::string_view path, const std::optional<std::vector<LineRange>>& ranges,
                                    Utf8Check check) const {
  auto text_of = [&](int fd, const struct stat& info, const std::string& normalized) -> Result<std::string> {
    const std::size_t size = static_cast<std::size_t>(info.st_size);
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
  if (!ends_with_suffix(normalized_path, metadata_suffix_) && normalized_path.find('\0') == std::string::npos &&
      join_under(root_, normalized_path).native().size() < PATH_MAX) {
    ForkPrivateFd file = ForkPrivateFd::open([&] {
      return openat2_beneath(opened_root->fd(), normalized_path.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK, 0);
    });
    auto info = file.valid() ? status_of(file.get()) : std::unexpected(EBADF);
    if (info && S_ISREG(info->st_mode)) {
      if (auto locked = lock_whole_file(file.get(), LockMode::Shared); !locked) return fail(std::move(locked.error()));
      // A write renames a new file over the name before it lets the old one go: the text of a
      // file that the name no longer leads to is not the stored text.
      auto current = status_at(opened_root->fd(), normalized_path);
      if (current && same_inode(*current, *info)) return text_of(file.get(), *info, normalized_path);
    }
  }

  auto found = find_stored_name(std::move(normalized_path), std::move(*opened_root));
  if (!found) return fail(std::move(found.error()));
  const std::string& normalized = found->normalized;
  BeneathRoot& root = found->root;
  const WalkOptions& options = found->options;
  const BeneathName& named = found->walked.at;

  for (;;) {
    struct stat info;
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
  const std::string normalized = normalize_relative_path(path);
  // A sidecar name is refused before the file system is touched.
  if (ends_with_suffix(normalized, metadata_suffix_)) return fail(CoreError::NotFound(normalized));
  auto root = open_root();
  if (!root) return fail(std::move(root.error()));
  // Every name that the write will make, the sidecar's included, must be one that the kernel
  // takes, before anything (a directory on the way) is made for it.
  if (auto fits = check_name_lengths(root_, normalized, metadata_suffix_); !fits) {
    // A path that leads out is an escape, however long it is: looked for without making anything.
    auto escaping = walk_beneath(*root, normalized, walk_options(normalized, WalkParents::MustExist, false));
    if (!escaping && escaping.error().kind() == ErrorKind::PathEscape) return fail(std::move(escaping.error()));
    return fits;
  }

  const WalkOptions options = walk_options(normalized, WalkParents::Create, false);
  auto walked = walk_beneath(*root, normalized, options);
  if (!walked) return fail(std::move(walked.error()));
  if (walked->end != WalkEnd::Reached) return fail(CoreError::IoFromErrno(walk_end_error(walked->end)));
  const BeneathName& named = walked->at;

  // The sidecar lies beside the name; a link there is followed only within the root.
  const std::string sidecar_relative = normalized + metadata_suffix_;
  auto sidecar = locate_sidecar(*root, named, metadata_suffix_, sidecar_relative,
                                walk_options(sidecar_relative, WalkParents::MustExist, true));
  if (!sidecar) return fail(std::move(sidecar.error()));
  const std::filesystem::path sidecar_dir_shown = join_under(root_, sidecar_relative).parent_path();

  // Where no sidecar was found, the name is mostly missing too: a whole new text is then made
  // into a new file at once, which is given the name only where none is. Should something have
  // the name after all, the next round opens it as below. So the name is not looked up before
  // it is made: each lookup of a missing name waits for the directory's lock, which every new
  // file made in that directory takes.
  bool assume_missing = !range && !sidecar->exists && !named.name.empty() && named.name != "." && named.name != "..";
  for (;;) {
    // The file that the name leads to now (a link inside the root is followed to it), locked.
    // The new text goes to a new file that is renamed over that file's own name, so the old
    // text survives every failure, a link stays a link, and another hard link of the old file
    // keeps the old text.
    const bool assumed_missing = std::exchange(assume_missing, false);
    auto opened = assumed_missing ? Result<OpenAttempt>(OpenAttempt{ForkPrivateFd(), ENOENT, std::nullopt})
                                  : open_within_root(*root, normalized, named, O_RDWR, 0, options);
    if (!opened) return fail(std::move(opened.error()));
    auto locked = lock_write_target(std::move(*opened), named);
    if (!locked) return fail(std::move(locked.error()));
    if (!*locked) continue;  // renamed over or removed while we waited: take what is there now
    WriteTarget& target = **locked;
    const BeneathName& place = opened_at(target.opened, named);

    NewText text;
    if (auto composed = compose_new_text(target, range, content, text); !composed) return composed;

    auto staged = stage_data(target, place, text, range.has_value(), metadata_suffix_, assumed_missing);
    if (!staged) return fail(std::move(staged.error()));
    if (!*staged) continue;  // the name may be there after all: it is opened and judged
    DataUpdate& data = **staged;
    // The new file takes the old one's place with its extended attributes and ACL too.
    if (data.staged && target.existing) {
      auto copied = copy_extended_attributes(target.opened.fd.get(), data.staged->fd());
      if (!copied) return fail(CoreError::Io(std::move(copied.error())));
    }

    ForkPrivateFd old_sidecar = open_previous_sidecar(*sidecar);
    const FileMetadata record =
        record_for_write(old_sidecar, sidecar_dir_shown / sidecar->at.name, normalized, text.text, created_by, desc);
    auto sidecar_update = stage_sidecar(record, sidecar->at, sidecar->exists ? &sidecar->info : nullptr);
    if (!sidecar_update && assumed_missing) continue;  // the name is judged first, as below
    if (!sidecar_update) return fail(std::move(sidecar_update.error()));
    if (sidecar_update->staged && old_sidecar.valid()) {
      auto copied = copy_extended_attributes(old_sidecar.get(), sidecar_update->staged->fd());
      if (!copied) return fail(CoreError::Io(std::move(copied.error())));
    }

    // The data file is placed first, then the sidecar; a step that fails takes back the ones
    // before it, so a failed write leaves both as they were.
    auto data_placed = place_data(data, target.existing, assumed_missing);
    if (!data_placed) return fail(std::move(data_placed.error()));
    if (!*data_placed) continue;  // whatever is there now is opened and judged
    auto undo_data = [&] {
      if (data.staged) (void)data.staged->undo_placement();
    };
    // A link's target may be any file inside the root, so only a sidecar beside the name is held.
    if (sidecar_update->staged && !sidecar->linked) {
      if (!old_sidecar.valid() && sidecar->exists)
        old_sidecar = open_unreadable_sidecar(sidecar->at.dir, sidecar->at.name);
      hold_previous_sidecar(old_sidecar, target.existing ? &target.old_info : nullptr);
    }
    // A crash from here until the sidecar is placed leaves the old sidecar with the new text
    // (and the old text under the hidden name, until the next write of the name).
    if (auto placed = place_sidecar(*sidecar_update, record); !placed) {
      undo_data();
      return fail(std::move(placed.error()));
    }
    if (sidecar_placed_hook_) sidecar_placed_hook_();
    if (!data.staged) {
      if (auto written = overwrite_whole_file(target.opened.fd.get(), text.text); !written) {
        (void)overwrite_whole_file(target.opened.fd.get(), data.old_text);
        undo_sidecar(*sidecar_update);
        return fail(CoreError::Io(std::move(written.error())));
      }
    }
    return let_go_of_old_files(data, sidecar_update->staged, sidecar_update->existed, target, old_sidecar);
  }
}

Result<FileStore::SidecarUpdate> FileStore::stage_sidecar(const FileMetadata& record, const BeneathName& sidecar,
                                                          const struct stat* previous) const {
  SidecarUpdate update;
  const bool single_link = previous != nullptr && previous->st_nlink == 1;
  auto made =
      write_sidecar(record, sidecar.dir, sidecar.name, metadata_suffix_, previous, single_link, previous == nullptr);
  if (made) {
    update.staged.emplace(std::move(*made));
    update.existed = previous != nullptr;
    return update;
  }
  if (!single_link || made.error().kind() != ErrorKind::Io || !cannot_make_beside(made.error().io())) {
    return fail(std::move(made.error()));
  }
  // Written in place: the sidecar found before, with its one link, and its text kept to be put
  // back.
  update.in_place.reset(
      openat_retrying(sidecar.dir, sidecar.name.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY));
  if (!update.in_place.valid()) return fail(CoreError::IoFromErrno(errno));
  auto info = status_of(update.in_place.get());
  if (!info) return fail(CoreError::IoFromErrno(info.error()));
  if (!S_ISREG(info->st_mode) || !same_inode(*info, *previous) || info->st_nlink != 1) {
    return fail(std::move(made.error()));
  }
  auto text = read_from_start(update.in_place.get(), static_cast<std::size_t>(info->st_size));
  if (!text) return fail(CoreError::Io(std::move(text.error())));
  update.old_text = std::move(*text);
  return update;
}

Result<void> FileStore::place_sidecar(SidecarUpdate& update, const FileMetadata& record) const {
  if (sidecar_placement_fault_) {
    if (const int error = sidecar_placement_fault_(); error != 0) return fail(CoreError::IoFromErrno(error));
  }
  if (!update.staged) {
    if (auto written = write_sidecar_in_place(record, update.in_place.get()); !written) {
      (void)overwrite_whole_file(update.in_place.get(), update.old_text);
      return written;
    }
    return {};
  }
  // The sidecar may have gone (a remove) or come (another writer) since it was looked at: a
  // new name is made where none is, an existing one replaced.
  bool exists = update.existed;
  for (int attempt = 0;; ++attempt) {
    if (!exists) {
      auto placed = update.staged->place_new();
      if (!placed) return fail(CoreError::Io(std::move(placed.error())));
      if (*placed) return {};
    }
    auto replaced = update.staged->replace();
    if (replaced) return {};
    if (replaced.error().code() != ENOENT || attempt >= 8) return fail(CoreError::Io(std::move(replaced.error())));
    exists = false;
  }
}

void FileStore::undo_sidecar(SidecarUpdate& update) const {
  if (update.staged) {
    (void)update.staged->undo_placement();
  } else {
    (void)overwrite_whole_file(update.in_place.get(), update.old_text);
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
  ForkPrivateFd handle;
  struct stat locked_info;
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

  // The data file leaves its name first (to the name's hidden name, while it is still locked),
  // so that a data file that cannot be moved (a mount point) fails the remove with nothing
  // changed. Only the sidecar seen while the name led to the locked file is deleted: a writer
  // may create a new file, and its sidecar, once the name is free.
  const std::string sidecar = sidecar_name(named, metadata_suffix_);
  const auto sidecar_info = status_at(named.dir, sidecar);
  bool sidecar_present = sidecar_info.has_value();
  if (sidecar_present && S_ISLNK(sidecar_info->st_mode)) {
    // A link is deleted itself, but only when it leads inside the root to something that is there.
    const std::string sidecar_relative = normalized + metadata_suffix_;
    auto followed = walk_beneath(root, sidecar_relative, walk_options(sidecar_relative, WalkParents::MustExist, true));
    if (!followed) return fail(std::move(followed.error()));
    sidecar_present = followed->end == WalkEnd::Reached && status_at(followed->at.dir, followed->at.name).has_value();
  }

  const std::string hidden = hidden_name_for(named.name, metadata_suffix_);
  if (auto moved = move_to_hidden_name(named.dir, named.name, hidden); !moved) {
    if (moved.error().code() == ENOENT) return fail(CoreError::NotFound(normalized));
    return fail(CoreError::Io(std::move(moved.error())));
  }
  if (sidecar_present) {
    if (const int error = unlink_at_if_same(named.dir, sidecar, *sidecar_info); error != 0) {
      // The sidecar stays: the data file goes back to its name, and the remove fails.
      move_back_from_hidden_name(named.dir, hidden, named.name);
      return fail(CoreError::IoFromErrno(error));
    }
  }
  // Should this fail, the next write or remove of the name takes the file away.
  remove_hidden_name(named.dir, hidden);
  // No name leads to the file any more: freeing it (at the last close) is left to the closer.
  unlock_whole_file(handle.get());
  close_later(std::move(handle));
  return {};
}

}  // namespace velmora
