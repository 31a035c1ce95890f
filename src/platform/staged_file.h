// A file's new content written in full under a fresh staging name beside it, then put in place
// of the name: whoever opens the name sees the old file or the new one, whole, never a mix.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <expected>
#include <string>
#include <string_view>

#include "error/core_error.h"
#include "platform/file_status.h"
#include "platform/fork_private_fd.h"
#include "platform/os_result.h"

namespace velmora {

// The file that a staged file replaces: its status, and a descriptor of it (any access mode)
// to read its extended attributes from, or -1 where it could not be opened (none to copy).
struct FileToReplace {
  const FileStatus& status;
  int fd = -1;
};

class StagedFile {
 public:
  // Creates an empty file to take the place of `target` in the directory `dir`, under a fresh
  // staging name (staging_name.h), locked through fd().
  //
  // With `previous` (the file now at `target`), the new file gets its owner and group, then its
  // permission bits, then its extended attributes (its POSIX ACL among them). Where the owner or
  // group cannot be given, or an attribute cannot be copied, the creation fails with EPERM when
  // `keep_all_required`; otherwise the new file keeps what it got (without the set-user-ID or
  // set-group-ID bit where the owner or group differs, as the kernel itself drops them when
  // another user writes the file). Without `previous` the file gets 0666 under the umask.
  //
  // With `unnamed`, for a name that does not exist yet, the file is made without any name
  // (O_TMPFILE) where the process may give it one later (linkat of the descriptor): making it
  // then takes no lock of the directory, and a crash leaves nothing behind. Such a file is not
  // locked. Where that is not possible, a staging name serves.
  static OsResult<StagedFile> create(int dir, const std::string& target, const FileToReplace* previous,
                                     bool keep_all_required, bool unnamed = false);

  StagedFile(StagedFile&& other) noexcept;
  StagedFile& operator=(StagedFile&&) = delete;
  StagedFile(const StagedFile&) = delete;
  StagedFile& operator=(const StagedFile&) = delete;
  // Removes the staging name while it holds this file: no failure leaves it behind.
  ~StagedFile();

  int fd() const { return fd_.get(); }
  // Whether the file has a staging name (and is locked through fd()); one made without a name
  // has none until it is placed.
  bool has_staging_name() const { return state_ != State::Unnamed; }
  const std::string& staging_name() const { return staging_; }

  OsResult<void> write(std::string_view bytes);
  // Closes the descriptor, reporting a failed close (data that may not have been written).
  OsResult<void> close_checked() { return fd_.close_checked(); }

  // Each placement first starts the writeback of the file's text (writeback.h), so that a power
  // loss after the placement leaves the old file or this one whole.

  // Puts the file in place of the existing `target`, whose old file moves to the staging name
  // (an atomic exchange) until undo_placement or drop_previous. The caller holds the old file
  // locked, which keeps it from any sweep meanwhile.
  OsResult<void> exchange_with_target();
  // Renames the file over `target`, whatever stands there now; cannot be undone.
  OsResult<void> rename_over_target();
  // Gives `target` the file only while nothing has that name: false when something has.
  OsResult<bool> place_new();
  // Takes a placement back: the old file returns to `target` (the new one is removed), or a
  // new name is removed again.
  OsResult<void> undo_placement();
  // Removes the old file from the staging name once the whole change has been made.
  void drop_previous();
  // Lets go of the lock on the file before the descriptor is closed.
  void unlock();

 private:
  enum class State { Unnamed, Staged, Exchanged, Replaced, PlacedNew, Done };
  StagedFile(int dir, std::string target, std::string staging, ForkPrivateFd fd, State state)
      : dir_(dir), target_(std::move(target)), staging_(std::move(staging)), fd_(std::move(fd)), state_(state) {}
  // A file made without a name gets a staging name after all: its content copied into a new
  // file there.
  OsResult<void> take_staging_name();
  // Gives the file (whose fstat is `made`) the owner, bits and attributes of `previous`, and
  // remembers the bits given when they include set-ID bits, for write.
  OsResult<void> take_on_old_file(const FileStatus& made, const FileToReplace& previous, bool keep_all_required);
  int dir_;
  std::string target_;
  std::string staging_;
  // Fork-private from its open on: the file is locked through it, and becomes the stored file.
  ForkPrivateFd fd_;
  State state_;
  // The file's bits where they include set-ID bits, which writing clears; 0 otherwise.
  mode_t set_id_mode_ = 0;
};

}  // namespace velmora
