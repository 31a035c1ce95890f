// The one hidden name that the writes and removes of a name use beside it. It is derived from
// the name, so that a killed writer leaves at most one hidden file per name, and the next
// write or remove of that name takes it away. Whoever uses the hidden name holds the file
// there locked; a file there that nobody holds locked is a leftover.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <expected>
#include <string>
#include <string_view>

#include "error/core_error.h"
#include "platform/fork_private_fd.h"

namespace velmora {

// A name beginning with a dot that never ends with `hidden_from` (so a listing of names ending
// in it never shows it), the same for the same `name` every time.
std::string hidden_name_for(std::string_view name, std::string_view hidden_from);

// Removes what stands at `hidden` in `dir` once nobody holds it locked (waiting for a writer
// that does). Afterwards nothing is there, or another writer has made a file there since.
std::expected<void, IoError> clear_hidden_name(int dir, const std::string& hidden);

// Creates the regular file `hidden` in `dir` (O_EXCL, with `mode` under the umask) and locks
// it, first taking away a leftover there. A file that another writer holds there is waited
// for, never taken over. The descriptor is fork-private, so a child made by fork() never
// holds the lock. `made` receives the new file's fstat.
std::expected<ForkPrivateFd, IoError> create_hidden_file(int dir, const std::string& hidden, mode_t mode,
                                                         struct stat& made);

// Renames `name` to `hidden` in `dir` (a leftover there taken away first); on failure nothing
// has moved.
std::expected<void, IoError> move_to_hidden_name(int dir, const std::string& name, const std::string& hidden);

// Takes a move_to_hidden_name back, where nothing has taken `name` meanwhile (best effort).
void move_back_from_hidden_name(int dir, const std::string& hidden, const std::string& name);

// Removes the name `hidden` in `dir` (best effort: what stays there, the next write or remove
// of the name takes away).
void remove_hidden_name(int dir, const std::string& hidden);

}  // namespace velmora
