#include "platform/staged_file.h"

#include <fcntl.h>
#include <linux/capability.h>
#include <stdio.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "platform/fd_io.h"

namespace velmora {

namespace {

// Per thread, seeded once from the kernel: the names need to be unlikely to meet, not secret
// (O_EXCL settles a collision).
std::uint64_t next_random() {
  thread_local std::uint64_t state = [] {
    std::uint64_t seed = 0;
    if (::getrandom(&seed, sizeof seed, GRND_NONBLOCK) != sizeof seed) {
      seed = static_cast<std::uint64_t>(::getpid()) * 0x9E3779B97F4A7C15ull ^ reinterpret_cast<std::uintptr_t>(&seed);
    }
    return seed | 1;
  }();
  // xorshift64*
  state ^= state >> 12;
  state ^= state << 25;
  state ^= state >> 27;
  return state * 0x2545F4914F6CDD1Dull;
}

std::string make_temporary_name(std::string_view hidden_from) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string name = ".velmora-";
  std::uint64_t bits = next_random();
  for (int i = 0; i < 16; ++i, bits >>= 4) name.push_back(kHex[bits & 0xF]);
  name.append(".tmp");
  if (!hidden_from.empty() && name.ends_with(hidden_from)) name.push_back('~');
  return name;
}

// Whether this process may give a file made with O_TMPFILE a name: linkat with AT_EMPTY_PATH
// asks for CAP_DAC_READ_SEARCH. Asked once; the answer does not change while we run.
bool may_link_unnamed_files() {
  static const bool may = [] {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
    if (::syscall(SYS_capget, &header, data) != 0) return false;
    return (data[CAP_DAC_READ_SEARCH / 32].effective & (1u << (CAP_DAC_READ_SEARCH % 32))) != 0;
  }();
  return may;
}

}  // namespace

std::expected<StagedFile, IoError> StagedFile::create(int dir, mode_t mode, bool exact_mode,
                                                      std::string_view hidden_from, bool unnamed) {
  if (unnamed && may_link_unnamed_files()) {
    const int fd = openat_retrying(dir, ".", O_TMPFILE | O_RDWR, mode & 07777);
    if (fd >= 0) {
      StagedFile staged(dir, make_temporary_name(hidden_from), UniqueFd(fd));
      staged.unnamed_ = true;
      staged.placed_ = true;  // nothing to remove: the file goes with its last descriptor
      if (exact_mode && ::fchmod(fd, mode & 07777) != 0) return std::unexpected(IoError::from_errno(errno));
      return staged;
    }
    // A file system without O_TMPFILE: a temporary name after all.
    if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) return std::unexpected(IoError::from_errno(errno));
  }
  for (int attempt = 0;; ++attempt) {
    std::string name = make_temporary_name(hidden_from);
    const int fd = ::openat(dir, name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode & 07777);
    if (fd < 0) {
      if (errno == EINTR || (errno == EEXIST && attempt < 16)) continue;
      return std::unexpected(IoError::from_errno(errno));
    }
    StagedFile staged(dir, std::move(name), UniqueFd(fd));
    // The umask may have taken bits that the old file had.
    if (exact_mode && ::fchmod(fd, mode & 07777) != 0) return std::unexpected(IoError::from_errno(errno));
    return staged;
  }
}

StagedFile::StagedFile(StagedFile&& other) noexcept
    : dir_(other.dir_),
      name_(std::move(other.name_)),
      fd_(std::move(other.fd_)),
      unnamed_(other.unnamed_),
      placed_(other.placed_) {
  other.placed_ = true;  // the moved-from object no longer owns the name
}

StagedFile::~StagedFile() {
  if (!placed_) ::unlinkat(dir_, name_.c_str(), 0);
}

std::expected<void, IoError> StagedFile::write(std::string_view bytes) { return write_all(fd_.get(), bytes); }

std::expected<void, IoError> StagedFile::link_temporary() {
  // Named only to be renamed over an existing file: rename cannot take a descriptor.
  if (::linkat(fd_.get(), "", dir_, name_.c_str(), AT_EMPTY_PATH) != 0) {
    return std::unexpected(IoError::from_errno(errno));
  }
  unnamed_ = false;
  placed_ = false;
  return {};
}

std::expected<void, IoError> StagedFile::replace(const std::string& name) {
  if (unnamed_) {
    if (::linkat(fd_.get(), "", dir_, name.c_str(), AT_EMPTY_PATH) == 0) return {};
    if (errno != EEXIST) return std::unexpected(IoError::from_errno(errno));
    if (auto linked = link_temporary(); !linked) return linked;
  }
  if (::renameat(dir_, name_.c_str(), dir_, name.c_str()) != 0) return std::unexpected(IoError::from_errno(errno));
  placed_ = true;
  return {};
}

std::expected<bool, IoError> StagedFile::place_new(const std::string& name) {
  if (unnamed_) {
    // linkat makes the name only where none is, as RENAME_NOREPLACE would.
    if (::linkat(fd_.get(), "", dir_, name.c_str(), AT_EMPTY_PATH) == 0) return true;
    if (errno == EEXIST) return false;
    return std::unexpected(IoError::from_errno(errno));
  }
  if (::renameat2(dir_, name_.c_str(), dir_, name.c_str(), RENAME_NOREPLACE) == 0) {
    placed_ = true;
    return true;
  }
  if (errno == EEXIST) return false;
  if (errno != EINVAL && errno != ENOSYS) return std::unexpected(IoError::from_errno(errno));
  // A file system without RENAME_NOREPLACE: a hard link is made only where no name is.
  if (::linkat(dir_, name_.c_str(), dir_, name.c_str(), 0) != 0) {
    if (errno == EEXIST) return false;
    return std::unexpected(IoError::from_errno(errno));
  }
  ::unlinkat(dir_, name_.c_str(), 0);
  placed_ = true;
  return true;
}

}  // namespace velmora
