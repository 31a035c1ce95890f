// Names judged by the file they lead to (FileStatus::same_file), so that a name is removed only
// while it still names the file that was made there.
#pragma once

#include <filesystem>
#include <string>

#include "platform/file_status.h"
#include "platform/os_result.h"

namespace velmora {

// Unlinks `path` only while it names the file `expected` (lstat: a link at `path` is judged
// as itself, never followed). True when it was removed; any failure leaves the name alone.
bool unlink_if_same_file(const std::filesystem::path& path, const FileStatus& expected);

// Whether `name` in `dir` leads to the open file `fd` (judged as itself, never followed);
// false when either cannot be looked at.
bool name_leads_to(int dir, const std::string& name, int fd);

// Unlinks `name` in `dir` only while it names the file that `expected` describes (judged as
// itself, never followed). Done when it was removed, or had gone, or names another file now;
// the error of an unlink that failed otherwise.
OsResult<void> unlink_at_if_same(int dir, const std::string& name, const FileStatus& expected);

}  // namespace velmora
