#include "platform/staging_name.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/random.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>

#include "platform/fd_io.h"
#include "platform/file_identity.h"
#include "platform/file_lock.h"
#include "platform/file_status.h"

namespace velmora {

namespace {

constexpr std::string_view kPrefix = ".velmora-";
constexpr std::string_view kEnd = ".tmp";
constexpr std::size_t kDigits = 16;

// Names tried before giving up: each retry means another call or a sweep met this one on a
// random name, which is all but impossible more than once.
constexpr int kMaxTries = 64;

std::uint64_t random_bits() {
  std::uint64_t bits = 0;
  for (;;) {
    const ssize_t got = ::getrandom(&bits, sizeof bits, 0);
    if (got == static_cast<ssize_t>(sizeof bits)) return bits;
    if (got < 0 && errno == EINTR) continue;
    break;
  }
  // No random source: the clock, the process and a counter still make a name that is mostly
  // free, and O_EXCL catches the rest.
  static std::atomic<std::uint64_t> counter{0};
  const auto now = static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
  return now * 0x9e3779b97f4a7c15ull ^ (static_cast<std::uint64_t>(::getpid()) << 32) ^ counter.fetch_add(1);
}

// Opens the file at `name` to be locked: for reading, or for writing where it may not be read (an
// old file that a killed writer kept there).
OsResult<ForkPrivateFd> open_to_lock(int dir, const std::string& name) {
  constexpr int kFlags = O_NOFOLLOW | O_NONBLOCK | O_NOCTTY;
  // Fork-private: a child made by fork() meanwhile must not keep the lock.
  auto opened = ForkPrivateFd::open([&] { return openat_retrying(dir, name.c_str(), O_RDONLY | kFlags); });
  if (!opened && opened.error().code() == EACCES) {
    opened = ForkPrivateFd::open([&] { return openat_retrying(dir, name.c_str(), O_WRONLY | kFlags); });
  }
  return opened;
}

OsResult<bool> try_lock_exclusive(int fd) { return try_lock_whole_file(fd, LockMode::Exclusive); }

}  // namespace

bool is_staging_name(std::string_view name) {
  // Earlier builds added one "~" where the name would have ended with the metadata suffix.
  if (name.ends_with('~')) name.remove_suffix(1);
  if (name.size() != kPrefix.size() + kDigits + kEnd.size()) return false;
  if (!name.starts_with(kPrefix) || !name.ends_with(kEnd)) return false;
  for (const char c : name.substr(kPrefix.size(), kDigits)) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

std::string new_staging_name() {
  static constexpr char kHex[] = "0123456789abcdef";
  std::uint64_t bits = random_bits();
  std::string name(kPrefix);
  for (std::size_t i = 0; i < kDigits; ++i, bits >>= 4) name.push_back(kHex[bits & 0xF]);
  name.append(kEnd);
  return name;
}

OsResult<StagingFile> create_staging_file(int dir, mode_t mode) {
  for (int tries = 0; tries < kMaxTries; ++tries) {
    StagingFile file;
    file.name = new_staging_name();
    auto created = ForkPrivateFd::open(
        [&] { return openat_retrying(dir, file.name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW, mode); });
    if (!created) {
      if (created.error().code() == EEXIST) continue;
      return std::unexpected(std::move(created.error()));
    }
    file.fd = std::move(*created);
    // A sweep may have taken the new file for a leftover before we locked it (it then holds it,
    // or has removed its name): that file is left to it, and another name taken.
    auto locked = try_lock_exclusive(file.fd.get());
    if (!locked) return std::unexpected(std::move(locked.error()));
    if (!*locked) continue;
    auto made = status_of(file.fd.get());
    if (!made) return std::unexpected(std::move(made.error()));
    const auto by_name = status_at(dir, file.name);
    if (!by_name || !by_name->same_file(*made)) continue;
    file.made = *made;
    return file;
  }
  return std::unexpected(IoError::from_errno(EEXIST));
}

OsResult<bool> rename_without_replacing(int dir, const std::string& from, const std::string& to) {
  if (::renameat2(dir, from.c_str(), dir, to.c_str(), RENAME_NOREPLACE) == 0) return true;
  if (errno == EEXIST) return false;
  if (errno != EINVAL && errno != ENOSYS) return std::unexpected(IoError::from_errno(errno));
  // A file system without RENAME_NOREPLACE: a hard link is made only where no name is. Killed
  // between the two steps, the file keeps both names (a staging one is swept later).
  if (::linkat(dir, from.c_str(), dir, to.c_str(), 0) != 0) {
    if (errno == EEXIST) return false;
    return std::unexpected(IoError::from_errno(errno));
  }
  if (::unlinkat(dir, from.c_str(), 0) != 0) {
    const int error = errno;
    ::unlinkat(dir, to.c_str(), 0);
    return std::unexpected(IoError::from_errno(error));
  }
  return true;
}

OsResult<std::string> move_to_staging_name(int dir, const std::string& name) {
  for (int tries = 0; tries < kMaxTries; ++tries) {
    std::string staging = new_staging_name();
    auto moved = rename_without_replacing(dir, name, staging);
    if (!moved) return std::unexpected(std::move(moved.error()));
    if (*moved) return staging;
  }
  return std::unexpected(IoError::from_errno(EEXIST));
}

OsResult<StagingFile> move_aside_held(int dir, const std::string& name) {
  StagingFile aside;
  if (auto opened = open_to_lock(dir, name)) aside.fd = std::move(*opened);
  auto moved = move_to_staging_name(dir, name);
  if (!moved) return std::unexpected(moved.error());
  aside.name = std::move(*moved);
  // Locked only now that it is no sidecar any more. What another process holds locked, no sweep
  // takes either; a file that is not the one moved is not held.
  if (aside.fd.valid()) {
    auto locked = try_lock_exclusive(aside.fd.get());
    if (!locked || !*locked || !name_leads_to(dir, aside.name, aside.fd.get())) aside.fd.reset();
  }
  return aside;
}

void sweep_staging_leftover(int dir, const std::string& name) {
  auto seen = status_at(dir, name);
  if (!seen || !seen->is_regular()) return;
  auto opened = open_to_lock(dir, name);
  if (!opened) return;
  ForkPrivateFd held = std::move(*opened);
  auto info = status_of(held.get());
  if (!info || !info->is_regular()) return;
  auto locked = try_lock_exclusive(held.get());
  if (!locked || !*locked) return;  // in use: some call's own file
  // Held locked until its name is gone: a writer that has just made a file under this name and
  // not yet locked it finds it locked (or gone) and takes another name.
  if (name_leads_to(dir, name, held.get())) (void)::unlinkat(dir, name.c_str(), 0);
}

}  // namespace velmora

namespace velmora {

OsResult<void> move_back_from_staging_name(int dir, const std::string& staging, const std::string& name) {
  auto moved = rename_without_replacing(dir, staging, name);
  if (!moved) return std::unexpected(std::move(moved.error()));
  if (!*moved) return std::unexpected(IoError::from_errno(EEXIST));
  return {};
}

OsResult<void> remove_name_at(int dir, const std::string& name) {
  if (::unlinkat(dir, name.c_str(), 0) != 0) return std::unexpected(IoError::from_errno(errno));
  return {};
}

}  // namespace velmora
