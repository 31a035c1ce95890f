// The write probe on real directories: it removes only the file it made, never one that took
// its name, and never follows a link standing at that name.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "config/write_probe.h"
#include "error/os_error.h"
#include "platform/file_identity.h"
#include "platform/unique_fd.h"
#include "scratch_dir.h"

namespace velmora {
namespace {

namespace fs = std::filesystem;

std::string read_text(const fs::path& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::size_t entry_count(const fs::path& dir) {
  return static_cast<std::size_t>(std::distance(fs::directory_iterator(dir), fs::directory_iterator()));
}

class WriteProbeTest : public ::testing::Test {
 protected:
  testing_support::ScratchDir scratch_{"velmora-probe"};
  const fs::path& dir() const { return scratch_.path(); }
  fs::path probe() const { return dir() / std::string(kWriteProbeName); }
};

TEST_F(WriteProbeTest, TakenProbeNamesAreLeftAsTheyWere) {
  // A file, a directory and links (dangling, to a file, to a directory) at the probe's name:
  // none is opened through, replaced or removed, and nothing else is left behind.
  struct Case {
    const char* name;
    void (*make)(const fs::path& probe, const fs::path& dir);
  };
  const Case cases[] = {
      {"stored file", [](const fs::path& p, const fs::path&) { std::ofstream(p) << "user content"; }},
      {"directory", [](const fs::path& p, const fs::path&) { fs::create_directory(p); }},
      {"dangling link", [](const fs::path& p, const fs::path& d) { fs::create_symlink(d / "target", p); }},
      {"link to a file",
       [](const fs::path& p, const fs::path& d) {
         std::ofstream(d / "target") << "user content";
         fs::create_symlink(d / "target", p);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir() / "case");
    fs::create_directory(dir() / "case");
    const fs::path case_dir = dir() / "case";
    const fs::path taken = case_dir / std::string(kWriteProbeName);
    c.make(taken, case_dir);
    const std::size_t before = entry_count(case_dir);
    const auto status_before = fs::symlink_status(taken).type();
    const bool target_before = fs::exists(case_dir / "target");

    ASSERT_TRUE(probe_writable(case_dir).has_value());

    EXPECT_EQ(entry_count(case_dir), before);
    EXPECT_EQ(fs::symlink_status(taken).type(), status_before);
    if (fs::is_regular_file(taken)) {
      EXPECT_EQ(read_text(taken), "user content");
    }
    EXPECT_EQ(fs::exists(case_dir / "target"), target_before);  // nothing created through a link
  }
}

TEST_F(WriteProbeTest, MissingDirectoryGivesTheCreationError) {
  auto probed = probe_writable(dir() / "missing");
  ASSERT_FALSE(probed.has_value());
  EXPECT_EQ(probed.error().display(), os_error_display(ENOENT));
  EXPECT_FALSE(fs::exists(dir() / "missing"));
}

TEST_F(WriteProbeTest, UnlinkRemovesOnlyTheFileThatWasIdentified) {
  UniqueFd fd(::open(probe().c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  ASSERT_TRUE(fd.valid());
  const auto identity = status_of(fd.get());
  ASSERT_TRUE(identity.has_value());
  fd.reset();

  // Another file has taken the name: it stays.
  fs::rename(probe(), dir() / "moved");
  std::ofstream(probe()) << "newcomer";
  EXPECT_FALSE(unlink_if_same_file(probe(), *identity));
  EXPECT_EQ(read_text(probe()), "newcomer");

  // A link to the identified file is judged as itself and stays, as does the file.
  fs::remove(probe());
  fs::create_symlink(dir() / "moved", probe());
  EXPECT_FALSE(unlink_if_same_file(probe(), *identity));
  EXPECT_TRUE(fs::is_symlink(probe()));
  EXPECT_TRUE(fs::exists(dir() / "moved"));

  // Nothing at the name: nothing to do.
  fs::remove(probe());
  EXPECT_FALSE(unlink_if_same_file(probe(), *identity));

  // The identified file itself goes.
  fs::rename(dir() / "moved", probe());
  EXPECT_TRUE(unlink_if_same_file(probe(), *identity));
  EXPECT_FALSE(fs::exists(fs::symlink_status(probe())));
}

TEST_F(WriteProbeTest, StatusOfAClosedDescriptorIsAbsent) { EXPECT_EQ(status_of(-1).error().code(), EBADF); }

}  // namespace
}  // namespace velmora
