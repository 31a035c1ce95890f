// Inputs that the fuzz targets of tests/fuzz found mishandled, kept as regression tests.
#include <gtest/gtest.h>

#include <string>

#include "config/config.h"
#include "error/core_error.h"
#include "paths/paths.h"
#include "platform/file_system.h"
#include "storage/backend.h"
#include "storage/file_store.h"
#include "stress_support.h"

namespace velmora {
namespace {

using namespace std::string_literals;
using testing_support::ScratchDir;
using testing_support::slurp;
using testing_support::tree;
using testing_support::write_raw;
namespace fs = std::filesystem;

const std::string kNulError = "io error: file name contained an unexpected NUL byte";

template <typename T>
void expect_error(const Result<T>& result, ErrorKind kind, const std::string& display) {
  ASSERT_FALSE(result.has_value()) << "expected: " << display;
  EXPECT_EQ(result.error().kind(), kind);
  EXPECT_EQ(format_error(result.error()), display);
}

// The kernel takes a path up to its first NUL. A path with a NUL inside must therefore never
// reach it: "a\0b" would name the stored file "a" (and its sidecar the data file "a"), and
// "..\0" would name the directory above the root.
class NulInPathTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(root_);
    write_raw(root_ / "a", "precious\n");
    write_raw(scratch_.path() / "beside.txt", "outside\n");
  }

  ScratchDir scratch_;
  fs::path root_ = scratch_.path() / "data";
  FileStore store_{root_, ".meta.yaml"};
};

TEST_F(NulInPathTest, WriteFailsWithoutTouchingTheFileBeforeTheNul) {
  for (const std::string& path : {"a\0b"s, "a\0"s, "..\0/x.txt"s, "new\0/x.txt"s, "sub/..\0"s}) {
    expect_error(store_.write(path, std::nullopt, "x", "u", "d"), ErrorKind::Io, kNulError);
    expect_error(store_.write(path, LineRange{1, 1}, "x", "u", "d"), ErrorKind::Io, kNulError);
  }
  EXPECT_EQ(slurp(root_ / "a"), "precious\n");
  EXPECT_EQ(tree(root_), std::set<std::string>{"a"});
  EXPECT_EQ(tree(scratch_.path()), (std::set<std::string>{"beside.txt", "data", "data/a"}));
}

TEST_F(NulInPathTest, ReadRemoveAndListFindNothing) {
  const std::string path = "a\0b"s;
  expect_error(store_.read(path, std::nullopt), ErrorKind::NotFound, "not found: " + path);
  expect_error(store_.remove(path), ErrorKind::NotFound, "not found: " + path);
  expect_error(store_.read("..\0"s, std::nullopt), ErrorKind::NotFound, "not found: ..\0"s);
  expect_error(store_.list("a\0"s), ErrorKind::NotFound, "not found: a\0"s);
  EXPECT_EQ(slurp(root_ / "a"), "precious\n");
}

TEST_F(NulInPathTest, ARootWithANulIsRefused) {
  const FileStore cut_root(root_ / "..\0"s, ".meta.yaml");
  expect_error(cut_root.read("a", std::nullopt), ErrorKind::Io, kNulError);
  expect_error(cut_root.write("beside.txt", std::nullopt, "x", "u", "d"), ErrorKind::Io, kNulError);
  EXPECT_EQ(slurp(scratch_.path() / "beside.txt"), "outside\n");
}

TEST_F(NulInPathTest, AScopeSegmentWithANulOpensNoStoreAboveTheWorkspace) {
  Config config{scratch_.path() / "config.yaml", FileBackendConfig{root_, ".meta.yaml"}, std::nullopt};
  for (const std::string& prefix : {"..\0"s, "..\0/..\0"s, "alice/..\0"s, "al\0ice"s}) {
    expect_error(open_backend(config, prefix), ErrorKind::Io, kNulError);
  }
  EXPECT_EQ(tree(root_), std::set<std::string>{"a"});
}

}  // namespace
}  // namespace velmora
