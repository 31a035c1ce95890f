#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "hooks/exit_status.h"
#include "hooks/hook_environment.h"
#include "hooks/hook_runner.h"
#include "hooks/program_search.h"
#include "platform/deferred_close.h"
#include "platform/environment.h"
#include "platform/fork_private_fd.h"
#include "platform/group_watcher.h"
#include "stress_support.h"

namespace velmora {
namespace {

namespace fs = std::filesystem;
using testing_support::open_descriptor_count;
using testing_support::run_threads;
using testing_support::ScratchDir;
using testing_support::slurp;
using testing_support::write_raw;

// True when this process has no child left, running or zombie.
bool no_children_left() {
  int status = 0;
  return ::waitpid(-1, &status, WNOHANG) < 0 && errno == ECHILD;
}

// Runs a hook as the hook layer does: with the environment and the program taken from the
// process just before.
Result<std::string> run_now(const HookCommand& command, std::string_view input, std::string_view hook_name,
                            std::string_view path, const fs::path& working_dir,
                            CallInterruption* interruption = nullptr) {
  const auto environment = capture_process_environment();
  const auto program = find_program(command.argv.front(), environment, working_dir);
  return run_hook(command, input, HookContext{hook_name, path, working_dir, environment, program, interruption});
}

// Answers as `answer` says; counts the questions.
class TestInterruption : public CallInterruption {
 public:
  explicit TestInterruption(std::function<bool()> answer) : answer_(std::move(answer)) {}
  bool interrupted() override {
    ++asked_;
    return answer_();
  }
  int asked() const { return asked_; }

 private:
  std::function<bool()> answer_;
  int asked_ = 0;
};

// Forks children that only sleep, every few milliseconds while it lives, as another thread's
// os.fork() or a fork-start worker pool would; kills and reaps them all when it ends.
class ForkingThread {
 public:
  ForkingThread()
      : thread_([this] {
          while (!done_) {
            const pid_t pid = ::fork();
            if (pid == 0) {
              ::sleep(8);
              ::_exit(0);
            }
            if (pid > 0) {
              std::lock_guard lock(mutex_);
              children_.push_back(pid);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
          }
        }) {}
  ~ForkingThread() {
    done_ = true;
    thread_.join();
    for (pid_t child : children_) {
      ::kill(child, SIGKILL);
      while (::waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
      }
    }
  }
  std::size_t forks() {
    std::lock_guard lock(mutex_);
    return children_.size();
  }

 private:
  std::atomic<bool> done_{false};
  std::mutex mutex_;
  std::vector<pid_t> children_;
  std::thread thread_;
};

class HookRunnerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The watcher's socket, made by the first run of the process, stays with the process.
    ASSERT_TRUE(start_group_watcher());
    descriptors_before_ = open_descriptor_count();
  }

  void TearDown() override {
    // Every run, whatever its end, leaves no descriptor and no child behind.
    EXPECT_EQ(open_descriptor_count(), descriptors_before_);
    EXPECT_TRUE(no_children_left());
  }

  fs::path write_file(const fs::path& relative, const std::string& content) {
    write_raw(dir_ / relative, content);
    return dir_ / relative;
  }

  std::string read_file(const fs::path& relative) { return slurp(dir_ / relative); }

  Result<std::string> run(std::vector<std::string> argv, std::string_view input, std::uint64_t timeout_ms = 30000,
                          std::string_view path = "notes.txt") {
    return run_now(HookCommand{std::move(argv), timeout_ms}, input, "read", path, dir_);
  }

  // A /bin/sh snippet as a hook command.
  Result<std::string> run_sh(const std::string& script, std::string_view input, std::uint64_t timeout_ms = 30000) {
    return run({"sh", "-c", script}, input, timeout_ms);
  }

  static std::string error_text(const Result<std::string>& result) {
    EXPECT_FALSE(result.has_value());
    if (result.has_value()) return "unexpected success: " + *result;
    EXPECT_EQ(result.error().kind(), ErrorKind::Message);
    return result.error().text();
  }

  ScratchDir scratch_{"velmora-hooks"};
  const fs::path dir_ = scratch_.path();
  int descriptors_before_ = 0;
};

TEST_F(HookRunnerTest, IdentityHookReturnsInputByteForByte) {
  const std::string inputs[] = {
      "", "no final line feed", "line\n", "two\nlines\n\n", "caf\xC3\xA9 \xF0\x9F\x98\x80\r\n", " \t padded \t \n"};
  for (const auto& input : inputs) {
    auto output = run({"cat"}, input);
    ASSERT_TRUE(output.has_value()) << format_error(output.error());
    EXPECT_EQ(*output, input);
  }
}

TEST_F(HookRunnerTest, TransformingHookAndArgumentsVerbatim) {
  auto upper = run({"tr", "a-z", "A-Z"}, "Hello\nworld\n");
  ASSERT_TRUE(upper.has_value()) << format_error(upper.error());
  EXPECT_EQ(*upper, "HELLO\nWORLD\n");

  auto args = run({"sh", "-c", "printf '[%s]' \"$@\"", "sh", "a b", "", "*", "$HOME"}, "");
  ASSERT_TRUE(args.has_value()) << format_error(args.error());
  EXPECT_EQ(*args, "[a b][][*][$HOME]");
}

TEST_F(HookRunnerTest, SeesHookNameAndPathExactlyAsGiven) {
  // Stale values in our own environment are replaced, not duplicated.
  ASSERT_EQ(::setenv("WS_PATH", "stale", 1), 0);
  ASSERT_EQ(::setenv("WS_HOOK", "stale", 1), 0);
  auto output = run_now(HookCommand{{"sh", "-c", "printf '%s|%s|' \"$WS_HOOK\" \"$WS_PATH\"; env | grep -c '^WS_'"}},
                        "", "write", "./notes//a.txt", dir_);
  ::unsetenv("WS_PATH");
  ::unsetenv("WS_HOOK");
  ASSERT_TRUE(output.has_value()) << format_error(output.error());
  EXPECT_EQ(*output, "write|./notes//a.txt|2\n");
}

TEST_F(HookRunnerTest, InheritsTheEnvironmentAsItIsAtTheStart) {
  ASSERT_EQ(::setenv("VELMORA_HOOK_PROBE", "set just now", 1), 0);
  auto output = run_sh("printf %s \"$VELMORA_HOOK_PROBE\"", "");
  ::unsetenv("VELMORA_HOOK_PROBE");
  ASSERT_TRUE(output.has_value()) << format_error(output.error());
  EXPECT_EQ(*output, "set just now");
}

TEST_F(HookRunnerTest, RunsInTheWorkingDirectory) {
  write_file("hooks/decode.sh", "tr a-z A-Z\n");
  auto output = run({"sh", "hooks/decode.sh"}, "abc\n");
  ASSERT_TRUE(output.has_value()) << format_error(output.error());
  EXPECT_EQ(*output, "ABC\n");

  // A relative working directory is taken from the current directory at the start.
  const fs::path relative = fs::relative(dir_, fs::current_path());
  auto from_relative = run_now(HookCommand{{"sh", "hooks/decode.sh"}}, "x", "read", "p", relative);
  ASSERT_TRUE(from_relative.has_value()) << format_error(from_relative.error());
  EXPECT_EQ(*from_relative, "X");
}

TEST_F(HookRunnerTest, StartsWithDefaultSigpipeHandling) {
  // The test binary ignores SIGPIPE (as Python does); the hook must not inherit that.
  ASSERT_EQ(::signal(SIGPIPE, SIG_IGN), SIG_IGN);
  auto output = run_sh("grep '^SigIgn' /proc/$$/status | cut -f2", "");
  ASSERT_TRUE(output.has_value()) << format_error(output.error());
  const unsigned long ignored = std::stoul(*output, nullptr, 16);
  EXPECT_EQ(ignored & (1ul << (SIGPIPE - 1)), 0u);
}

TEST_F(HookRunnerTest, MegabytesInAndOutAtOnceDoNotStall) {
  std::string input;
  for (int i = 0; input.size() < 8 * 1024 * 1024; ++i) input += "line " + std::to_string(i) + "\n";
  auto copied = run({"cat"}, input);
  ASSERT_TRUE(copied.has_value()) << format_error(copied.error());
  EXPECT_EQ(*copied, input);

  // Floods both output pipes before it reads a byte of its input.
  write_file("flood.py",
             "import sys\n"
             "sys.stdout.write('o' * (6 << 20)); sys.stdout.flush()\n"
             "sys.stderr.write('e' * (6 << 20)); sys.stderr.flush()\n"
             "data = sys.stdin.buffer.read()\n"
             "sys.stdout.write('|%d' % len(data))\n");
  auto flooded = run({"python3", "flood.py"}, input);
  ASSERT_TRUE(flooded.has_value()) << format_error(flooded.error());
  EXPECT_EQ(*flooded, std::string(6 << 20, 'o') + "|" + std::to_string(input.size()));
}

struct FailureCase {
  const char* script;
  const char* expected;
};

TEST_F(HookRunnerTest, FailuresOfAFinishedProcess) {
  const FailureCase cases[] = {
      {"printf '  bad input\\n' >&2; exit 3", "hook command failed with status exit code: 3: bad input"},
      {"exit 1", "hook command failed with status exit code: 1: "},
      {"printf ok; exit 255", "hook command failed with status exit code: 255: "},
      // Unicode white space is trimmed; invalid bytes become U+FFFD.
      {"printf '\\342\\200\\203 oops \\377\\n\\342\\200\\250' >&2; exit 2",
       "hook command failed with status exit code: 2: oops \xEF\xBF\xBD"},
      {"kill -9 $$", "hook command failed with status signal: 9 (SIGKILL): "},
      {"echo dying >&2; kill -TERM $$", "hook command failed with status signal: 15 (SIGTERM): dying"},
      {"printf '\\377'", "hook command produced invalid UTF-8 output: invalid utf-8 sequence of 1 bytes from index 0"},
      {"printf 'ab\\355\\240\\200'",
       "hook command produced invalid UTF-8 output: invalid utf-8 sequence of 1 bytes from index 2"},
      {"printf 'ab\\342\\202'",
       "hook command produced invalid UTF-8 output: incomplete utf-8 byte sequence from index 2"},
      // The exit status is judged before the output.
      {"printf '\\377'; exit 4", "hook command failed with status exit code: 4: "},
  };
  // Each script reads its input first: one that exits before the input is written
  // fails with a broken pipe instead.
  for (const auto& c : cases) {
    EXPECT_EQ(error_text(run_sh(std::string("cat >/dev/null; ") + c.script, "input\n")), c.expected) << c.script;
  }
}

TEST_F(HookRunnerTest, FailuresToStart) {
  write_file("not-executable.sh", "echo hi\n");
  EXPECT_EQ(error_text(run({"velmora-no-such-program"}, "x")),
            "failed to spawn hook command: No such file or directory (os error 2)");
  EXPECT_EQ(error_text(run({"./not-executable.sh"}, "x")),
            "failed to spawn hook command: Permission denied (os error 13)");
  EXPECT_EQ(error_text(run_now(HookCommand{{"cat"}}, "x", "read", "p", dir_ / "missing")),
            "failed to spawn hook command: No such file or directory (os error 2)");
  EXPECT_EQ(error_text(run({"cat"}, "x", 30000, std::string_view("a\0b", 3))),
            "failed to spawn hook command: Invalid argument (os error 22)");
}

TEST_F(HookRunnerTest, HookThatExitsWithoutReadingItsInput) {
  // More than a pipe holds, so the write meets the closed pipe.
  const std::string input(4 * 1024 * 1024, 'x');
  EXPECT_EQ(error_text(run_sh("exit 0", input)), "failed to write hook stdin: Broken pipe (os error 32)");
}

// A /bin/sh snippet and the input it is given.
struct ScriptCase {
  const char* script;
  std::string input;
};

TEST_F(HookRunnerTest, TimeOutKillsAndReapsTheProcess) {
  const ScriptCase cases[] = {
      {"echo $$ > pid; exec sleep 60", ""},
      // Never reads its input: the feeding itself must give up at the limit.
      {"echo $$ > pid; exec sleep 60", std::string(4 * 1024 * 1024, 'x')},
      // Closes its output and keeps running.
      {"echo $$ > pid; exec sleep 60 >&- 2>&-", "x"},
  };
  for (const auto& c : cases) {
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(error_text(run_sh(c.script, c.input, 500)), "hook command timed out after 500 ms") << c.script;
    // A bound that only catches a hang: the limit is 500 ms.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
    const pid_t pid = std::stoi(read_file("pid"));
    EXPECT_EQ(::kill(pid, 0), -1) << "hook process still exists";
    EXPECT_EQ(errno, ESRCH);
  }
}

// True once `pid` has ended (gone, or a zombie that its new parent has not reaped yet).
// Waits a while: a killed process ends promptly, but not within the kill call itself.
bool ends_soon(pid_t pid) {
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  do {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return true;
    const auto after_name = line.rfind(')');
    if (after_name != std::string::npos && line.compare(after_name, 3, ") Z") == 0) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  } while (std::chrono::steady_clock::now() < give_up);
  return false;
}

TEST_F(HookRunnerTest, TimeOutWhileAGrandchildHoldsTheOutputOpen) {
  // The hook ends at once but leaves a process behind that keeps its stdout.
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(error_text(run_sh("sleep 60 & echo $! > grandchild; echo started", "", 300)),
            "hook command timed out after 300 ms");
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30));
  const pid_t grandchild = std::stoi(read_file("grandchild"));
  EXPECT_TRUE(ends_soon(grandchild)) << "the kill did not reach the hook's process group";
  ::kill(grandchild, SIGKILL);
}

TEST_F(HookRunnerTest, TimeOutKillsTheWholeProcessGroup) {
  // Each hook starts a background process, records the process groups, and never ends on
  // its own: by the time-out, or by a failed input when it never reads.
  const ScriptCase cases[] = {
      {"sleep 60 & echo $! > stray; cut -d' ' -f5 /proc/$$/stat > group; echo $$ > pid; exec sleep 60", ""},
      {"sleep 60 >/dev/null 2>&1 & echo $! > stray; cut -d' ' -f5 /proc/$$/stat > group; echo $$ > pid; "
       "exec 0<&-; exec sleep 60",
       std::string(4 * 1024 * 1024, 'x')},
  };
  for (const auto& c : cases) {
    const auto text = error_text(run_sh(c.script, c.input, 500));
    EXPECT_TRUE(text == "hook command timed out after 500 ms" ||
                text == "failed to write hook stdin: Broken pipe (os error 32)")
        << text;
    const pid_t hook = std::stoi(read_file("pid"));
    // The hook led a process group of its own, not ours.
    EXPECT_EQ(std::stoi(read_file("group")), hook);
    EXPECT_NE(hook, ::getpgrp());
    const pid_t stray = std::stoi(read_file("stray"));
    EXPECT_TRUE(ends_soon(stray)) << c.script;
    ::kill(stray, SIGKILL);
    fs::remove(dir_ / "pid");
  }
}

// Prints the descriptors that the process has open, in order.
constexpr const char* kListDescriptors =
    "import os\n"
    "fds = []\n"
    "for name in os.listdir('/proc/self/fd'):\n"
    "    try:\n"
    "        os.readlink('/proc/self/fd/' + name)\n"
    "    except FileNotFoundError:\n"
    "        continue  # the listing's own descriptor, closed by now\n"
    "    fds.append(int(name))\n"
    "print(' '.join(map(str, sorted(fds))))\n";

TEST_F(HookRunnerTest, GetsExactlyTheThreeStandardDescriptors) {
  // Descriptors that the host leaked to children: one without close-on-exec, as a client
  // library may open it, and one made inheritable on purpose.
  const int leaked = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(leaked, 0);
  int sockets[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sockets), 0);
  auto output = run({"python3", "-I", "-c", kListDescriptors}, "");
  ::close(leaked);
  ::close(sockets[0]);
  ::close(sockets[1]);
  ASSERT_TRUE(output.has_value()) << format_error(output.error());
  EXPECT_EQ(*output, "0 1 2\n");
}

TEST_F(HookRunnerTest, SigpipeNeverReachesTheHost) {
  // With the default disposition SIGPIPE would end this process; the write gets EPIPE.
  ASSERT_EQ(::signal(SIGPIPE, SIG_DFL), SIG_IGN);
  sigset_t before;
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, nullptr, &before), 0);
  const std::string input(4 * 1024 * 1024, 'x');
  const auto text = error_text(run_sh("exit 0", input));
  sigset_t after, pending;
  ::pthread_sigmask(SIG_BLOCK, nullptr, &after);
  ::sigpending(&pending);
  ::signal(SIGPIPE, SIG_IGN);
  EXPECT_EQ(text, "failed to write hook stdin: Broken pipe (os error 32)");
  EXPECT_EQ(sigismember(&after, SIGPIPE), sigismember(&before, SIGPIPE));
  EXPECT_EQ(sigismember(&pending, SIGPIPE), 0);
}

TEST_F(HookRunnerTest, UsesTheEnvironmentItIsGivenNotTheProcesses) {
  ASSERT_EQ(::setenv("VELMORA_HOOK_PROBE", "from the process", 1), 0);
  const std::vector<std::string> environment = {"VELMORA_HOOK_PROBE=captured", "PATH=/usr/bin:/bin"};
  const HookCommand command{{"sh", "-c", "printf %s \"$VELMORA_HOOK_PROBE\""}};
  const auto program = find_program("sh", environment, dir_);
  auto output = run_hook(command, "", HookContext{"read", "p", dir_, environment, program});
  ::unsetenv("VELMORA_HOOK_PROBE");
  ASSERT_TRUE(output.has_value()) << format_error(output.error());
  EXPECT_EQ(*output, "captured");

  // A program that could not be found is reported when the hook would start.
  const Result<std::string> missing = fail(CoreError::IoFromErrno(ENOENT));
  EXPECT_EQ(error_text(run_hook(command, "", HookContext{"read", "p", dir_, environment, missing})),
            "failed to spawn hook command: No such file or directory (os error 2)");
}

TEST_F(HookRunnerTest, HooksFromSeveralThreadsAtOnce) {
  constexpr int kThreads = 8;
  constexpr int kRunsPerThread = 10;
  std::vector<std::string> failures(kThreads);
  run_threads(kThreads, [&](int t) {
    for (int r = 0; r < kRunsPerThread; ++r) {
      const std::string input = "thread " + std::to_string(t) + " run " + std::to_string(r) + "\n";
      std::string expected = input;
      for (char& c : expected) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      auto output = run_now(HookCommand{{"tr", "a-z", "A-Z"}}, input, "read", "p", dir_);
      if (!output) {
        failures[t] += format_error(output.error()) + "\n";
      } else if (*output != expected) {
        failures[t] += "wrong output: " + *output;
      }
    }
  });
  for (const auto& failure : failures) EXPECT_EQ(failure, "");
}

TEST_F(HookRunnerTest, AHookNeverInheritsAnotherRunsPipes) {
  // Hook A records the pipes it is connected to and stays alive until hook B,
  // started meanwhile from this thread, has recorded every descriptor it got.
  std::thread first([&] {
    auto output = run_sh(
        "readlink /proc/$$/fd/0 /proc/$$/fd/1 /proc/$$/fd/2 > a.tmp; mv a.tmp a.fds; "
        "while [ ! -e b.fds ]; do sleep 0.01; done; cat",
        "done\n");
    EXPECT_TRUE(output.has_value()) << format_error(output.error());
  });
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!fs::exists(dir_ / "a.fds") && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  auto second = run_sh("for fd in /proc/$$/fd/*; do readlink $fd; done > b.tmp; mv b.tmp b.fds", "");
  first.join();
  ASSERT_TRUE(second.has_value()) << format_error(second.error());
  std::istringstream first_pipes(read_file("a.fds"));
  const std::string inherited = read_file("b.fds");
  std::string pipe;
  while (std::getline(first_pipes, pipe)) EXPECT_EQ(inherited.find(pipe), std::string::npos) << pipe;
}

TEST_F(HookRunnerTest, LeadsASessionOfItsOwnWithoutATerminal) {
  // Fields 1, 5, 6 and 7 of /proc/PID/stat: pid, process group, session, controlling terminal.
  auto output = run_sh("echo $$ $(cut -d' ' -f5-7 /proc/$$/stat)", "");
  ASSERT_TRUE(output.has_value()) << format_error(output.error());
  std::istringstream fields(*output);
  long pid = 0, group = 0, session = 0, terminal = -1;
  fields >> pid >> group >> session >> terminal;
  EXPECT_EQ(group, pid);
  EXPECT_EQ(session, pid);
  EXPECT_EQ(terminal, 0);
}

TEST_F(HookRunnerTest, ChildrenMadeByForkKeepNoPipeOfARun) {
  ForkingThread forking;
  // Each hook waits for the end of its input: a forked child that kept our end of its
  // standard input would hold every run up until the time-out, and one that kept the
  // cancel wake-up or an output pipe would hold the time-out up for the child's life.
  run_threads(4, [&](int index) {
    for (int round = 0; round < 3; ++round) {
      const auto started = std::chrono::steady_clock::now();
      if (round == 2) {
        EXPECT_EQ(error_text(run_sh("exec sleep 60", "", 400)), "hook command timed out after 400 ms");
      } else {
        const std::string input = "run " + std::to_string(index) + "\n";
        auto output = run_sh("sleep 0.1; cat", input, 4000);
        ASSERT_TRUE(output.has_value()) << format_error(output.error());
        EXPECT_EQ(*output, input);
      }
      // The forked children live 8 s; a run that waited for them would take that long.
      EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(6));
    }
  });
  EXPECT_GT(forking.forks(), 0u);
}

TEST(ForkPrivateFdTest, AForkedChildClosesEveryRegisteredDescriptor) {
  auto pipe = make_fork_private_pipe();
  ASSERT_TRUE(pipe.has_value());
  auto event = make_fork_private_event();
  ASSERT_TRUE(event.has_value());
  const int fds[] = {(*pipe)[0].get(), (*pipe)[1].get(), event->get()};
  const pid_t child = ::fork();
  if (child == 0) {
    bool all_closed = true;
    for (int fd : fds) all_closed = all_closed && ::fcntl(fd, F_GETFD) < 0 && errno == EBADF;
    ::_exit(all_closed ? 0 : 1);
  }
  ASSERT_GT(child, 0);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "a registered descriptor survived the fork";
  // The parent keeps them, and closing one unregisters it.
  for (int fd : fds) EXPECT_GE(::fcntl(fd, F_GETFD), 0);
  wait_for_deferred_closes();  // nothing else is closed meanwhile
  const std::size_t registered = fork_private_fd_count();
  (*pipe)[0].reset();
  EXPECT_EQ(fork_private_fd_count(), registered - 1);
  EXPECT_LT(::fcntl(fds[0], F_GETFD), 0);
}

TEST_F(HookRunnerTest, AnInterruptionKillsTheWholeGroupAndEndsTheRun) {
  // Waiting for the result, and waiting for room to write an input that is never read.
  const ScriptCase cases[] = {
      {"sleep 60 & echo $! > stray; echo $$ > pid; wait", ""},
      {"sleep 60 >/dev/null 2>&1 & echo $! > stray; echo $$ > pid; exec sleep 60", std::string(4 * 1024 * 1024, 'x')},
  };
  for (const auto& c : cases) {
    // Interrupts once the hook has told its pid, as a Ctrl-C during the call would. The shell
    // makes the file before it writes the pid: an empty one has not told it yet.
    TestInterruption interruption([&] {
      std::error_code missing;
      const auto size = fs::file_size(dir_ / "pid", missing);
      return !missing && size > 0;
    });
    const auto started = std::chrono::steady_clock::now();
    auto result =
        run_now(HookCommand{{"sh", "-c", c.script}, 30000}, c.input, "read", "notes.txt", dir_, &interruption);
    EXPECT_EQ(error_text(result), kHookInterruptedMessage) << c.script;
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
    EXPECT_GT(interruption.asked(), 0);
    const pid_t hook = std::stoi(read_file("pid"));
    EXPECT_EQ(::kill(hook, 0), -1) << "hook process still exists";
    const pid_t stray = std::stoi(read_file("stray"));
    EXPECT_TRUE(ends_soon(stray)) << c.script;
    ::kill(stray, SIGKILL);
    fs::remove(dir_ / "pid");
  }
}

TEST_F(HookRunnerTest, AnInterruptionThatNeverAnswersYesChangesNothing) {
  TestInterruption interruption([] { return false; });
  auto output =
      run_now(HookCommand{{"sh", "-c", "sleep 0.3; cat"}, 30000}, "kept\n", "read", "notes.txt", dir_, &interruption);
  ASSERT_TRUE(output.has_value()) << format_error(output.error());
  EXPECT_EQ(*output, "kept\n");
  // Asked while it waited (every 50 ms over 300 ms).
  EXPECT_GE(interruption.asked(), 2);
  EXPECT_EQ(error_text(
                run_now(HookCommand{{"sh", "-c", "exec sleep 60"}, 300}, "", "read", "notes.txt", dir_, &interruption)),
            "hook command timed out after 300 ms");
}

TEST_F(HookRunnerTest, LongestTimeOutStillRuns) {
  auto output = run({"cat"}, "x", UINT64_MAX);
  ASSERT_TRUE(output.has_value()) << format_error(output.error());
  EXPECT_EQ(*output, "x");
}

TEST(ExitStatusTest, DescribesCodesAndSignals) {
  EXPECT_EQ(describe_exit_code(0), "exit code: 0");
  EXPECT_EQ(describe_exit_code(3), "exit code: 3");
  EXPECT_EQ(describe_exit_code(2147483647u), "exit code: 2147483647");
  EXPECT_EQ(describe_exit_code(2147483648u), "exit code: 0x80000000");
  EXPECT_EQ(describe_exit_code(0xC0000005u), "exit code: 0xc0000005");
  EXPECT_EQ(describe_wait_status(3 << 8), "exit code: 3");
  EXPECT_EQ(describe_wait_status(SIGKILL), "signal: 9 (SIGKILL)");
  EXPECT_EQ(describe_wait_status(SIGSEGV | 0x80), "signal: 11 (SIGSEGV) (core dumped)");
  EXPECT_EQ(describe_wait_status(SIGRTMIN + 1), "signal: " + std::to_string(SIGRTMIN + 1));
  EXPECT_TRUE(is_success(0));
  EXPECT_FALSE(is_success(1 << 8));
  EXPECT_FALSE(is_success(SIGKILL));
}

class ProgramSearchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* sub : {"a", "b", "c", "run/local", "run/dir/tool"}) fs::create_directories(dir_ / sub);
    make_file("a/plain", 0644);  // not executable
    make_file("b/plain", 0755);
    make_file("b/tool", 0755);
    make_file("c/tool", 0755);       // shadowed by b/tool
    make_file("c/only-here", 0644);  // nothing executable of that name anywhere
    make_file("run/local/rel", 0755);
    make_file("run/here", 0755);
    fs::create_symlink("loop", dir_ / "a/loop");  // a link to itself: no search gets past it
  }
  void make_file(const char* relative, mode_t mode) {
    std::ofstream(dir_ / relative) << "#!/bin/sh\n";
    fs::permissions(dir_ / relative, static_cast<fs::perms>(mode));
  }

  std::string in(const char* relative) const { return (dir_ / relative).string(); }

  ScratchDir scratch_{"velmora-search"};
  const fs::path dir_ = scratch_.path();
};

TEST_F(ProgramSearchTest, SearchesPathAsExecvpWould) {
  const std::string path = "PATH=" + in("a") + ":" + in("b") + ":" + in("c");
  const fs::path run = dir_ / "run";
  struct Case {
    std::string name;
    std::vector<std::string> environment;
    std::string found;  // empty: fails with `error`
    int error = 0;
  };
  const Case cases[] = {
      {"tool", {path}, in("b") + "/tool"},
      {"plain", {path}, in("b") + "/plain"},  // a/plain may not be executed: go on
      {"only-here", {path}, "", EACCES},
      {"nothing", {path}, "", ENOENT},
      {"", {path}, "", ENOENT},
      {"dir", {"PATH=" + in("run")}, "", EACCES},                       // a directory of that name, as execve says
      {"tool", {"HOME=/h", path, "PATH=/nowhere"}, in("b") + "/tool"},  // the first PATH counts
      // Empty and relative entries are taken from the working directory, and stay relative.
      {"here", {"PATH=/nowhere::/elsewhere"}, "here"},
      {"rel", {"PATH=local"}, "local/rel"},
      // A name with a slash is not searched.
      {"./here", {path}, "./here"},
      {"b/tool", {path}, "b/tool"},
      {std::string(300, 'n'), {path}, "", ENAMETOOLONG},
      {"loop", {path}, "", ELOOP},  // ends the search, as execvp's
      {std::string("to\0ol", 5), {path}, "", EINVAL},
      // Without PATH, the C library's default.
      {"sh", {}, "/bin/sh"},
  };
  for (const auto& c : cases) {
    const auto found = find_program(c.name, c.environment, run);
    if (c.found.empty()) {
      ASSERT_FALSE(found.has_value()) << c.name << " found as " << *found;
      EXPECT_EQ(found.error().io().code(), c.error) << c.name;
    } else {
      ASSERT_TRUE(found.has_value()) << c.name << ": " << format_error(found.error());
      EXPECT_EQ(*found, c.found);
    }
  }
}

TEST(HookEnvironmentTest, ReplacesOnlyTheTwoHookVariables) {
  const auto entries = hook_environment({"WS_PATH=old", "WS_PATHS=kept", "HOME=/h"}, "read", "a=b");
  int ws_path = 0, ws_hook = 0, ws_paths = 0;
  for (const auto& entry : entries) {
    if (entry.starts_with("WS_PATH=")) {
      ++ws_path;
      EXPECT_EQ(entry, "WS_PATH=a=b");
    }
    if (entry.starts_with("WS_HOOK=")) {
      ++ws_hook;
      EXPECT_EQ(entry, "WS_HOOK=read");
    }
    if (entry.starts_with("WS_PATHS=")) ++ws_paths;
  }
  EXPECT_EQ(ws_path, 1);
  EXPECT_EQ(ws_hook, 1);
  EXPECT_EQ(ws_paths, 1);
}

}  // namespace
}  // namespace velmora
