#include "platform/hidden_name.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "platform/fd_io.h"
#include "platform/file_identity.h"
#include "platform/file_lock.h"

namespace velmora {

namespace {

// Rounds of "someone else made it meanwhile" before giving up with EEXIST: each round means
// that another writer finished with the name, so a few are plenty.
constexpr int kMaxRounds = 64;

// The exclusive lock that a user of the hidden name holds, as an IoError.
std::expected<void, IoError> lock_exclusively(int fd) {
  if (auto locked = lock_whole_file(fd, LockMode::Exclusive); !locked) return std::unexpected(locked.error().io());
  return {};
}

}  // namespace

std::string hidden_name_for(std::string_view name, std::string_view hidden_from) {
  // FNV-1a, 64 bits: two names that meet only share one hidden name, and take turns with it.
  std::uint64_t hash = 0xcbf29ce484222325ull;
  for (const char c : name) {
    hash ^= static_cast<unsigned char>(c);
    hash *= 0x100000001b3ull;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hidden = ".velmora-";
  for (int i = 0; i < 16; ++i, hash >>= 4) hidden.push_back(kHex[hash & 0xF]);
  hidden.append(".tmp");
  if (!hidden_from.empty() && hidden.ends_with(hidden_from)) hidden.push_back('~');
  return hidden;
}

std::expected<void, IoError> clear_hidden_name(int dir, const std::string& hidden) {
  struct stat info;
  if (::fstatat(dir, hidden.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return {};
    return std::unexpected(IoError::from_errno(errno));
  }
  // Held locked until its name is gone: a writer that has just made a file there and has not
  // locked it yet must find it gone, rather than lock it and use it after we have looked.
  ForkPrivateFd held;
  if (S_ISREG(info.st_mode)) {
    // A writer using the name holds its file locked: wait until it is done with it. What it
    // leaves there is then no longer in use.
    constexpr int kFlags = O_NOFOLLOW | O_NONBLOCK | O_NOCTTY;
    // Fork-private: a child made by fork() while we wait must not keep the lock once we have it.
    held = ForkPrivateFd::open([&] { return openat_retrying(dir, hidden.c_str(), O_RDONLY | kFlags); });
    // A write-only file (an old one kept there by a writer) is opened for writing to be locked.
    if (!held.valid() && errno == EACCES) {
      held = ForkPrivateFd::open([&] { return openat_retrying(dir, hidden.c_str(), O_WRONLY | kFlags); });
    }
    if (held.valid()) {
      if (auto locked = lock_exclusively(held.get()); !locked) return locked;
      if (!name_leads_to(dir, hidden, held.get())) return {};
    } else if (errno == ENOENT) {
      return {};
    }
    // A file that cannot be opened to be locked is no writer's: nobody could have locked it.
  }
  // Anything else there (a link, a FIFO) is no file of ours either: only its name goes.
  if (::unlinkat(dir, hidden.c_str(), 0) != 0 && errno != ENOENT) return std::unexpected(IoError::from_errno(errno));
  return {};
}

std::expected<ForkPrivateFd, IoError> create_hidden_file(int dir, const std::string& hidden, mode_t mode,
                                                         struct stat& made) {
  for (int round = 0; round < kMaxRounds; ++round) {
    ForkPrivateFd fd = ForkPrivateFd::open(
        [&] { return openat_retrying(dir, hidden.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW, mode); });
    if (fd.valid()) {
      if (auto locked = lock_exclusively(fd.get()); !locked) return std::unexpected(locked.error());
      // Another writer may have taken it for a leftover before it was locked. Nobody else gives
      // the file a name or takes it away from the hidden name but to remove it: while it has a
      // link, the hidden name is that link.
      if (::fstat(fd.get(), &made) != 0) return std::unexpected(IoError::from_errno(errno));
      if (made.st_nlink > 0) return fd;
      continue;
    }
    if (errno != EEXIST) return std::unexpected(IoError::from_errno(errno));
    if (auto cleared = clear_hidden_name(dir, hidden); !cleared) return std::unexpected(cleared.error());
  }
  return std::unexpected(IoError::from_errno(EEXIST));
}

std::expected<void, IoError> move_to_hidden_name(int dir, const std::string& name, const std::string& hidden) {
  for (int round = 0; round < kMaxRounds; ++round) {
    // Mostly nothing is there: a leftover is taken away only once the rename meets it.
    if (::renameat2(dir, name.c_str(), dir, hidden.c_str(), RENAME_NOREPLACE) == 0) return {};
    if (errno == EEXIST) {
      if (auto cleared = clear_hidden_name(dir, hidden); !cleared) return cleared;
      continue;
    }
    if (errno != EINVAL && errno != ENOSYS) return std::unexpected(IoError::from_errno(errno));
    // A file system without RENAME_NOREPLACE: a hard link is made only where no name is.
    if (::linkat(dir, name.c_str(), dir, hidden.c_str(), 0) != 0) {
      if (errno == EEXIST) {
        if (auto cleared = clear_hidden_name(dir, hidden); !cleared) return cleared;
        continue;
      }
      return std::unexpected(IoError::from_errno(errno));
    }
    if (::unlinkat(dir, name.c_str(), 0) != 0) {
      const int error = errno;
      ::unlinkat(dir, hidden.c_str(), 0);
      return std::unexpected(IoError::from_errno(error));
    }
    return {};
  }
  return std::unexpected(IoError::from_errno(EEXIST));
}

void move_back_from_hidden_name(int dir, const std::string& hidden, const std::string& name) {
  (void)::renameat2(dir, hidden.c_str(), dir, name.c_str(), RENAME_NOREPLACE);
}

void remove_hidden_name(int dir, const std::string& hidden) { (void)::unlinkat(dir, hidden.c_str(), 0); }

}  // namespace velmora
