// Sole owner of a file descriptor; closing it also releases any flock held through it.
#pragma once

#include <unistd.h>

#include <cerrno>
#include <expected>
#include <utility>

#include "error/core_error.h"
#include "platform/os_result.h"

namespace velmora {

class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(std::exchange(other.fd_, -1));
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  // Gives up ownership without closing, for a caller that closes and checks the result itself.
  int release() { return std::exchange(fd_, -1); }
  void reset(int fd = -1) {
    // Linux releases the descriptor even when close reports EINTR: never retry.
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

  // Closes now and reports the result: for a file that was written, a failed close can mean
  // that the written data is lost (NFS reports write-back errors here). EINTR still closed it.
  OsResult<void> close_checked() {
    const int fd = std::exchange(fd_, -1);
    if (fd < 0 || ::close(fd) == 0 || errno == EINTR) return {};
    return std::unexpected(IoError::from_errno(errno));
  }

 private:
  int fd_ = -1;
};

}  // namespace velmora
