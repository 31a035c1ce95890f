// A file's new content written in full under a hidden name beside it, then put in place of
// the name: whoever opens the name sees the old file or the new one, whole, never a mix. Until
// the caller lets the old file go, the placement can be undone, so a failure of a later step
// leaves the name exactly as it was.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <expected>
#include <string>
#include <string_view>

#include "error/core_error.h"
#include "platform/fork_private_fd.h"

namespace velmora {

class StagedFile {
 public:
  // Creates an empty file, locked, to take the place of `target` in the directory `dir`, under
  // the hidden name of `target` (hidden_name_for; never ending with `hidden_from`).
  //
  // With `previous` (the file now at `target`), the new file gets its owner and group, then its
  // permission bits. Where the owner or group cannot be given (the kernel refuses), the creation
  // fails with EPERM when `owner_required`; otherwise the set-user-ID (set-group-ID) bit is
  // left out when the owner (group) differs, as the kernel itself drops them when another
  // user writes the file. Without `previous` the file gets 0666 under the umask.
  //
  // With `unnamed`, for a name that does not exist yet, the file is made without any name
  // (O_TMPFILE) where the process may give it one later (linkat of the descriptor): making it
  // then takes no lock of the directory, and a crash leaves nothing behind. Where that is not
  // possible (or the kernel refuses the link when it is placed) the hidden name serves.
  static std::expected<StagedFile, IoError> create(int dir, const std::string& target, std::string_view hidden_from,
                                                   const struct stat* previous, bool owner_required,
                                                   bool unnamed = false);

  StagedFile(StagedFile&& other) noexcept;
  StagedFile& operator=(StagedFile&&) = delete;
  StagedFile(const StagedFile&) = delete;
  StagedFile& operator=(const StagedFile&) = delete;
  // Removes the hidden name while it holds this file: no failure leaves it behind. An old file
  // put under the hidden name stays there (the next write or remove of the name takes it).
  ~StagedFile();

  int fd() const { return fd_.get(); }
  // Whether the file is locked (exclusively) through fd() already: one made under the hidden
  // name is; one made without a name is not, until it gets the hidden name.
  bool locked() const { return state_ != State::Unnamed; }
  const std::string& hidden_name() const { return hidden_; }

  std::expected<void, IoError> write(std::string_view bytes);
  // Closes the descriptor, reporting a failed close (data that may not have been written).
  std::expected<void, IoError> close_checked() { return fd_.close_checked(); }

  // Puts the file in place of the existing `target`, whose old file moves to the hidden name
  // (an atomic exchange) until undo_placement or drop_previous.
  std::expected<void, IoError> replace();
  // Gives `target` the file only while nothing has that name: false when something has. The
  // hidden name is free afterwards (a leftover there removed, its holder waited for).
  std::expected<bool, IoError> place_new();
  // Takes a placement back: the old file returns to `target` (the new one is removed), or a
  // new name is removed again.
  std::expected<void, IoError> undo_placement();
  // Removes the old file from the hidden name once the whole change has been made.
  void drop_previous();

 private:
  enum class State { Unnamed, Staged, Exchanged, Replaced, PlacedNew, Done };
  StagedFile(int dir, std::string target, std::string hidden, ForkPrivateFd fd, State state)
      : dir_(dir), target_(std::move(target)), hidden_(std::move(hidden)), fd_(std::move(fd)), state_(state) {}
  // A file made without a name gets the hidden name after all: its content copied into a new
  // file there.
  std::expected<void, IoError> take_hidden_name();
  // Gives the file (whose fstat is `made`) the owner and bits of `previous`, and remembers
  // the bits given when they include set-ID bits, for write.
  std::expected<void, IoError> adopt_previous(const struct stat& made, const struct stat& previous,
                                              bool owner_required);
  int dir_;
  std::string target_;
  std::string hidden_;
  // Fork-private from its open on: the file is locked through it, and becomes the stored file.
  ForkPrivateFd fd_;
  State state_;
  // The file's bits where they include set-ID bits, which writing clears; 0 otherwise.
  mode_t set_id_mode_ = 0;
};

}  // namespace velmora
