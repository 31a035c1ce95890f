/*
 * Exercises HookedBackend, which passes text through an optional read hook on its way out of a
 * file store and through an optional write hook on its way in, with a flag that bypasses both.
 * Each backend works over a scratch directory whose "data" subdirectory is the store and whose
 * root is the hooks' working directory, so runs.log there records every hook run. A range write
 * first reads the stored text back through the read hook, splices the new lines into that logical
 * text, then stores the whole result through the write hook. A failing hook or read-back stores
 * nothing.
 */
#include "storage/hooked_backend.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "storage/backend.h"
#include "storage/file_store.h"
#include "storage/mysql/mysql_store.h"
#include "stress_support.h"

namespace velmora {
namespace {

namespace fs = std::filesystem;
using testing_support::ScratchDir;
using testing_support::slurp;

// A /bin/sh -c snippet with the 30000 limit used throughout.
HookCommand sh(std::string script) { return HookCommand{{"sh", "-c", std::move(script)}, 30000}; }

// Each hook run appends "<hook> <input bytes>" to runs.log in the working directory.
HookCommand logged(const char* name, const char* transform) {
  // The input is captured with a "." appended and then stripped, because command substitution
  // drops trailing line feeds; without it "Hello\n" would reach the transform as "Hello" and be
  // logged as 5.
  return sh(std::string("input=$(cat; echo .); input=${input%.}; printf '%s' \"$input\" | ") + transform + "; echo \"" +
            name + " ${#input}\" >> runs.log");
}
// The read hook upper-cases and the write hook lower-cases, so the case of the text shows which
// hooks it crossed.
const HookCommand kUpper = logged("read", "tr a-z A-Z");
const HookCommand kLower = logged("write", "tr A-Z a-z");

class HookedBackendTest : public ::testing::Test {
 protected:
  void SetUp() override { fs::create_directory(dir_ / "data"); }

  HookedBackend hooked(std::optional<HookCommand> read, std::optional<HookCommand> write) {
    return HookedBackend(dir_, std::move(read), std::move(write),
                         Backend(Backend::File{FileStore(dir_ / "data", ".meta.yaml")}));
  }

  std::string stored(const std::string& name) { return slurp(dir_ / "data" / name); }
  std::string runs() { return slurp(dir_ / "runs.log"); }

  ScratchDir scratch_{"velmora-hooked"};
  const fs::path dir_ = scratch_.path();
};

TEST_F(HookedBackendTest, HooksTransformBothWaysAndSkipHooksBypassesThem) {
  auto backend = hooked(kUpper, kLower);
  ASSERT_TRUE(backend.write("a.txt", std::nullopt, "Hello\n", "me", "d", false).has_value());
  EXPECT_EQ(stored("a.txt"), "hello\n");
  EXPECT_EQ(backend.read("a.txt", std::nullopt, false).value(), "HELLO\n");
  EXPECT_EQ(backend.read("a.txt", std::nullopt, true).value(), "hello\n");
  // A skipped write runs no hook, for the read-back or the store, so runs.log keeps only write 6
  // for "Hello\n" and read 6 for the first read.
  ASSERT_TRUE(backend.write("a.txt", LineRange{1, 1}, "Raw\n", "me", "d", true).has_value());
  EXPECT_EQ(stored("a.txt"), "Raw\n");
  EXPECT_EQ(runs(), "write 6\nread 6\n");
}

TEST_F(HookedBackendTest, AMissingHookLeavesTheTextAsItIs) {
  auto only_write = hooked(std::nullopt, kLower);
  ASSERT_TRUE(only_write.write("a.txt", std::nullopt, "ABC", "me", "d", false).has_value());
  EXPECT_EQ(only_write.read("a.txt", std::nullopt, false).value(), "abc");

  auto only_read = hooked(kUpper, std::nullopt);
  ASSERT_TRUE(only_read.write("b.txt", std::nullopt, "abc", "me", "d", false).has_value());
  EXPECT_EQ(stored("b.txt"), "abc");
  EXPECT_EQ(only_read.read("b.txt", std::nullopt, false).value(), "ABC");
}

TEST_F(HookedBackendTest, ReadRangesSelectLinesOfTheLogicalText) {
  // The read hook prepends a line, so the logical text "header\na\nb\nc\n" is one line longer than
  // the stored text.
  auto backend = hooked(sh("echo header; cat"), std::nullopt);
  ASSERT_TRUE(backend.write("f.txt", std::nullopt, "a\nb\nc\n", "me", "d", false).has_value());
  EXPECT_EQ(backend.read("f.txt", std::vector<LineRange>{{2, 3}}, false).value(), "a\nb\n");
  EXPECT_EQ(backend.read("f.txt", std::vector<LineRange>{{2, 3}}, true).value(), "b\nc\n");
}

TEST_F(HookedBackendTest, RangeWriteSplicesTheLogicalTextAndStoresItWhole) {
  auto backend = hooked(kUpper, kLower);
  ASSERT_TRUE(backend.write("f.txt", std::nullopt, "a\nb\nc\n", "me", "d", true).has_value());
  ASSERT_TRUE(backend.write("f.txt", LineRange{2, 2}, "X\n", "me", "d", false).has_value());
  // Read back "a\nb\nc\n", upper-cased, spliced into "A\nX\nC\n", lower-cased.
  EXPECT_EQ(stored("f.txt"), "a\nx\nc\n");
  EXPECT_EQ(runs(), "read 6\nwrite 6\n");
}

TEST_F(HookedBackendTest, RangeWriteToAMissingFileStartsFromTheEmptyText) {
  auto backend = hooked(kUpper, kLower);
  // A missing file reads back as the empty text (read 0); a range past its end just yields the new
  // lines, "Only\n", stored as "only\n" (write 5).
  ASSERT_TRUE(backend.write("new.txt", LineRange{3, 4}, "Only\n", "me", "d", false).has_value());
  EXPECT_EQ(stored("new.txt"), "only\n");
  EXPECT_EQ(runs(), "read 0\nwrite 5\n");
}

TEST_F(HookedBackendTest, AFailingHookStoresNothing) {
  // The hook drains its input so that it fails by its exit status, not by a broken pipe; the error
  // carries its stderr trimmed of surrounding white space.
  const HookCommand refuse = sh("cat >/dev/null; echo '  no thanks ' >&2; exit 1");
  const char* expected = "hook command failed with status exit code: 1: no thanks";
  struct Case {
    std::optional<HookCommand> read;
    std::optional<HookCommand> write;
    std::optional<LineRange> range;
  };
  // The write hook fails on a whole write, the write hook fails after a working read-back, and the
  // read hook fails during a range write's read-back.
  const Case cases[] = {
      {std::nullopt, refuse, std::nullopt},
      {kUpper, refuse, LineRange{1, 1}},
      {refuse, kLower, LineRange{1, 1}},
  };
  for (const auto& c : cases) {
    auto backend = hooked(c.read, c.write);
    ASSERT_TRUE(backend.write("f.txt", std::nullopt, "kept\n", "me", "d", true).has_value());
    // Taken after the setup write, to show that the failed writes with other metadata arguments
    // leave the sidecar as it was.
    const std::string sidecar = stored("f.txt.meta.yaml");
    for (const char* path : {"f.txt", "missing.txt"}) {
      auto written = backend.write(path, c.range, "New\n", "other", "other", false);
      ASSERT_FALSE(written.has_value());
      EXPECT_EQ(format_error(written.error()), expected);
    }
    EXPECT_EQ(stored("f.txt"), "kept\n");
    EXPECT_EQ(stored("f.txt.meta.yaml"), sidecar);
    EXPECT_FALSE(fs::exists(dir_ / "data" / "missing.txt"));
  }
}

TEST_F(HookedBackendTest, ReadBackErrorsOtherThanNotFoundRunNoHook) {
  // A link inside the store that leads out of it.
  fs::create_directory(dir_ / "outside");
  std::ofstream(dir_ / "outside" / "x.txt") << "secret\n";
  fs::create_directory_symlink(dir_ / "outside", dir_ / "data" / "out");
  auto backend = hooked(kUpper, kLower);
  // The range write's read-back meets the link and fails with PathEscape before any hook runs, so
  // runs.log is never created.
  auto escaped = backend.write("out/x.txt", LineRange{1, 1}, "x", "me", "d", false);
  const std::string escape = "path escapes workspace: " + (dir_ / "data" / "out" / "x.txt").string();
  ASSERT_FALSE(escaped.has_value());
  EXPECT_EQ(escaped.error().kind(), ErrorKind::PathEscape);
  EXPECT_EQ(format_error(escaped.error()), escape);
  auto read = backend.read("out/x.txt", std::nullopt, false);
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(read.error().kind(), ErrorKind::PathEscape);
  EXPECT_EQ(format_error(read.error()), escape);
  EXPECT_FALSE(fs::exists(dir_ / "runs.log"));
  EXPECT_EQ(slurp(dir_ / "outside" / "x.txt"), "secret\n");
}

TEST_F(HookedBackendTest, SidecarNameRunsTheHooksThenFailsInTheStore) {
  auto backend = hooked(kUpper, kLower);
  // The read-back finds nothing and passes the empty text (read 0), the write hook runs on "x"
  // (write 1), and only then does the store refuse the sidecar name as not found.
  auto written = backend.write("f.txt.meta.yaml", LineRange{1, 1}, "x", "me", "d", false);
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(format_error(written.error()), "not found: f.txt.meta.yaml");
  EXPECT_EQ(runs(), "read 0\nwrite 1\n");
}

TEST_F(HookedBackendTest, HooksSeeTheCallersPathAndRunInTheWorkingDirectory) {
  auto backend = hooked(sh("cat >/dev/null; printf '%s %s %s' \"$WS_HOOK\" \"$WS_PATH\" \"$(pwd -P)\""),
                        sh("cat; printf '|%s %s' \"$WS_HOOK\" \"$WS_PATH\""));
  // The store resolves "./notes//a.txt" to notes/a.txt, but WS_PATH gives the hook the path
  // exactly as the caller wrote it.
  ASSERT_TRUE(backend.write("./notes//a.txt", std::nullopt, "x", "me", "d", false).has_value());
  EXPECT_EQ(stored("notes/a.txt"), "x|write ./notes//a.txt");
  // pwd -P prints the physical directory, hence the comparison with the canonical dir_.
  EXPECT_EQ(backend.read("notes/./a.txt", std::nullopt, false).value(),
            "read notes/./a.txt " + fs::canonical(dir_).string());
}

TEST_F(HookedBackendTest, HooksRunWithTheLaunchPreparedBeforeTheCall) {
  auto backend = hooked(sh("cat >/dev/null; printf %s \"$VELMORA_PROBE\""), sh("cat; printf %s \"$VELMORA_PROBE\""));
  ASSERT_EQ(::setenv("VELMORA_PROBE", "at prepare", 1), 0);
  // The launch fixes the environment at this call; the later setenv reaches only calls made
  // without it.
  const HookLaunch launch = backend.prepare_launch();
  ASSERT_EQ(::setenv("VELMORA_PROBE", "at run", 1), 0);
  auto written = backend.write("a.txt", std::nullopt, "x:", "me", "d", false, &launch);
  auto read = backend.read("a.txt", std::nullopt, false, &launch);
  // Without a launch the call prepares its own, at that moment.
  auto read_now = backend.read("a.txt", std::nullopt, false);
  ::unsetenv("VELMORA_PROBE");
  // Results are checked only after unsetenv, so a failing assertion cannot leave VELMORA_PROBE
  // set.
  ASSERT_TRUE(written.has_value()) << format_error(written.error());
  EXPECT_EQ(stored("a.txt"), "x:at prepare");
  EXPECT_EQ(read.value(), "at prepare");
  EXPECT_EQ(read_now.value(), "at run");
}

TEST(HookWorkingDirTest, ParentOfTheConfigPathOrTheCurrentDirectory) {
  // A bare file name has an empty parent and falls back to "."; every other path keeps its parent
  // as written, relative or absolute.
  const std::pair<const char*, const char*> cases[] = {
      {"config.yaml", "."},
      {"./config.yaml", "."},
      {"conf/config.yaml", "conf"},
      {"../up/config.yaml", "../up"},
      {"/srv/ws/config.yaml", "/srv/ws"},
  };
  for (const auto& [config_path, expected] : cases) {
    EXPECT_EQ(hook_working_dir(config_path), fs::path(expected)) << config_path;
  }
}

}  // namespace
}  // namespace velmora
