/*
 * Tests init_workspace. On success it creates a workspace directory holding a config.yaml taken
 * from the chosen backend's template and a data directory, then prints where both went; otherwise
 * it refuses with a Message-kind error. The first test runs the success path on a target whose
 * parents do not exist yet and captures stdout to check the printed summary. The second runs a
 * table of refusals in one scratch directory and then checks that nothing there was written or
 * replaced.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "init/init_workspace.h"
#include "init/templates.h"
#include "scratch_dir.h"

namespace velmora {
namespace {

using testing_support::ScratchDir;

std::string file_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(InitWorkspaceTest, TheFileBackendWritesItsTemplateAndTheDataDirectory) {
  ScratchDir scratch;
  // Neither "new" nor "ws" exists beforehand, so a success here means init_workspace also creates
  // the missing parent directories.
  const std::filesystem::path target = scratch.path() / "new" / "ws";
  // Capture starts before the call so that the summary printed by init_workspace lands in
  // `printed` and not on the test's own output.
  testing::internal::CaptureStdout();
  // The backend name has spaces around it and is in capitals, yet the test expects the file
  // template, so the name is trimmed and matched without regard to case.
  auto result = init_workspace(target.string(), " FILE ");
  const std::string printed = testing::internal::GetCapturedStdout();
  ASSERT_TRUE(result.has_value()) << format_error(result.error());
  EXPECT_EQ(file_text(target / "config.yaml"), kFileConfigTemplate);
  EXPECT_TRUE(std::filesystem::is_directory(target / "data"));
  // Three lines; "data:" is padded so that its path lines up under the path after "config:".
  EXPECT_EQ(printed, "Initialized workspace at " + target.string() + "\n  config: " +
                         (target / "config.yaml").string() + "\n  data:   " + (target / "data").string() + "\n");
}

// Each refusal leaves what was there as it was: no config.yaml is written or replaced.
TEST(InitWorkspaceTest, RefusalsNameTheirReasonAndWriteNothing) {
  ScratchDir scratch;
  const std::filesystem::path initialized = scratch.path() / "initialized";
  std::filesystem::create_directory(initialized);
  std::ofstream(initialized / "config.yaml") << "kept";
  std::ofstream(scratch.path() / "notes.txt") << "kept";

  struct Case {
    std::filesystem::path target;
    std::string backend;
    std::string message;
  };
  // An existing config.yaml refuses both backends alike, and a regular file is refused as a
  // target. The sqlite case points at the scratch root, which has no config.yaml, so only the
  // backend name can cause that refusal.
  const Case cases[] = {
      {initialized, "file", "already initialized: " + (initialized / "config.yaml").string() + " exists"},
      {initialized, "mysql", "already initialized: " + (initialized / "config.yaml").string() + " exists"},
      {scratch.path() / "notes.txt", "file",
       (scratch.path() / "notes.txt").string() + " is a file, expected a directory"},
      {scratch.path(), "sqlite", "invalid backend 'sqlite', expected 'file' or 'mysql'"},
  };
  for (const Case& c : cases) {
    auto result = init_workspace(c.target.string(), c.backend);
    ASSERT_FALSE(result.has_value()) << c.message;
    EXPECT_EQ(result.error().kind(), ErrorKind::Message);
    EXPECT_EQ(format_error(result.error()), c.message);
  }
  // Both "kept" files are checked only after every case has run, so none of the four refusals
  // touched them.
  EXPECT_EQ(file_text(initialized / "config.yaml"), "kept");
  EXPECT_EQ(file_text(scratch.path() / "notes.txt"), "kept");
  EXPECT_FALSE(std::filesystem::exists(scratch.path() / "config.yaml"));
}

}  // namespace
}  // namespace velmora
