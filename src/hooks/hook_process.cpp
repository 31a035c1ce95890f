#include "hooks/hook_process.h"

#include <spawn.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <string_view>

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

bool has_nul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

// C strings cannot carry a NUL: such a text cannot reach the process.
bool any_has_nul(const std::vector<std::string>& texts) {
  for (const auto& text : texts) {
    if (has_nul(text)) return true;
  }
  return false;
}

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

int map_standard_streams(posix_spawn_file_actions_t* actions, const std::filesystem::path& working_dir,
                         const Pipe& input, const Pipe& output, const Pipe& errors) {
  if (int error = ::posix_spawn_file_actions_addchdir_np(actions, working_dir.c_str())) return error;
  // dup2 clears close-on-exec on the copies; the originals close at exec.
  if (int error = ::posix_spawn_file_actions_adddup2(actions, input.read.get(), STDIN_FILENO)) return error;
  if (int error = ::posix_spawn_file_actions_adddup2(actions, output.write.get(), STDOUT_FILENO)) return error;
  if (int error = ::posix_spawn_file_actions_adddup2(actions, errors.write.get(), STDERR_FILENO)) return error;
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
  // Whatever else is open in the host, ours or not, and close-on-exec or not (a database
  // client's socket, a descriptor that another library made inheritable), stays with us.
  return ::posix_spawn_file_actions_addclosefrom_np(actions, STDERR_FILENO + 1);
#else
  return 0;  // only our own close-on-exec descriptors are kept from the process
#endif
}

}  // namespace

Result<HookProcess> spawn_hook_process(const std::string& program, const std::vector<std::string>& argv,
                                       const std::filesystem::path& working_dir,
                                       const std::vector<std::string>& environment) {
  if (argv.empty() || has_nul(program) || any_has_nul(argv) || any_has_nul(environment) ||
      has_nul(working_dir.native())) {
    return fail(CoreError::IoFromErrno(EINVAL));
  }

  auto input = make_pipe();
  if (!input) return fail(input.error());
  auto output = make_pipe();
  if (!output) return fail(output.error());
  auto errors = make_pipe();
  if (!errors) return fail(errors.error());
  // Only our ends become non-blocking: each end is its own open file description.
  for (int fd : {input->write.get(), output->read.get(), errors->read.get()}) {
    if (auto made = set_nonblocking(fd); !made) return fail(made.error());
  }

  SpawnFileActions actions;
  if (actions.init_error() != 0) return fail(CoreError::IoFromErrno(actions.init_error()));
  SpawnAttributes attributes;
  if (attributes.init_error() != 0) return fail(CoreError::IoFromErrno(attributes.init_error()));
  if (int error = map_standard_streams(actions.get(), working_dir, *input, *output, *errors)) {
    return fail(CoreError::IoFromErrno(error));
  }
  if (int error = set_attributes(attributes.get())) return fail(CoreError::IoFromErrno(error));

  auto arguments = c_string_array(argv);
  auto variables = c_string_array(environment);
  pid_t pid = -1;
  // Not posix_spawnp: its search reads PATH from `environ` in the child, which shares our
  // memory until exec while other threads may be changing it. glibc reports a failed chdir
  // or exec in the child through this result.
  if (int error =
          ::posix_spawn(&pid, program.c_str(), actions.get(), attributes.get(), arguments.data(), variables.data())) {
    return fail(CoreError::IoFromErrno(error));
  }
  // The child's ends close here with `input.read`, `output.write` and `errors.write`.
  return HookProcess{pid, std::move(input->write), std::move(output->read), std::move(errors->read)};
}

}  // namespace velmora
