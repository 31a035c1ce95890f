// A file's status (type, mode, owner, size, links, device and inode), by descriptor or by name
// in a directory.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <string>

#include "platform/os_result.h"

namespace velmora {

// The questions that the layers above platform ask of a file's status. The status is taken
// once, by one call: its answers all describe the same moment.
class FileStatus {
 public:
  FileStatus() = default;
  explicit FileStatus(const struct stat& info) : info_(info) {}

  bool is_regular() const { return S_ISREG(info_.st_mode); }
  bool is_directory() const { return S_ISDIR(info_.st_mode); }
  bool is_symlink() const { return S_ISLNK(info_.st_mode); }
  std::size_t link_count() const { return static_cast<std::size_t>(info_.st_nlink); }
  // The size in bytes (of a regular file; 0 for one that reports a negative size).
  std::size_t size() const { return info_.st_size > 0 ? static_cast<std::size_t>(info_.st_size) : 0; }
  uid_t owner() const { return info_.st_uid; }
  gid_t group() const { return info_.st_gid; }
  // The permission bits, set-ID and sticky bits included.
  mode_t mode() const { return info_.st_mode & 07777; }
  // Whether both describe one file (device and inode): the one way files are compared.
  bool same_file(const FileStatus& other) const {
    return info_.st_dev == other.info_.st_dev && info_.st_ino == other.info_.st_ino;
  }

 private:
  struct stat info_ {};
};

// The fstat of the open file `fd`.
OsResult<FileStatus> status_of(int fd);

// The status of `name` in the directory `dir` itself: a symbolic link there is judged as
// itself, never followed (ENOENT for a missing name).
OsResult<FileStatus> status_at(int dir, const std::string& name);

// As status_at, of what a symbolic link at `name` leads to.
OsResult<FileStatus> status_at_following(int dir, const std::string& name);

// The status of what `path` leads to (stat: links followed), for a path not below a directory
// descriptor.
OsResult<FileStatus> status_of_path(const std::string& path);

}  // namespace velmora
