#include "platform/process.h"

#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

namespace velmora {

namespace {

// Owns one posix_spawn object: made by `Init`, released by `Destroy` only if it was made.
template <typename Object, int (*Init)(Object*), int (*Destroy)(Object*)>
class SpawnObject {
 public:
  SpawnObject() { error_ = Init(&object_); }
  ~SpawnObject() {
    if (error_ == 0) Destroy(&object_);
  }
  SpawnObject(const SpawnObject&) = delete;
  SpawnObject& operator=(const SpawnObject&) = delete;

  int init_error() const { return error_; }
  Object* get() { return &object_; }

 private:
  Object object_;
  int error_;
};

using SpawnFileActions =
    SpawnObject<posix_spawn_file_actions_t, ::posix_spawn_file_actions_init, ::posix_spawn_file_actions_destroy>;
using SpawnAttributes = SpawnObject<posix_spawnattr_t, ::posix_spawnattr_init, ::posix_spawnattr_destroy>;

std::vector<char*> c_string_array(const std::vector<std::string>& texts) {
  std::vector<char*> pointers;
  pointers.reserve(texts.size() + 1);
  for (const auto& text : texts) pointers.push_back(const_cast<char*>(text.c_str()));
  pointers.push_back(nullptr);
  return pointers;
}

// The process starts with default handling of the signals that Python (and many hosts)
// ignore, as any program started from a shell would, and leads a session and so a process
// group of its own: killing the group reaches whatever it starts, and it has no controlling
// terminal (a hook that opens /dev/tty fails at once instead of being stopped by SIGTTIN as
// a background group would be, and a Ctrl-C at the terminal reaches only the host).
int set_attributes(posix_spawnattr_t* attributes) {
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigaddset(&defaults, SIGXFSZ);
  if (int error = ::posix_spawnattr_setsigdefault(attributes, &defaults)) return error;
  return ::posix_spawnattr_setflags(attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSID);
}

int map_standard_streams(posix_spawn_file_actions_t* actions, const SpawnRequest& request) {
  if (int error = ::posix_spawn_file_actions_addchdir_np(actions, request.working_dir.c_str())) return error;
  // dup2 clears close-on-exec on the copies; the originals close at exec.
  if (int error = ::posix_spawn_file_actions_adddup2(actions, request.stdin_fd, STDIN_FILENO)) return error;
  if (int error = ::posix_spawn_file_actions_adddup2(actions, request.stdout_fd, STDOUT_FILENO)) return error;
  if (int error = ::posix_spawn_file_actions_adddup2(actions, request.stderr_fd, STDERR_FILENO)) return error;
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
  // Whatever else is open in the host, ours or not, and close-on-exec or not (a database
  // client's socket, a descriptor that another library made inheritable), stays with us.
  return ::posix_spawn_file_actions_addclosefrom_np(actions, STDERR_FILENO + 1);
#else
  return 0;  // only our own close-on-exec descriptors are kept from the process
#endif
}

}  // namespace

OsResult<pid_t> spawn_process(const SpawnRequest& request) {
  SpawnFileActions actions;
  if (actions.init_error() != 0) return std::unexpected(IoError::from_errno(actions.init_error()));
  SpawnAttributes attributes;
  if (attributes.init_error() != 0) return std::unexpected(IoError::from_errno(attributes.init_error()));
  if (int error = map_standard_streams(actions.get(), request)) return std::unexpected(IoError::from_errno(error));
  if (int error = set_attributes(attributes.get())) return std::unexpected(IoError::from_errno(error));

  auto arguments = c_string_array(request.argv);
  auto variables = c_string_array(request.environment);
  pid_t pid = -1;
  // Not posix_spawnp: its search reads PATH from `environ` in the child, which shares our
  // memory until exec while other threads may be changing it. glibc reports a failed chdir
  // or exec in the child through this result.
  if (int error = ::posix_spawn(&pid, request.program.c_str(), actions.get(), attributes.get(), arguments.data(),
                                variables.data())) {
    return std::unexpected(IoError::from_errno(error));
  }
  return pid;
}

OsResult<void> wait_for_end_unreaped(pid_t pid) {
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) != 0) {
    if (errno != EINTR) return std::unexpected(IoError::from_errno(errno));
  }
  return {};
}

OsResult<int> reap_process(pid_t pid) {
  int status = 0;
  pid_t waited;
  do {
    waited = ::waitpid(pid, &status, 0);
  } while (waited < 0 && errno == EINTR);
  if (waited < 0) return std::unexpected(IoError::from_errno(errno));
  return status;
}

pid_t current_process_id() { return ::getpid(); }

void kill_process_and_group(pid_t pid) {
  ::kill(-pid, SIGKILL);
  ::kill(pid, SIGKILL);
}

int kill_signal() { return SIGKILL; }

ProcessEnd decode_wait_status(int wait_status) {
  ProcessEnd end;
  if (WIFEXITED(wait_status)) {
    end.how = ProcessEnd::How::Exited;
    end.exit_code = WEXITSTATUS(wait_status);
  } else if (WIFSIGNALED(wait_status)) {
    end.how = ProcessEnd::How::Signalled;
    end.signal = WTERMSIG(wait_status);
    end.core_dumped = WCOREDUMP(wait_status);
  }
  return end;
}

const char* signal_abbreviation(int signal) { return ::sigabbrev_np(signal); }

}  // namespace velmora
