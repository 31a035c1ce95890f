#include "platform/staged_file.h"

#include <fcntl.h>
#include <linux/capability.h>
#include <stdio.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>

#include "platform/extended_attributes.h"
#include "platform/fd_io.h"
#include "platform/file_identity.h"
#include "platform/file_lock.h"
#include "platform/file_status.h"
#include "platform/fork_handlers.h"
#include "platform/staging_name.h"
#include "platform/writeback.h"

namespace velmora {

namespace {

// Set once the kernel has refused to give a file made without a name a name (ENOENT or EPERM
// from linkat with AT_EMPTY_PATH, as in a user namespace whose capabilities the kernel does
// not count for it): from then on every staged file gets a staging name at once.
std::atomic<bool> unnamed_links_refused{false};

// Whether this process may give a file made with O_TMPFILE a name: linkat with AT_EMPTY_PATH
// asks for CAP_DAC_READ_SEARCH. Asked once; the answer does not change while we run.
bool may_link_unnamed_files() {
  static const bool may = [] {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
    if (::syscall(SYS_capget, &header, data) != 0) return false;
    return (data[CAP_DAC_READ_SEARCH / 32].effective & (1u << (CAP_DAC_READ_SEARCH % 32))) != 0;
  }();
  return may && !unnamed_links_refused.load(std::memory_order_relaxed);
}

// Gives the new file (whose fstat is `made`) the old one's owner and group, then its permission
// bits where they differ. fchown comes first: it clears the set-ID bits. Returns the bits given.
OsResult<mode_t> give_owner_and_mode(int fd, const FileStatus& made, const FileStatus& previous, bool owner_required) {
  mode_t mode = previous.mode();
  bool owner_changed = false;
  if (made.owner() != previous.owner() || made.group() != previous.group()) {
    if (::fchown(fd, previous.owner(), previous.group()) != 0) {
      if (owner_required) return std::unexpected(IoError::from_errno(EPERM));
      // A file of another owner never gets the set-ID bits that were the old owner's.
      if (made.owner() != previous.owner()) mode &= ~S_ISUID;
      if (made.group() != previous.group()) mode &= ~S_ISGID;
    }
    owner_changed = true;
  }
  if (!owner_changed && made.mode() == mode) return mode;
  if (::fchmod(fd, mode) != 0) return std::unexpected(IoError::from_errno(errno));
  return mode;
}

// This process's effective user and group as last seen: asked once, again in a child made by
// fork() (a worker may drop its privileges), and again whenever a file made here shows that
// they changed.
struct ProcessIds {
  std::atomic<bool> known{false};
  std::atomic<uid_t> uid{0};
  std::atomic<gid_t> gid{0};
};

ProcessIds& process_ids() {
  static ProcessIds& ids = *new ProcessIds;
  return ids;
}

void forget_process_ids() { process_ids().known.store(false); }

void learn_process_ids() {
  ProcessIds& ids = process_ids();
  ids.uid.store(::geteuid());
  ids.gid.store(::getegid());
  ids.known.store(true);
}

// Whether a file made now gets the owner and group of `previous`, as far as we know.
bool made_with_owner_of(const FileStatus& previous) {
  ProcessIds& ids = process_ids();
  if (!ids.known.load()) {
    static std::once_flag installed;
    std::call_once(installed,
                   [] { register_fork_handlers(nullptr, nullptr, &forget_process_ids, ForkLevel::kPlatform); });
    learn_process_ids();
  }
  return previous.owner() == ids.uid.load() && previous.group() == ids.gid.load();
}

// The bits that a new file is made with. Until it has the old file's owner and bits, only its
// maker may open it; where it gets this process's owner and group, which the old file has too,
// it may have the old file's bits (no set-ID bits) from the start, which mostly spares a change
// of them (the umask may still take some away).
mode_t creation_mode(const FileStatus* previous) {
  if (previous == nullptr) return 0666;
  if (made_with_owner_of(*previous)) return previous->mode() & 0777;
  return 0600;
}

// A file made here that shows another owner or group than expected: the process's ids (or the
// directory's group) differ from what was last seen; they are asked again.
void check_process_ids(const FileStatus& made) {
  ProcessIds& ids = process_ids();
  if (made.owner() != ids.uid.load() || made.group() != ids.gid.load()) learn_process_ids();
}

}  // namespace

OsResult<StagedFile> StagedFile::create(int dir, const std::string& target, const FileToReplace* previous,
                                        bool keep_all_required, bool unnamed) {
  const mode_t initial = creation_mode(previous != nullptr ? &previous->status : nullptr);
  if (unnamed && may_link_unnamed_files()) {
    auto fd = ForkPrivateFd::open([&] { return openat_retrying(dir, ".", O_TMPFILE | O_RDWR, initial); });
    if (fd) {
      StagedFile staged(dir, target, std::string(), std::move(*fd), State::Unnamed);
      if (previous != nullptr) {
        auto made = status_of(staged.fd());
        if (!made) return std::unexpected(std::move(made.error()));
        if (auto taken = staged.take_on_old_file(*made, *previous, keep_all_required); !taken) {
          return std::unexpected(taken.error());
        }
      }
      return staged;
    }
    // A file system without O_TMPFILE: a staging name after all.
    if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) return std::unexpected(IoError::from_errno(errno));
  }
  auto file = create_staging_file(dir, initial);
  if (!file) return std::unexpected(file.error());
  if (previous != nullptr) check_process_ids(file->made);
  StagedFile staged(dir, target, std::move(file->name), std::move(file->fd), State::Staged);
  if (previous != nullptr) {
    if (auto taken = staged.take_on_old_file(file->made, *previous, keep_all_required); !taken) {
      return std::unexpected(taken.error());
    }
  }
  return staged;
}

StagedFile::StagedFile(StagedFile&& other) noexcept
    : dir_(other.dir_),
      target_(std::move(other.target_)),
      staging_(std::move(other.staging_)),
      fd_(std::move(other.fd_)),
      state_(std::exchange(other.state_, State::Done)),
      set_id_mode_(other.set_id_mode_) {}

StagedFile::~StagedFile() {
  if (state_ == State::Staged && fd_.valid() && name_leads_to(dir_, staging_, fd_.get())) {
    ::unlinkat(dir_, staging_.c_str(), 0);
  }
}

OsResult<void> StagedFile::take_on_old_file(const FileStatus& made, const FileToReplace& previous,
                                            bool keep_all_required) {
  auto mode = give_owner_and_mode(fd_.get(), made, previous.status, keep_all_required);
  if (!mode) return std::unexpected(mode.error());
  if ((*mode & (S_ISUID | S_ISGID)) != 0) set_id_mode_ = *mode;
  // After the bits: an access ACL sets the group bits itself. An old file that could not be
  // opened has no attributes that this process may read.
  const bool copied = previous.fd < 0 || copy_extended_attributes(previous.fd, fd_.get()).has_value();
  if (!copied && keep_all_required) return std::unexpected(IoError::from_errno(EPERM));
  return {};
}

OsResult<void> StagedFile::write(std::string_view bytes) {
  if (auto written = write_all(fd_.get(), bytes); !written) return written;
  // A write by a process without CAP_FSETID clears the set-ID bits, which the file was given as
  // the old one's (only where it has the old file's owner): given back.
  if (set_id_mode_ != 0 && ::fchmod(fd_.get(), set_id_mode_) != 0) return std::unexpected(IoError::from_errno(errno));
  return {};
}

OsResult<void> StagedFile::take_staging_name() {
  auto info = status_of(fd_.get());
  if (!info) return std::unexpected(std::move(info.error()));
  auto file = create_staging_file(dir_, 0600);
  if (!file) return std::unexpected(file.error());
  ForkPrivateFd named = std::move(file->fd);
  staging_ = std::move(file->name);
  // From here on the destructor removes the staging name again if anything fails.
  std::swap(fd_, named);
  state_ = State::Staged;
  char buffer[1 << 16];
  for (off_t offset = 0;;) {
    const ssize_t got = ::pread(named.get(), buffer, sizeof buffer, offset);
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(IoError::from_errno(errno));
    }
    if (got == 0) break;
    if (auto written = write_all(fd_.get(), std::string_view(buffer, static_cast<std::size_t>(got))); !written) {
      return written;
    }
    offset += got;
  }
  if (::fchmod(fd_.get(), info->mode()) != 0) return std::unexpected(IoError::from_errno(errno));
  return {};
}

OsResult<void> StagedFile::exchange_with_target() {
  if (state_ == State::Unnamed) {
    if (auto named = take_staging_name(); !named) return named;
  }
  start_writeback(fd_.get());
  if (::renameat2(dir_, staging_.c_str(), dir_, target_.c_str(), RENAME_EXCHANGE) == 0) {
    state_ = State::Exchanged;
    return {};
  }
  if (errno != EINVAL && errno != ENOSYS) return std::unexpected(IoError::from_errno(errno));
  // A file system without RENAME_EXCHANGE: a plain rename, which cannot be taken back.
  if (::renameat(dir_, staging_.c_str(), dir_, target_.c_str()) != 0) {
    return std::unexpected(IoError::from_errno(errno));
  }
  state_ = State::Replaced;
  return {};
}

OsResult<void> StagedFile::rename_over_target() {
  if (state_ == State::Unnamed) {
    if (auto named = take_staging_name(); !named) return named;
  }
  start_writeback(fd_.get());
  if (::renameat(dir_, staging_.c_str(), dir_, target_.c_str()) != 0) {
    return std::unexpected(IoError::from_errno(errno));
  }
  state_ = State::Replaced;
  return {};
}

OsResult<bool> StagedFile::place_new() {
  start_writeback(fd_.get());
  if (state_ == State::Unnamed) {
    // linkat makes the name only where none is, as RENAME_NOREPLACE would.
    if (::linkat(fd_.get(), "", dir_, target_.c_str(), AT_EMPTY_PATH) == 0) {
      state_ = State::PlacedNew;
      return true;
    }
    if (errno == EEXIST) return false;
    if (errno != ENOENT && errno != EPERM) return std::unexpected(IoError::from_errno(errno));
    // The kernel refuses to name a file made without a name here: a staging name serves.
    unnamed_links_refused.store(true, std::memory_order_relaxed);
    if (auto named = take_staging_name(); !named) return std::unexpected(named.error());
    start_writeback(fd_.get());
  }
  auto placed = rename_without_replacing(dir_, staging_, target_);
  if (placed && *placed) state_ = State::PlacedNew;
  return placed;
}

OsResult<void> StagedFile::undo_placement() {
  switch (state_) {
    case State::Exchanged:
      if (::renameat2(dir_, staging_.c_str(), dir_, target_.c_str(), RENAME_EXCHANGE) != 0) {
        return std::unexpected(IoError::from_errno(errno));
      }
      state_ = State::Staged;  // the destructor removes the new file from the staging name
      return {};
    case State::PlacedNew:
      // Only this file's own name goes: the name leads to it while we hold it locked.
      if (name_leads_to(dir_, target_, fd_.get()) && ::unlinkat(dir_, target_.c_str(), 0) != 0) {
        return std::unexpected(IoError::from_errno(errno));
      }
      state_ = State::Done;
      return {};
    case State::Replaced:
      return std::unexpected(IoError::from_errno(ENOTSUP));
    default:
      return {};
  }
}

void StagedFile::drop_previous() {
  // The old file at the staging name is the caller's, locked by it: no sweep has touched it.
  if (state_ == State::Exchanged) ::unlinkat(dir_, staging_.c_str(), 0);
  state_ = State::Done;
}

void StagedFile::unlock() {
  // A file made without a name was never locked.
  if (!staging_.empty()) unlock_whole_file(fd_.get());
}

}  // namespace velmora
