// Processes that we start, wait for and end: posix_spawn with its file actions and
// attributes, waitid/waitpid and kill.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/os_result.h"

namespace velmora {

// What a started process is given: its program, argument vector, working directory, exact
// environment ("NAME=value") and the three descriptors that become its standard streams.
// No text may hold a NUL byte (a C string cannot carry one).
struct SpawnRequest {
  const std::string& program;
  const std::vector<std::string>& argv;
  const std::filesystem::path& working_dir;
  const std::vector<std::string>& environment;
  int stdin_fd;
  int stdout_fd;
  int stderr_fd;
};

// Starts `request.program` (a path, never searched on PATH) as the leader of a new session
// and so of a process group of its own, without a controlling terminal, with default
// handling of SIGPIPE and SIGXFSZ and no descriptor of ours but the three standard streams
// (with glibc 2.34 or later; an older C library keeps back only close-on-exec descriptors).
// The pid, or the error (a failed chdir or exec in the child included).
OsResult<pid_t> spawn_process(const SpawnRequest& request);

// Waits until the process `pid` has ended, without reaping it (waitid with WNOWAIT: its pid
// cannot be reused meanwhile). Nothing, or the error (ECHILD: it was reaped elsewhere).
OsResult<void> wait_for_end_unreaped(pid_t pid);

// Reaps the process `pid`, waiting for its end: the raw wait status, or the error.
OsResult<int> reap_process(pid_t pid);

// The pid of the calling process.
pid_t current_process_id();

// SIGKILL to the process group that `pid` leads and to `pid` itself (which may have left it).
// Async-signal-safe: the group watcher, made by fork() from a threaded process, calls it.
void kill_process_and_group(pid_t pid);

// The number of SIGKILL, with which kill_process_and_group ends a group.
int kill_signal();

// A raw wait status, taken apart.
struct ProcessEnd {
  enum class How { Exited, Signalled, Other };
  How how = How::Other;
  int exit_code = 0;  // Exited
  int signal = 0;     // Signalled
  bool core_dumped = false;
};
ProcessEnd decode_wait_status(int wait_status);

// The signal's abbreviation without "SIG" ("KILL"); null for one without (real-time signals).
const char* signal_abbreviation(int signal);

}  // namespace velmora
