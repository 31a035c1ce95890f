// Files told apart by device and inode, so that a name is removed only while it still names
// the file that was made there.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>

namespace velmora {

struct FileIdentity {
  dev_t device = 0;
  ino_t inode = 0;

  bool operator==(const FileIdentity&) const = default;
};

// The identity of the open file `fd`; absent when fstat fails.
std::optional<FileIdentity> identity_of(int fd);

// Unlinks `path` only while it names the file `expected` (lstat: a link at `path` is judged
// as itself, never followed). True when it was removed; any failure leaves the name alone.
bool unlink_if_same_file(const std::filesystem::path& path, const FileIdentity& expected);

// Whether `name` in `dir` leads to the open file `fd` (judged as itself, never followed);
// false when either cannot be looked at.
bool name_leads_to(int dir, const std::string& name, int fd);

// Unlinks `name` in `dir` only while it names the file that `expected` describes (judged as
// itself, never followed). 0 when it was removed, or had gone, or names another file now; the
// error number of an unlink that failed otherwise.
int unlink_at_if_same(int dir, const std::string& name, const struct stat& expected);

}  // namespace velmora
