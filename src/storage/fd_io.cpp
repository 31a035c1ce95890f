#include "storage/fd_io.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/text.h"

namespace velmora {

namespace {

// Reads from offset `filled` into out[filled, out.size()) until the file ends; grows `out`
// if the file is longer than expected.
std::expected<void, IoError> read_to_end(int fd, std::string& out, std::size_t filled) {
  for (;;) {
    if (filled == out.size()) {
      // The expected size is reached: a small probe tells the end from a grown file.
      char probe[64];
      const ssize_t got = ::pread(fd, probe, sizeof probe, static_cast<off_t>(filled));
      if (got < 0) {
        if (errno == EINTR) continue;
        return std::unexpected(IoError::from_errno(errno));
      }
      if (got == 0) return {};
      out.append(probe, static_cast<std::size_t>(got));
      filled = out.size();
      out.resize(out.size() * 2);
      continue;
    }
    const ssize_t got = ::pread(fd, out.data() + filled, out.size() - filled, static_cast<off_t>(filled));
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(IoError::from_errno(errno));
    }
    if (got == 0) {
      out.resize(filled);
      return {};
    }
    filled += static_cast<std::size_t>(got);
  }
}

}  // namespace

std::expected<std::string, IoError> read_utf8_text(int fd) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return std::unexpected(IoError::from_errno(errno));
  std::string text;
  // No zero fill: pread() overwrites every byte that is kept.
  text.resize_and_overwrite(static_cast<std::size_t>(st.st_size), [](char*, std::size_t n) { return n; });
  if (auto done = read_to_end(fd, text, 0); !done) return std::unexpected(std::move(done.error()));
  if (!is_valid_utf8(text)) return std::unexpected(IoError::invalid_utf8());
  return text;
}

std::expected<void, IoError> replace_content(int fd, std::string_view text) {
  std::size_t written = 0;
  while (written < text.size()) {
    const ssize_t n = ::pwrite(fd, text.data() + written, text.size() - written, static_cast<off_t>(written));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(IoError::from_errno(errno));
    }
    if (n == 0) return std::unexpected(IoError::write_zero());
    written += static_cast<std::size_t>(n);
  }
  // Cut what is left of a longer old text only after the new text is in place.
  while (::ftruncate(fd, static_cast<off_t>(text.size())) != 0) {
    if (errno != EINTR) return std::unexpected(IoError::from_errno(errno));
  }
  return {};
}

}  // namespace velmora
