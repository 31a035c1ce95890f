// Owned file descriptors and the close-on-exec pipes that connect a hook process.
#pragma once

#include <utility>

#include "error/core_error.h"

namespace velmora {

// Closes its descriptor when it goes out of scope; move-only.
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
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

struct Pipe {
  UniqueFd read;
  UniqueFd write;
};

// Both ends close-on-exec, so a process started by any thread inherits neither
// unless it is mapped onto a standard stream explicitly. Neither end is 0, 1 or 2,
// so mapping the ends onto the standard streams can never clobber one another.
Result<Pipe> make_pipe();

// Switches a descriptor to non-blocking mode (affects its open file description).
Result<void> set_nonblocking(int fd);

}  // namespace velmora
