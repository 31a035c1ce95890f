// A file's new content written in full under a temporary name beside it, then renamed over
// the name: whoever opens the name sees the old file or the new one, whole, never a mix, and
// a failure before the rename leaves the old file exactly as it was.
#pragma once

#include <sys/types.h>

#include <expected>
#include <string>
#include <string_view>

#include "error/core_error.h"
#include "platform/unique_fd.h"

namespace velmora {

class StagedFile {
 public:
  // Creates an empty file with a fresh temporary name (O_EXCL) in the directory `dir`, with
  // the permission bits `mode` exactly when `exact_mode` (an existing file's), else `mode`
  // under the umask. The name begins with a dot and never ends with `hidden_from`, so that a
  // listing of names ending in it never shows it.
  //
  // With `unnamed`, for a name that does not exist yet, the file is made without any name
  // (O_TMPFILE) where the process may give it one later (linkat of the descriptor): making it
  // then takes no lock of the directory, so writers creating files in one directory meet only
  // when the name is made, and a crash leaves nothing behind. Otherwise it falls back to a
  // temporary name.
  static std::expected<StagedFile, IoError> create(int dir, mode_t mode, bool exact_mode, std::string_view hidden_from,
                                                   bool unnamed = false);

  StagedFile(StagedFile&& other) noexcept;
  StagedFile& operator=(StagedFile&&) = delete;
  StagedFile(const StagedFile&) = delete;
  StagedFile& operator=(const StagedFile&) = delete;
  // Removes the temporary name unless the file was placed: no failure leaves one behind.
  ~StagedFile();

  int fd() const { return fd_.get(); }
  const std::string& temporary_name() const { return name_; }
  // Made without a name (and not named since): closing the descriptor would delete it, so it
  // is closed only after it has been placed.
  bool unnamed() const { return unnamed_; }

  std::expected<void, IoError> write(std::string_view bytes);
  // Closes the descriptor, reporting a failed close (data that may not have been written).
  std::expected<void, IoError> close_checked() { return fd_.close_checked(); }
  // Renames the file over `name` in the same directory, replacing what is there.
  std::expected<void, IoError> replace(const std::string& name);
  // Renames the file to `name` only while nothing has that name: false when something has.
  std::expected<bool, IoError> place_new(const std::string& name);

 private:
  StagedFile(int dir, std::string name, UniqueFd fd) : dir_(dir), name_(std::move(name)), fd_(std::move(fd)) {}
  // Gives a file made without a name the temporary name `name_`.
  std::expected<void, IoError> link_temporary();
  int dir_;
  std::string name_;
  UniqueFd fd_;
  bool unnamed_ = false;
  bool placed_ = false;
};

}  // namespace velmora
