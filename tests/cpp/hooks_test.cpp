#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "hooks/exit_status.h"
#include "hooks/hook_environment.h"
#include "hooks/hook_runner.h"

namespace velmora {
namespace {

namespace fs = std::filesystem;

std::size_t open_descriptor_count() {
  std::size_t count = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/self/fd")) ++count;
  return count;
}

// True when this process has no child left, running or zombie.
bool no_children_left() {
  int status = 0;
  return ::waitpid(-1, &status, WNOHANG) < 0 && errno == ECHILD;
}

class HookRunnerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "velmora-hooks-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    descriptors_before_ = open_descriptor_count();
  }

  void TearDown() override {
    // Every run, whatever its end, leaves no descriptor and no child behind.
    EXPECT_EQ(open_descriptor_count(), descriptors_before_);
    EXPECT_TRUE(no_children_left());
    fs::remove_all(dir_);
  }

  fs::path write_file(const fs::path& relative, const std::string& content) {
    const fs::path path = dir_ / relative;
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }

  std::string read_file(const fs::path& relative) {
    std::ifstream in(dir_ / relative, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  Result<std::string> run(std::vector<std::string> argv, std::string_view input, std::uint64_t timeout_ms = 30000,
                          std::string_view path = "notes.txt") {
    return run_hook(HookCommand{std::move(argv), timeout_ms}, input, HookContext{"read", path, dir_});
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

  fs::path dir_;
  std::size_t descriptors_before_ = 0;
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
  auto output = run_hook(HookCommand{{"sh", "-c", "printf '%s|%s|' \"$WS_HOOK\" \"$WS_PATH\"; env | grep -c '^WS_'"}},
                         "", HookContext{"write", "./notes//a.txt", dir_});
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
  auto from_relative = run_hook(HookCommand{{"sh", "hooks/decode.sh"}}, "x", HookContext{"read", "p", relative});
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
  EXPECT_EQ(error_text(run_hook(HookCommand{{"cat"}}, "x", HookContext{"read", "p", dir_ / "missing"})),
            "failed to spawn hook command: No such file or directory (os error 2)");
  EXPECT_EQ(error_text(run({"cat"}, "x", 30000, std::string_view("a\0b", 3))),
            "failed to spawn hook command: Invalid argument (os error 22)");
}

TEST_F(HookRunnerTest, HookThatExitsWithoutReadingItsInput) {
  // More than a pipe holds, so the write meets the closed pipe.
  const std::string input(4 * 1024 * 1024, 'x');
  EXPECT_EQ(error_text(run_sh("exit 0", input)), "failed to write hook stdin: Broken pipe (os error 32)");
}

TEST_F(HookRunnerTest, TimeOutKillsAndReapsTheProcess) {
  struct TimeoutCase {
    const char* script;
    std::string input;
  };
  const TimeoutCase cases[] = {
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

TEST_F(HookRunnerTest, TimeOutWhileAGrandchildHoldsTheOutputOpen) {
  // The hook ends at once but leaves a process behind that keeps its stdout.
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(error_text(run_sh("sleep 60 & echo $! > grandchild; echo started", "", 300)),
            "hook command timed out after 300 ms");
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30));
  ::kill(std::stoi(read_file("grandchild")), SIGKILL);
}

TEST_F(HookRunnerTest, HooksFromSeveralThreadsAtOnce) {
  constexpr int kThreads = 8;
  constexpr int kRunsPerThread = 10;
  std::vector<std::string> failures(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int r = 0; r < kRunsPerThread; ++r) {
        const std::string input = "thread " + std::to_string(t) + " run " + std::to_string(r) + "\n";
        std::string expected = input;
        for (char& c : expected) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        auto output = run_hook(HookCommand{{"tr", "a-z", "A-Z"}}, input, HookContext{"read", "p", dir_});
        if (!output) {
          failures[t] += format_error(output.error()) + "\n";
        } else if (*output != expected) {
          failures[t] += "wrong output: " + *output;
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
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

TEST(HookEnvironmentTest, ReplacesOnlyTheTwoHookVariables) {
  ASSERT_EQ(::setenv("WS_PATH", "old", 1), 0);
  ASSERT_EQ(::setenv("WS_PATHS", "kept", 1), 0);
  const auto entries = hook_environment("read", "a=b");
  ::unsetenv("WS_PATH");
  ::unsetenv("WS_PATHS");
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
