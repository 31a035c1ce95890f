/*
 * Checks the text format_error gives for each CoreError kind, that an errno-based error shows the
 * system message followed by its number, and how IoError sorts errno values into categories.
 */
#include <gtest/gtest.h>

#include <cerrno>

#include "error/core_error.h"
#include "error/os_error.h"

namespace velmora {
namespace {

struct DisplayCase {
  CoreError error;
  std::string expected;
};

TEST(CoreErrorTest, DisplayFormsOfEveryKind) {
  // Empty payloads keep their prefix, Message adds none, and a newline, quotes and UTF-8 bytes
  // pass through unescaped.
  const DisplayCase cases[] = {
      {CoreError::InvalidPath("bad"), "invalid path: bad"},
      {CoreError::PathEscape("/tmp/x"), "path escapes workspace: /tmp/x"},
      {CoreError::NotFound("notes/a.txt"), "not found: notes/a.txt"},
      {CoreError::LockConflict("busy"), "lock conflict: busy"},
      {CoreError::InvalidRanges("no valid ranges specified"), "invalid ranges: no valid ranges specified"},
      {CoreError::Message("hook command timed out after 500 ms"), "hook command timed out after 500 ms"},
      {CoreError::Io(IoError::invalid_utf8()), "io error: stream did not contain valid UTF-8"},
      {CoreError::Io(IoError::write_zero()), "io error: failed to write whole buffer"},
      {CoreError::NotFound(""), "not found: "},
      {CoreError::Message(""), ""},
      {CoreError::NotFound("line\n\"quoted\" caf\xC3\xA9"), "not found: line\n\"quoted\" caf\xC3\xA9"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_error(c.error), c.expected);
}

TEST(CoreErrorTest, OsErrorShowsMessageAndCode) {
  CoreError error = CoreError::IoFromErrno(EIO);
  EXPECT_EQ(error.kind(), ErrorKind::Io);
  // The display is the prefix, the system message, then the number in parentheses; with EIO this
  // reads "(os error 5)".
  EXPECT_EQ(format_error(error), "io error: " + os_error_message(EIO) + " (os error 5)");
  EXPECT_FALSE(os_error_message(EIO).empty());
  // A trailing space in the message would double the space before the parenthesis.
  EXPECT_NE(os_error_message(EIO).back(), ' ');
}

TEST(CoreErrorTest, IoCategories) {
  EXPECT_TRUE(IoError::from_errno(ENOENT).is_not_found());
  EXPECT_FALSE(IoError::from_errno(EACCES).is_not_found());
  EXPECT_TRUE(IoError::from_errno(EWOULDBLOCK).is_would_block());
  EXPECT_FALSE(IoError::invalid_utf8().is_not_found());
}

}  // namespace
}  // namespace velmora
