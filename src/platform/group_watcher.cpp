#include "platform/group_watcher.h"

#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <mutex>
#include <span>

#include "platform/fork_handlers.h"
#include "platform/process.h"
#include "platform/socket.h"

namespace velmora {

namespace {

// What we tell the watcher; one message is one packet (SOCK_SEQPACKET), so several threads
// may send without interleaving.
struct WatchMessage {
  enum Kind : std::int32_t { Watch = 1, Forget = 2 };
  std::int32_t kind;
  std::int32_t pgid;
  std::int64_t deadline_ns;  // CLOCK_MONOTONIC, system-wide: ours and the watcher's agree
};

constexpr std::int64_t kNanosPerMilli = 1'000'000;

std::int64_t monotonic_ns() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

// ---- The watcher process. Made by fork() from a process that may have other threads, it calls
// only async-signal-safe functions and allocates nothing.

struct WatchedEntry {
  pid_t pgid;
  std::int64_t deadline_ns;
};

// Far more groups than one process runs at once (each is a hook run with a thread and three
// pipes of its own). Untouched pages of this table cost the host nothing.
constexpr std::size_t kWatchedCapacity = 65536;
WatchedEntry watched[kWatchedCapacity];
std::size_t watched_count = 0;

void forget_entry(std::size_t index) { watched[index] = watched[--watched_count]; }

void apply(const WatchMessage& message) {
  if (message.kind == WatchMessage::Watch) {
    if (watched_count < kWatchedCapacity) watched[watched_count++] = {message.pgid, message.deadline_ns};
    return;
  }
  for (std::size_t i = 0; i < watched_count; ++i) {
    if (watched[i].pgid == message.pgid) {
      forget_entry(i);
      return;
    }
  }
}

// Kills the groups past their deadline; the time until the next deadline in ms (-1: none).
int kill_overdue() {
  const std::int64_t now = monotonic_ns();
  std::int64_t next = INT64_MAX;
  for (std::size_t i = 0; i < watched_count;) {
    if (watched[i].deadline_ns <= now) {
      kill_process_and_group(watched[i].pgid);
      forget_entry(i);
      continue;
    }
    if (watched[i].deadline_ns < next) next = watched[i].deadline_ns;
    ++i;
  }
  if (next == INT64_MAX) return -1;
  const std::int64_t wait_ms = (next - now + kNanosPerMilli - 1) / kNanosPerMilli;
  return wait_ms > INT_MAX ? INT_MAX : static_cast<int>(wait_ms);
}

void close_all_but(int kept) {
  const bool below_closed = kept == 0 || ::close_range(0, static_cast<unsigned>(kept) - 1, 0) == 0;
  if (below_closed && ::close_range(static_cast<unsigned>(kept) + 1, ~0u, 0) == 0) return;
  rlimit limit{};
  const int highest =
      ::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < 1 << 20 ? static_cast<int>(limit.rlim_cur) : 1 << 20;
  for (int fd = 0; fd < highest; ++fd) {
    if (fd != kept) ::close(fd);
  }
}

// No handler of the host runs here, and no signal that reaches the host's terminal or group
// (or that a supervisor sends to stop it politely) ends the watcher before it has done its job.
void settle_signals() {
  struct sigaction as_default {};
  as_default.sa_handler = SIG_DFL;
  for (int signal = 1; signal < NSIG; ++signal) {
    struct sigaction current {};
    if (::sigaction(signal, nullptr, &current) != 0) continue;
    if ((current.sa_flags & SA_SIGINFO) != 0 || (current.sa_handler != SIG_DFL && current.sa_handler != SIG_IGN)) {
      ::sigaction(signal, &as_default, nullptr);
    }
  }
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  for (int signal : {SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGPIPE, SIGTSTP, SIGTTIN, SIGTTOU, SIGUSR1, SIGUSR2, SIGALRM,
                     SIGVTALRM, SIGPROF, SIGXFSZ}) {
    ::sigaction(signal, &ignore, nullptr);
  }
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
}

[[noreturn]] void run_watcher(int channel) {
  ::setsid();
  ::prctl(PR_SET_NAME, "velmora-watcher", 0, 0, 0);  // what ps shows
  settle_signals();
  close_all_but(channel);
  (void)::chdir("/");  // holds no mount busy
  const pid_t self = ::getpid();
  if (::send(channel, &self, sizeof self, MSG_NOSIGNAL) != static_cast<ssize_t>(sizeof self)) ::_exit(1);
  for (;;) {
    pollfd polled{channel, POLLIN, 0};
    const int ready = ::poll(&polled, 1, kill_overdue());
    if (ready < 0 && errno != EINTR) break;
    if (ready <= 0) continue;
    WatchMessage message{};
    const ssize_t got = ::recv(channel, &message, sizeof message, 0);
    if (got == static_cast<ssize_t>(sizeof message)) {
      apply(message);
    } else if (got == 0 || (got < 0 && errno != EINTR && errno != EAGAIN)) {
      break;  // the host has ended
    }
  }
  for (std::size_t i = 0; i < watched_count; ++i) kill_process_and_group(watched[i].pgid);
  ::_exit(0);
}

// ---- The host's side.

struct WatcherLink {
  std::mutex mutex;
  int channel = -1;  // our end; only this process holds it
  pid_t pid = -1;
};

WatcherLink& link() {
  // Never destroyed: calls may still register and release while exit handlers run.
  static WatcherLink& instance = *new WatcherLink;
  return instance;
}

void close_link(WatcherLink& watcher) {
  if (watcher.channel >= 0) ::close(watcher.channel);
  watcher.channel = -1;
  watcher.pid = -1;
}

// A fork waits until no thread is starting the watcher or talking to it; the child drops our
// end (its own watcher is started when it needs one), so the watcher of this process sees the
// end of this process alone.
void before_fork() { link().mutex.lock(); }
void after_fork_in_parent() { link().mutex.unlock(); }
void after_fork_in_child() {
  WatcherLink& watcher = link();
  close_link(watcher);
  watcher.mutex.unlock();
}

OsResult<void> install_fork_handlers() {
  static const OsResult<void> installed =
      register_fork_handlers(&before_fork, &after_fork_in_parent, &after_fork_in_child);
  return installed;
}

// With the link's mutex held.
OsResult<void> start_locked(WatcherLink& watcher) {
  if (watcher.channel >= 0) return {};
  int ends[2];
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends) != 0) {
    return std::unexpected(IoError::from_errno(errno));
  }
  // _Fork runs no fork handlers: ours would wait for the mutex that we hold, and the child
  // execs nothing and calls no library code that they would prepare for.
  const pid_t middle = ::_Fork();
  if (middle == 0) {
    const pid_t watcher_pid = ::_Fork();
    if (watcher_pid != 0) ::_exit(watcher_pid < 0 ? 1 : 0);
    run_watcher(ends[0]);
  }
  const int fork_error = errno;
  ::close(ends[0]);
  if (middle < 0) {
    ::close(ends[1]);
    return std::unexpected(IoError::from_errno(fork_error));
  }
  // ECHILD: a host that ignores SIGCHLD reaped it; the watcher's greeting tells the rest.
  (void)reap_process(middle);
  pid_t watcher_pid = -1;
  const auto greeting =
      receive_some(ends[1], std::span(reinterpret_cast<unsigned char*>(&watcher_pid), sizeof watcher_pid));
  if (!greeting || *greeting != sizeof watcher_pid) {
    ::close(ends[1]);
    return std::unexpected(IoError::from_errno(EAGAIN));  // the second fork failed
  }
  watcher.channel = ends[1];
  watcher.pid = watcher_pid;
  return {};
}

// Sends one message; a watcher that has gone (killed by someone) is replaced once.
OsResult<void> send_locked(WatcherLink& watcher, const WatchMessage& message) {
  for (int attempt = 0;; ++attempt) {
    if (auto started = start_locked(watcher); !started) return started;
    ssize_t sent;
    do {
      sent = ::send(watcher.channel, &message, sizeof message, MSG_NOSIGNAL);
    } while (sent < 0 && errno == EINTR);
    if (sent == static_cast<ssize_t>(sizeof message)) return {};
    const int error = sent < 0 ? errno : EIO;
    close_link(watcher);
    if (attempt > 0 || message.kind != WatchMessage::Watch) return std::unexpected(IoError::from_errno(error));
  }
}

std::int64_t deadline_in_ns(std::chrono::steady_clock::time_point deadline) {
  using namespace std::chrono;
  // Saturating: a time limit of years is as good as none.
  constexpr nanoseconds kLongest = hours(24 * 365 * 100);
  const nanoseconds left =
      std::clamp(duration_cast<nanoseconds>(deadline - steady_clock::now()), nanoseconds(0), kLongest);
  return monotonic_ns() + left.count() + duration_cast<nanoseconds>(kGroupWatcherGrace).count();
}

}  // namespace

OsResult<WatchedProcessGroup> WatchedProcessGroup::watch(pid_t pgid, std::chrono::steady_clock::time_point deadline) {
  if (auto installed = install_fork_handlers(); !installed) return std::unexpected(std::move(installed.error()));
  const WatchMessage message{WatchMessage::Watch, static_cast<std::int32_t>(pgid), deadline_in_ns(deadline)};
  WatcherLink& watcher = link();
  std::lock_guard lock(watcher.mutex);
  if (auto sent = send_locked(watcher, message); !sent) return std::unexpected(std::move(sent.error()));
  return WatchedProcessGroup(pgid);
}

void WatchedProcessGroup::release() {
  if (pgid_ < 0) return;
  const WatchMessage message{WatchMessage::Forget, static_cast<std::int32_t>(std::exchange(pgid_, -1)), 0};
  WatcherLink& watcher = link();
  std::lock_guard lock(watcher.mutex);
  // A watcher that has gone has forgotten the group with everything else.
  if (watcher.channel >= 0) (void)send_locked(watcher, message);
}

OsResult<void> start_group_watcher() {
  if (auto installed = install_fork_handlers(); !installed) return installed;
  WatcherLink& watcher = link();
  std::lock_guard lock(watcher.mutex);
  return start_locked(watcher);
}

pid_t group_watcher_pid() {
  WatcherLink& watcher = link();
  std::lock_guard lock(watcher.mutex);
  return watcher.pid;
}

}  // namespace velmora
