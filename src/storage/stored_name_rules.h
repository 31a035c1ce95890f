// What the file store's read, write and remove share about names: which ones the store keeps
// for itself, how long they may be, and where a name leads once its file is locked.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "error/core_error.h"
#include "platform/beneath.h"
#include "platform/file_status.h"

namespace velmora {

// Whether the normalised path names something the store keeps for itself: a component of the
// staging form, or a last component whose sidecar name would have that form.
bool names_staging_file(std::string_view normalized, std::string_view suffix);

// Whether an open's failure means that a special file without a driver is there: a socket,
// or a device nobody serves.
bool names_special_file(const IoError& error);

// Whether an open's failure means that no regular file is there to be read or removed:
// missing, a directory, a name too long to exist, a link loop, a socket or a device without
// a driver behind it.
bool names_no_file(const IoError& error);

// Where a name leads once its file is locked. A remove may unlink the file (and a write
// recreate it) while we wait for the lock; acting on the unlinked file would then lose the
// change or remove another writer's file.
enum class NameNow { LeadsToLocked, LeadsElsewhere, Gone };
// `follow_link`: a symbolic link at the name is judged by what it leads to.
Result<NameNow> where_name_leads(const BeneathName& at, const FileStatus& locked, bool follow_link);

// Refuses (name too long) a path that the kernel would never take whole, or whose last name
// (or its sidecar's) is longer than a file name may be: checked before anything is made.
Result<void> check_name_lengths(const std::filesystem::path& root, std::string_view normalized,
                                std::string_view suffix);

// The sidecar's name in the directory of the data file's name.
std::string sidecar_name(const BeneathName& data, std::string_view suffix);

// Whether a new file cannot be made beside a name, or cannot be given all of the old one's
// owner, bits and attributes: the cases that a write through the old file's descriptor serves.
bool cannot_make_beside(const IoError& error);

}  // namespace velmora
