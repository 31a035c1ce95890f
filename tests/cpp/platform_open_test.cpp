// What the file store asks of platform in platform's words: a file's status, an open of a name
// as it stands, and the OS errors by meaning.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <vector>

#include "error/os_error.h"
#include "platform/file_status.h"
#include "platform/os_errors.h"
#include "platform/regular_file.h"
#include "platform/unique_fd.h"
#include "scratch_dir.h"

namespace velmora {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing_support::ScratchDir;

class PlatformOpenTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // file holds five bytes, link is a relative link to it, and fifo has no writer; dir_ is the
    // descriptor the tests open names against.
    std::ofstream(scratch_.path() / "file") << "12345";
    fs::create_directory(scratch_.path() / "dir");
    fs::create_symlink("file", scratch_.path() / "link");
    ASSERT_EQ(::mkfifo((scratch_.path() / "fifo").c_str(), 0600), 0);
    dir_ = UniqueFd(::open(scratch_.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(dir_.valid());
  }

  ScratchDir scratch_;
  UniqueFd dir_;
};

TEST_F(PlatformOpenTest, FileStatusAnswersTheQuestionsOfItsFile) {
  // A second hard link raises the link count to 2, and mode 04751 shows that mode() keeps the
  // set-user-ID bit, not only the permission bits.
  ASSERT_EQ(::link((scratch_.path() / "file").c_str(), (scratch_.path() / "second").c_str()), 0);
  ASSERT_EQ(::chmod((scratch_.path() / "file").c_str(), 04751), 0);
  struct Case {
    const char* name;
    bool regular, directory, symlink;
  };
  for (const Case& c : {Case{"file", true, false, false}, Case{"dir", false, true, false},
                        Case{"link", false, false, true}, Case{"fifo", false, false, false}}) {
    SCOPED_TRACE(c.name);
    const auto status = status_at(dir_.get(), c.name);
    ASSERT_TRUE(status.has_value()) << status.error().display();
    EXPECT_EQ(status->is_regular(), c.regular);
    EXPECT_EQ(status->is_directory(), c.directory);
    EXPECT_EQ(status->is_symlink(), c.symlink);
  }
  const auto file = status_at(dir_.get(), "file");
  ASSERT_TRUE(file.has_value());
  EXPECT_EQ(file->size(), 5u);
  EXPECT_EQ(file->link_count(), 2u);
  EXPECT_EQ(file->mode(), static_cast<mode_t>(04751));
  EXPECT_EQ(file->owner(), ::geteuid());
  EXPECT_EQ(file->group(), ::getegid());
  // One file under two names and through a link followed; the link itself is another file.
  EXPECT_TRUE(file->same_file(*status_at(dir_.get(), "second")));
  EXPECT_TRUE(file->same_file(*status_at_following(dir_.get(), "link")));
  EXPECT_FALSE(file->same_file(*status_at(dir_.get(), "link")));
  // A missing name's error reads as ENOENT and is classed as not found.
  EXPECT_EQ(status_at(dir_.get(), "absent").error().display(), os_error_display(ENOENT));
  EXPECT_TRUE(status_at(dir_.get(), "absent").error().is_not_found());
}

TEST_F(PlatformOpenTest, OpenExistingTakesTheNameAsItStands) {
  // The mode asked for is the mode given.
  auto read_only = open_existing_at(dir_.get(), "file", OpenMode::ReadOnly);
  ASSERT_TRUE(read_only.has_value()) << read_only.error().display();
  // The access mode is read back with F_GETFL masked by O_ACCMODE, and a write through the
  // read-only descriptor fails.
  EXPECT_EQ(::fcntl(read_only->get(), F_GETFL) & O_ACCMODE, O_RDONLY);
  EXPECT_EQ(::write(read_only->get(), "x", 1), -1);
  auto write_only = open_existing_at(dir_.get(), "file", OpenMode::WriteOnly);
  ASSERT_TRUE(write_only.has_value());
  EXPECT_EQ(::fcntl(write_only->get(), F_GETFL) & O_ACCMODE, O_WRONLY);
  auto both = open_existing_at(dir_.get(), "file", OpenMode::ReadWrite);
  ASSERT_TRUE(both.has_value());
  EXPECT_EQ(::fcntl(both->get(), F_GETFL) & O_ACCMODE, O_RDWR);
  // The read-write descriptor has close-on-exec set.
  EXPECT_NE(::fcntl(both->get(), F_GETFD) & FD_CLOEXEC, 0);

  // A link is refused, never followed; a missing name is not found.
  auto link = open_existing_at(dir_.get(), "link", OpenMode::ReadWrite);
  ASSERT_FALSE(link.has_value());
  EXPECT_TRUE(is_link_refused(link.error()));
  // The refused link answers ELOOP, which is_link_refused recognises.
  EXPECT_EQ(link.error().display(), os_error_display(ELOOP));
  auto absent = open_existing_at(dir_.get(), "absent", OpenMode::ReadOnly);
  ASSERT_FALSE(absent.has_value());
  EXPECT_TRUE(absent.error().is_not_found());

  // A FIFO without a writer does not hold up the open (bounded: a blocking open would hang).
  auto fifo = std::async(std::launch::async, [&] { return open_existing_at(dir_.get(), "fifo", OpenMode::ReadOnly); });
  // The open runs on its own thread, so an open that blocked would fail this wait after 30 seconds
  // instead of hanging the test.
  ASSERT_EQ(fifo.wait_for(30s), std::future_status::ready) << "the open of a FIFO waited for a writer";
  auto opened_fifo = fifo.get();
  ASSERT_TRUE(opened_fifo.has_value());
  // The returned descriptor is not a regular file, which a caller can check after the open.
  EXPECT_FALSE(status_of(opened_fifo->get())->is_regular());
}

TEST_F(PlatformOpenTest, OpenExistingBeneathStaysBelowTheDirectory) {
  std::ofstream(scratch_.path() / "dir/inner") << "in";
  auto inner = open_existing_beneath(dir_.get(), "dir/inner", OpenMode::ReadOnly);
  ASSERT_TRUE(inner.has_value()) << inner.error().display();
  EXPECT_TRUE(status_of(inner->get())->same_file(*status_at(dir_.get(), "dir/inner")));
  // A path that climbs out, or an absolute one, is refused by the kernel.
  for (const char* outside : {"../x", "dir/../../x", "/etc/passwd"}) {
    SCOPED_TRACE(outside);
    auto opened = open_existing_beneath(dir_.get(), outside, OpenMode::ReadOnly);
    ASSERT_FALSE(opened.has_value());
    // EXDEV is the answer both for a climb through ".." out of the directory and for an absolute
    // path.
    EXPECT_EQ(opened.error().code(), EXDEV);
  }
  auto link = open_existing_beneath(dir_.get(), "link", OpenMode::ReadOnly);
  ASSERT_FALSE(link.has_value());
  // Inside the directory, the link to file is still refused rather than followed.
  EXPECT_TRUE(is_link_refused(link.error()));
}

TEST(OsErrors, EachQuestionNamesItsErrors) {
  struct Case {
    const char* question;
    bool (*ask)(const IoError&);
    std::vector<int> yes;
  };
  // Every predicate is asked about every code in all and must answer true exactly for its own
  // list. is_not_permitted answers true for EACCES as well as EPERM, so it overlaps
  // is_access_denied.
  const std::vector<int> all = {ENOENT, ENOTDIR, EISDIR, ENAMETOOLONG, ELOOP,  ENXIO,  ENODEV, EACCES,
                                EPERM,  EEXIST,  EMFILE, ENFILE,       ENOMEM, ENOSPC, EDQUOT, EIO};
  const Case cases[] = {
      {"not directory", is_not_directory, {ENOTDIR}},
      {"a directory", is_a_directory, {EISDIR}},
      {"name too long", is_name_too_long, {ENAMETOOLONG}},
      {"link refused", is_link_refused, {ELOOP}},
      {"special file", is_special_file_without_driver, {ENXIO, ENODEV}},
      {"access denied", is_access_denied, {EACCES}},
      {"not permitted", is_not_permitted, {EACCES, EPERM}},
      {"already there", is_already_there, {EEXIST}},
      {"out of resources", is_out_of_resources, {EMFILE, ENFILE, ENOMEM}},
      {"out of space", is_out_of_space, {ENOSPC, EDQUOT}},
  };
  for (const Case& c : cases) {
    for (const int code : all) {
      const bool expected = std::find(c.yes.begin(), c.yes.end(), code) != c.yes.end();
      EXPECT_EQ(c.ask(IoError::from_errno(code)), expected) << c.question << ": " << os_error_display(code);
    }
    // A failure of our own file layer (no OS error) is none of them.
    EXPECT_FALSE(c.ask(IoError::fixed("not a regular file"))) << c.question;
  }
  // Each ready-made error displays as the OS error of its matching code.
  EXPECT_EQ(not_found_error().display(), os_error_display(ENOENT));
  EXPECT_EQ(is_a_directory_error().display(), os_error_display(EISDIR));
  EXPECT_EQ(not_directory_error().display(), os_error_display(ENOTDIR));
  EXPECT_EQ(name_too_long_error().display(), os_error_display(ENAMETOOLONG));
  EXPECT_EQ(too_many_links_error().display(), os_error_display(ELOOP));
  EXPECT_EQ(bad_descriptor_error().display(), os_error_display(EBADF));
}

TEST(OsErrors, TheLengthLimitsAreTheKernelsOwn) {
  ScratchDir scratch;
  UniqueFd dir(::open(scratch.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(dir.valid());
  // The longest name is made; one byte more is too long.
  const std::string longest(kMaxNameLength, 'n');
  UniqueFd made(::openat(dir.get(), longest.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  EXPECT_TRUE(made.valid()) << os_error_display(errno);
  const std::string longer(kMaxNameLength + 1, 'n');
  EXPECT_EQ(::openat(dir.get(), longer.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600), -1);
  EXPECT_EQ(errno, ENAMETOOLONG);
  // A path of kMaxPathLength bytes (no room for its NUL) is too long for the kernel.
  std::string path = "/";
  while (path.size() < kMaxPathLength) path += "./";
  // The path is "/" followed by repeated "./", cut to kMaxPathLength bytes, so every component is
  // "." and only its length can fail.
  path.resize(kMaxPathLength);
  EXPECT_EQ(status_of_path(path).error().code(), ENAMETOOLONG);
  path.resize(kMaxPathLength - 1);
  // At one byte shorter, a trailing '/' becomes '.', which makes the last component ".". The path
  // still resolves to the root and fits with its NUL.
  if (path.back() == '/') path.back() = '.';
  EXPECT_TRUE(status_of_path(path).has_value()) << status_of_path(path).error().display();
}

}  // namespace
}  // namespace velmora
