// FileStore::write. The new text goes to a new file beside the name (a fresh staging name, or
// none at all), which then takes the name; the sidecar follows the same way. The only lock
// waited for is that of the file at the name: whoever holds it owns the name, and with it the
// sidecar's name, until it lets go.
#include "storage/file_store_write.h"

#include <utility>
#include <variant>

#include "metadata/metadata_for_write.h"
#include "metadata/sidecar_file.h"
#include "paths/paths.h"
#include "platform/deferred_close.h"
#include "platform/fd_io.h"
#include "platform/file_lock.h"
#include "platform/file_status.h"
#include "platform/os_errors.h"
#include "platform/regular_file.h"
#include "platform/staged_file.h"
#include "storage/beneath_answers.h"
#include "storage/open_within_root.h"
#include "storage/stored_name_rules.h"

namespace velmora {

namespace {

// Where a write finds the sidecar of its name: beside the name, or where a link there leads
// within the root.
struct SidecarPlace {
  BeneathName at;  // in the name's own directory unless a link was followed
  bool exists = false;
  FileStatus info{};
};

// Finds the sidecar of `named` (`follow`: the options of a walk that follows a link there). It
// is found before anything is written, so that an escape or a FIFO in its place changes nothing.
Result<SidecarPlace> locate_sidecar(BeneathRoot& root, const BeneathName& named, std::string_view suffix,
                                    std::string_view sidecar_relative, const WalkOptions& follow) {
  SidecarPlace sidecar;
  sidecar.at.dir = named.dir;
  sidecar.at.name = sidecar_name(named, suffix);
  auto status = status_at(sidecar.at.dir, sidecar.at.name);
  if (status && status->is_symlink()) {
    auto followed = walk_to_core(walk_beneath(root, sidecar_relative, follow), follow);
    if (!followed) return fail(std::move(followed.error()));
    if (followed->end != WalkEnd::Reached) return fail(CoreError::Io(walk_end_error(followed->end)));
    sidecar.at = std::move(followed->at);
    status = status_at(sidecar.at.dir, sidecar.at.name);
  }
  sidecar.exists = status.has_value();
  if (sidecar.exists) sidecar.info = *status;
  if (sidecar.exists && !sidecar.info.is_regular()) {
    return fail(sidecar.info.is_directory() ? CoreError::Io(is_a_directory_error())
                                            : CoreError::Io(not_regular_file_error()));
  }
  return sidecar;
}

// The file that a write's name leads to, locked (`existing`, with its fstat), or none there.
struct WriteTarget {
  OpenAttempt opened;
  bool existing = false;
  // Not looked up at all: taken to be missing, and looked up after all if that fails.
  bool not_looked_up = false;
  FileStatus old_info{};
};

// Judges what the open found at a write's name and locks it. Nothing: it was renamed over or
// removed while we waited, and what is there now is to be taken instead.
Result<std::optional<WriteTarget>> lock_write_target(OpenAttempt opened, const BeneathName& named) {
  WriteTarget target{std::move(opened)};
  target.existing = target.opened.fd.valid();
  if (!target.existing) {
    const IoError& error = target.opened.error;
    if (names_special_file(error)) return fail(CoreError::Io(not_regular_file_error()));
    if (!error.is_not_found()) return fail(CoreError::Io(error));
    return target;
  }
  auto info = status_of(target.opened.fd.get());
  if (!info) return fail(CoreError::Io(std::move(info.error())));
  target.old_info = *info;
  if (!target.old_info.is_regular()) return fail(CoreError::Io(not_regular_file_error()));
  // The data file's own lock: the one wait of a write.
  if (auto locked = lock_whole_file(target.opened.fd.get(), LockMode::Exclusive); !locked) {
    return fail(CoreError::Io(std::move(locked.error())));
  }
  auto now = where_name_leads(opened_at(target.opened, named), target.old_info, false);
  if (!now) return fail(std::move(now.error()));
  if (*now != NameNow::LeadsToLocked) return std::nullopt;
  return target;
}

// The text that a write stores: the content, or the range spliced into the current text.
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
    auto text = read_all_utf8(target.opened.fd.get(), target.old_info.size());
    if (!text) return fail(CoreError::Io(std::move(text.error())));
    out.current = std::move(*text);
  }
  out.spliced = splice_range(std::optional<std::string_view>(out.current), *range, content);
  out.text = out.spliced;
  return {};
}

// A write's new data file: a new file with the old one's owner, bits and attributes, staged to
// take the name's place. Where none can be made beside the name (a directory that the writer
// may not change, a sticky directory, an owner or attribute that cannot be given), a file with
// one link is written in place instead, its old text kept to be put back.
struct DataUpdate {
  std::optional<StagedFile> staged;
  std::string old_text;
};

// A step's answer where the name may have changed meanwhile: the write starts over with what
// is there now.
struct StartOver {};
template <class T>
using StepResult = Result<std::variant<T, StartOver>>;

StepResult<DataUpdate> stage_data(const WriteTarget& target, const BeneathName& place, const NewText& text,
                                  bool ranged) {
  DataUpdate update;
  const bool single_link = target.existing && target.old_info.link_count() == 1;
  const FileToReplace old_file{target.old_info, target.opened.fd.get()};
  auto made =
      StagedFile::create(place.dir, place.name, target.existing ? &old_file : nullptr, single_link, !target.existing);
  if (!made) {
    if (target.not_looked_up) return StartOver{};
    if (!single_link || !cannot_make_beside(made.error())) return fail(CoreError::Io(std::move(made.error())));
    if (ranged) {
      update.old_text = text.current;
    } else {
      auto old = read_from_start(target.opened.fd.get(), target.old_info.size());
      if (!old) return fail(CoreError::Io(std::move(old.error())));
      update.old_text = std::move(*old);
    }
    return update;
  }
  update.staged.emplace(std::move(*made));
  if (auto written = update.staged->write(text.text); !written) {
    if (target.not_looked_up) return StartOver{};
    return fail(CoreError::Io(std::move(written.error())));
  }
  // Locked before it gets the name: a reader that opens the new file waits until its sidecar
  // is in place too. (A file with a staging name holds the lock already.)
  if (!update.staged->has_staging_name()) {
    if (auto locked = lock_whole_file(update.staged->fd(), LockMode::Exclusive); !locked) {
      return fail(CoreError::Io(std::move(locked.error())));
    }
  }
  return update;
}

// The old sidecar, opened where one was found: for its creation fields and its attributes.
// Its descriptor stays open across its replacement, so that the last close, which frees its
// blocks, can be made off the write's path. One that may not be read is opened for writing,
// which still serves its attributes.
OsResult<ForkPrivateFd> open_old_sidecar(const SidecarPlace& sidecar) {
  if (!sidecar.exists) return ForkPrivateFd();
  auto fd = open_existing_at(sidecar.at.dir, sidecar.at.name, OpenMode::ReadOnly);
  if (!fd && is_access_denied(fd.error())) fd = open_existing_at(sidecar.at.dir, sidecar.at.name, OpenMode::WriteOnly);
  return fd;
}

// The record that a write stores, with the old sidecar's creation fields. A sidecar that has
// gone, or no longer reads (damaged, half written, write-only), starts a fresh record.
FileMetadata record_for_write(const ForkPrivateFd& old_sidecar, const std::filesystem::path& shown,
                              const std::string& normalized, std::string_view text, std::string_view created_by,
                              std::string_view desc) {
  std::optional<FileMetadata> previous;
  if (old_sidecar.valid()) {
    if (auto read = read_sidecar_from(old_sidecar.get(), shown)) previous = std::move(*read);
  }
  return metadata_for_write(previous ? &*previous : nullptr, normalized, text, created_by, desc);
}

// A write's new sidecar: a new file staged to take the sidecar's place, or the sidecar itself
// held open to be written in place, with its old text to put back.
struct SidecarUpdate {
  std::optional<StagedFile> staged;
  ForkPrivateFd in_place;
  std::string old_text;
};

// `data_exists`: the name leads to a data file, whose sidecar this is. Without one, a sidecar
// found there is an orphan, or another call's on its way in or out (a remove moving it aside,
// a writer of another user placing it): it is replaced, never written in place, and the new one
// need not keep its owner, since nothing of the file it described is kept either.
Result<SidecarUpdate> stage_sidecar(const FileMetadata& record, const SidecarPlace& sidecar,
                                    const ForkPrivateFd& old_sidecar, bool data_exists) {
  SidecarUpdate update;
  const bool single_link = data_exists && sidecar.exists && sidecar.info.link_count() == 1;
  const FileToReplace old_file{sidecar.info, old_sidecar.get()};
  auto made = write_sidecar(record, sidecar.at.dir, sidecar.at.name, sidecar.exists ? &old_file : nullptr, single_link,
                            !sidecar.exists);
  if (made) {
    update.staged.emplace(std::move(*made));
    return update;
  }
  if (!single_link || made.error().kind() != ErrorKind::Io || !cannot_make_beside(made.error().io())) {
    return fail(std::move(made.error()));
  }
  // Written in place: the sidecar found before, with its one link, and its text kept to be put
  // back.
  auto in_place = open_existing_at(sidecar.at.dir, sidecar.at.name, OpenMode::ReadWrite);
  if (!in_place) return fail(CoreError::Io(std::move(in_place.error())));
  update.in_place = std::move(*in_place);
  auto info = status_of(update.in_place.get());
  if (!info) return fail(CoreError::Io(std::move(info.error())));
  if (!info->is_regular() || !info->same_file(sidecar.info) || info->link_count() != 1) {
    return fail(std::move(made.error()));
  }
  auto text = read_from_start(update.in_place.get(), info->size());
  if (!text) return fail(CoreError::Io(std::move(text.error())));
  update.old_text = std::move(*text);
  return update;
}

// Gives the new data the name: the staged file exchanged with the old one (which stays, locked
// by this write, under the staging name until the sidecar is in place), or made the name of a
// new file only where none is, or the text written over the old file.
StepResult<bool> place_data(DataUpdate& data, WriteTarget& target, std::string_view text) {
  if (!data.staged) {
    if (auto written = overwrite_whole_file(target.opened.fd.get(), text); !written) {
      (void)overwrite_whole_file(target.opened.fd.get(), data.old_text);
      return fail(CoreError::Io(std::move(written.error())));
    }
    return true;
  }
  if (target.existing) {
    if (auto exchanged = data.staged->exchange_with_target(); !exchanged) {
      return fail(CoreError::Io(std::move(exchanged.error())));
    }
    return true;
  }
  auto placed = data.staged->place_new();
  if (!placed && target.not_looked_up) return StartOver{};
  if (!placed) return fail(CoreError::Io(std::move(placed.error())));
  if (!*placed) return StartOver{};  // another writer made the file meanwhile
  return true;
}

// Takes the data's placement back after a later step failed.
void undo_data(DataUpdate& data, WriteTarget& target) {
  if (data.staged) {
    (void)data.staged->undo_placement();
  } else {
    (void)overwrite_whole_file(target.opened.fd.get(), data.old_text);
  }
}

// Gives the new sidecar its name: renamed over whatever is there now (the name is this write's
// while it holds the data file's name), or written in place. The last step that can fail.
Result<void> place_sidecar(SidecarUpdate& update, const FileMetadata& record, const WriteFaults& faults) {
  if (faults.sidecar_placement) {
    if (auto error = faults.sidecar_placement()) return fail(CoreError::Io(std::move(*error)));
  }
  if (!update.staged) {
    if (auto written = write_sidecar_in_place(record, update.in_place.get()); !written) {
      (void)overwrite_whole_file(update.in_place.get(), update.old_text);
      return written;
    }
    return {};
  }
  // A sidecar made without a name (none was there) is linked in where still none is.
  bool placed_new = false;
  if (!update.staged->has_staging_name()) {
    auto placed = update.staged->place_new();
    if (!placed) return fail(CoreError::Io(std::move(placed.error())));
    placed_new = *placed;
  }
  if (!placed_new) {
    if (auto renamed = update.staged->rename_over_target(); !renamed) return fail(CoreError::Io(renamed.error()));
  }
  // A sidecar is never held locked: only its staging name needed that.
  update.staged->unlock();
  return {};
}

// Once both files are in place: the old data file leaves the staging name, the new files are
// closed (reporting data that may not have been written), and the replaced files go to the
// closer.
Result<void> let_go_of_old_files(DataUpdate& data, SidecarUpdate& sidecar, WriteTarget& target,
                                 ForkPrivateFd& old_sidecar) {
  if (data.staged) data.staged->drop_previous();
  if (sidecar.staged) {
    if (auto closed = sidecar.staged->close_checked(); !closed) return fail(CoreError::Io(std::move(closed.error())));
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
  if (!sidecar.staged) old_sidecar.reset();
  close_later(std::move(replaced_data), std::move(old_sidecar));
  return {};
}

// Whether a failure is the disk (or the quota) being full.
bool out_of_space(const CoreError& error) { return error.kind() == ErrorKind::Io && is_out_of_space(error.io()); }

// What a write finds once before it starts: the name's place and its sidecar's.
struct WritePlan {
  std::string normalized;
  BeneathRoot root;
  WalkOptions options;
  BeneathName named;
  std::string sidecar_relative;
  SidecarPlace sidecar;
  std::filesystem::path sidecar_shown;
};

Result<WritePlan> plan_write(const FileStore& store, std::string_view path) {
  std::string normalized = normalize_relative_path(path);
  // A sidecar's or a staging file's name is refused before the file system is touched.
  if (ends_with_suffix(normalized, store.metadata_suffix()) ||
      names_staging_file(normalized, store.metadata_suffix())) {
    return fail(CoreError::NotFound(normalized));
  }
  auto root = store.open_root();
  if (!root) return fail(std::move(root.error()));
  // Every name that the write will make, the sidecar's included, must be one that the kernel
  // takes, before anything (a directory on the way) is made for it.
  if (auto fits = check_name_lengths(store.root(), normalized, store.metadata_suffix()); !fits) {
    // A path that leads out is an escape, however long it is: looked for without making anything.
    const WalkOptions looking = store.walk_options(normalized, WalkParents::MustExist, false);
    auto escaping = walk_to_core(walk_beneath(*root, normalized, looking), looking);
    if (!escaping && escaping.error().kind() == ErrorKind::PathEscape) return fail(std::move(escaping.error()));
    return fail(std::move(fits.error()));
  }
  WalkOptions options = store.walk_options(normalized, WalkParents::Create, false);
  auto walked = walk_to_core(walk_beneath(*root, normalized, options), options);
  if (!walked) return fail(std::move(walked.error()));
  if (walked->end != WalkEnd::Reached) return fail(CoreError::Io(walk_end_error(walked->end)));

  // The sidecar lies beside the name; a link there is followed only within the root.
  const std::string sidecar_relative = normalized + store.metadata_suffix();
  auto sidecar = locate_sidecar(*root, walked->at, store.metadata_suffix(), sidecar_relative,
                                store.walk_options(sidecar_relative, WalkParents::MustExist, true));
  if (!sidecar) return fail(std::move(sidecar.error()));
  std::filesystem::path sidecar_shown = join_under(store.root(), sidecar_relative).parent_path() / sidecar->at.name;
  return WritePlan{std::move(normalized),       std::move(*root),    std::move(options),      std::move(walked->at),
                   std::move(sidecar_relative), std::move(*sidecar), std::move(sidecar_shown)};
}

// Looks at the sidecar again once the name's file is locked (or found missing): a remove or
// another writer may have changed it since the write began. What is found while the name is
// this write's stays so.
Result<void> locate_sidecar_again(const FileStore& store, WritePlan& plan) {
  auto sidecar = locate_sidecar(plan.root, plan.named, store.metadata_suffix(), plan.sidecar_relative,
                                store.walk_options(plan.sidecar_relative, WalkParents::MustExist, true));
  if (!sidecar) return fail(std::move(sidecar.error()));
  plan.sidecar = std::move(*sidecar);
  plan.sidecar_shown = join_under(store.root(), plan.sidecar_relative).parent_path() / plan.sidecar.at.name;
  return {};
}

// Opens and locks what the name leads to now, or takes it as missing without a lookup.
StepResult<WriteTarget> find_target(WritePlan& plan, bool without_lookup) {
  if (without_lookup) {
    WriteTarget target{OpenAttempt{ForkPrivateFd(), not_found_error(), std::nullopt}};
    target.not_looked_up = true;
    return target;
  }
  auto opened = open_within_root(plan.root, plan.normalized, plan.named, OpenMode::ReadWrite, plan.options);
  if (!opened) return fail(std::move(opened.error()));
  auto locked = lock_write_target(std::move(*opened), plan.named);
  if (!locked) return fail(std::move(locked.error()));
  if (!*locked) return StartOver{};  // renamed over or removed while we waited
  return std::move(**locked);
}

// One attempt of the write on the target found: every step, in order, each failure taking back
// the steps before it.
StepResult<bool> write_to_target(WritePlan& plan, WriteTarget& target, const std::optional<LineRange>& range,
                                 std::string_view content, std::string_view created_by, std::string_view desc,
                                 const WriteFaults& faults) {
  const BeneathName& place = opened_at(target.opened, plan.named);
  NewText text;
  if (auto composed = compose_new_text(target, range, content, text); !composed) return fail(composed.error());

  auto staged_data = stage_data(target, place, text, range.has_value());
  if (!staged_data) return fail(std::move(staged_data.error()));
  if (std::holds_alternative<StartOver>(*staged_data)) return StartOver{};
  DataUpdate& data = std::get<DataUpdate>(*staged_data);

  auto opened_sidecar = open_old_sidecar(plan.sidecar);
  // Gone since it was looked at (a new file's name is nobody's until it is placed): none to
  // replace.
  if (!opened_sidecar && opened_sidecar.error().is_not_found()) plan.sidecar.exists = false;
  ForkPrivateFd old_sidecar = opened_sidecar ? std::move(*opened_sidecar) : ForkPrivateFd();
  const FileMetadata record =
      record_for_write(old_sidecar, plan.sidecar_shown, plan.normalized, text.text, created_by, desc);
  auto sidecar = stage_sidecar(record, plan.sidecar, old_sidecar, target.existing);
  if (!sidecar && target.not_looked_up) return StartOver{};  // the name is judged first
  if (!sidecar) return fail(std::move(sidecar.error()));

  auto data_placed = place_data(data, target, text.text);
  if (!data_placed) return fail(std::move(data_placed.error()));
  if (std::holds_alternative<StartOver>(*data_placed)) return StartOver{};
  // A crash from here until the sidecar is placed leaves the new text with the old sidecar
  // (and the old text under the staging name, until a listing of the folder takes it away).
  if (auto placed = place_sidecar(*sidecar, record, faults); !placed) {
    undo_data(data, target);
    return fail(std::move(placed.error()));
  }
  if (auto let_go = let_go_of_old_files(data, *sidecar, target, old_sidecar); !let_go) {
    return fail(std::move(let_go.error()));
  }
  return true;
}

Result<void> write_once(const FileStore& store, std::string_view path, const std::optional<LineRange>& range,
                        std::string_view content, std::string_view created_by, std::string_view desc,
                        const WriteFaults& faults) {
  auto plan = plan_write(store, path);
  if (!plan) return fail(std::move(plan.error()));
  // Where no sidecar was found, the name is mostly missing too: a whole new text is then made
  // into a new file at once, which is given the name only where none is. So the name is not
  // looked up first: each lookup of a missing name waits for the directory's lock, which every
  // new file made in that directory takes. Should anything fail that way, it is looked up.
  const std::string& name = plan->named.name;
  bool skip_first_lookup = !range && !plan->sidecar.exists && !name.empty() && name != "." && name != "..";
  for (;;) {
    auto target = find_target(*plan, std::exchange(skip_first_lookup, false));
    if (!target) return fail(std::move(target.error()));
    if (std::holds_alternative<StartOver>(*target)) continue;
    if (!std::get<WriteTarget>(*target).not_looked_up) {
      if (auto located = locate_sidecar_again(store, *plan); !located) return located;
    }
    auto written = write_to_target(*plan, std::get<WriteTarget>(*target), range, content, created_by, desc, faults);
    if (!written) return fail(std::move(written.error()));
    if (std::holds_alternative<StartOver>(*written)) continue;
    return {};
  }
}

}  // namespace

Result<void> write_stored_file(const FileStore& store, std::string_view path, const std::optional<LineRange>& range,
                               std::string_view content, std::string_view created_by, std::string_view desc,
                               const WriteFaults& faults) {
  const std::uint64_t closed_before = deferred_close_rounds();
  auto written = write_once(store, path, range, content, created_by, desc, faults);
  // Replaced files waiting for the closer (or closed by it meanwhile) held blocks: once they
  // are freed, the write may fit.
  if (!written && out_of_space(written.error())) {
    const bool waited = wait_for_deferred_closes();
    if (waited || deferred_close_rounds() != closed_before) {
      written = write_once(store, path, range, content, created_by, desc, faults);
    }
  }
  return written;
}

}  // namespace velmora
