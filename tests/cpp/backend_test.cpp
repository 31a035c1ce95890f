/*
 * Tests for opening a file backend from a config and an optional user/session scope. The fixture
 * roots a fresh workspace in a scratch directory, and `open_ok` joins `build_scope_prefix` with
 * `open_backend`. Tests then look inside the returned variant to check where the store is rooted
 * and whether a hook layer wraps it. They cover directory creation, relative paths under a scope,
 * separate users, I/O failures when a file blocks a scope directory, and what hooks do to `write`,
 * `read`, `list` and `remove`.
 */
#include "storage/backend.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "config/config.h"
#include "error/core_error.h"
#include "paths/scope.h"
#include "storage/hooked_backend.h"
#include "stress_support.h"

namespace velmora {
namespace {

using testing_support::listed_paths;
using testing_support::ScratchDir;
using testing_support::tree;

namespace fs = std::filesystem;

// Each test gets its own `ScratchDir`. `workspace_` is its `data` subdirectory, and `config.yaml`
// beside it is only passed as a path.
class BackendTest : public ::testing::Test {
 protected:
  // The workspace has to exist before any backend opens, because the unscoped tests expect its
  // tree to stay empty rather than be created.
  void SetUp() override {
    workspace_ = scratch_.path() / "data";
    fs::create_directories(workspace_);
  }

  // Every backend here stores files under `workspace_`, with sidecar metadata named by appending
  // `.meta.yaml` to each file name.
  Config file_config(std::optional<HooksConfig> hooks = std::nullopt) const {
    return Config{scratch_.path() / "config.yaml", FileBackendConfig{workspace_, ".meta.yaml"}, std::move(hooks)};
  }

  // Failures are reported with EXPECT, because gtest's ASSERT macros only work in functions
  // returning void. The optional prefix and backend are dereferenced right after those checks.
  Backend open_ok(std::optional<std::string_view> user, std::optional<std::string_view> session = std::nullopt,
                  std::optional<HooksConfig> hooks = std::nullopt) {
    auto prefix = build_scope_prefix(user, session);
    EXPECT_TRUE(prefix.has_value());
    auto backend = open_backend(file_config(std::move(hooks)), std::move(*prefix));
    EXPECT_TRUE(backend.has_value()) << format_error(backend.error());
    return std::move(*backend);
  }

  // `std::get` throws `bad_variant_access` unless the backend holds `Backend::File`, so call this
  // only on unwrapped backends or on `HookedBackend::inner()`.
  static const FileStore& file_store(const Backend& backend) {
    return std::get<Backend::File>(backend.variant()).store;
  }

  ScratchDir scratch_;
  fs::path workspace_;
};

// A session with no user is ignored: the root stays the workspace itself and nothing is created.
TEST_F(BackendTest, UnscopedFileBackendIsRootedAtTheWorkspaceAndCreatesNothing) {
  Backend backend = open_ok(std::nullopt, "ignored-session");
  EXPECT_EQ(file_store(backend).root(), workspace_);
  EXPECT_EQ(file_store(backend).metadata_suffix(), ".meta.yaml");
  EXPECT_TRUE(tree(workspace_).empty());
}

// The second open finds `alice/s1` already there and reuses it. The tree shows just the two
// directories plus the file and its sidecar.
TEST_F(BackendTest, ScopedFileBackendCreatesItsDirectoriesOnce) {
  Backend first = open_ok("alice", "s1");
  EXPECT_EQ(file_store(first).root(), workspace_ / "alice" / "s1");
  EXPECT_TRUE(fs::is_directory(workspace_ / "alice/s1"));
  ASSERT_TRUE(first.write("notes.txt", std::nullopt, "hi", "alice", "d", false).has_value());

  Backend second = open_ok("alice", "s1");
  EXPECT_EQ(tree(workspace_),
            (std::set<std::string>{"alice", "alice/s1", "alice/s1/notes.txt", "alice/s1/notes.txt.meta.yaml"}));
  auto read = second.read("notes.txt", std::nullopt, false);
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(*read, "hi");
}

// Spaces and a leading `..` in a segment are kept exactly as given and become literal directory
// names.
TEST_F(BackendTest, ScopedSegmentsAreKeptUntrimmedAsPlainNames) {
  Backend backend = open_ok(" alice ", "..s");
  EXPECT_EQ(file_store(backend).root(), workspace_ / " alice " / "..s");
  EXPECT_TRUE(fs::is_directory(workspace_ / " alice " / "..s"));
}

// Listings and errors inside a scope show paths relative to the scoped root. A whole listing has
// no scope, and listing a subdirectory reports that subdirectory as its scope.
TEST_F(BackendTest, ScopedFileBackendHidesItsPrefix) {
  Backend alice = open_ok("alice", "s1");
  ASSERT_TRUE(alice.write("notes.txt", std::nullopt, "a", "alice", "d", false).has_value());
  ASSERT_TRUE(alice.write("docs/x.txt", std::nullopt, "x", "alice", "d", false).has_value());

  auto listing = alice.list(std::nullopt);
  ASSERT_TRUE(listing.has_value());
  EXPECT_EQ(listed_paths(*listing), (std::vector<std::string>{"docs/x.txt", "notes.txt"}));
  EXPECT_FALSE(listing->scope.has_value());
  auto docs = alice.list("docs");
  ASSERT_TRUE(docs.has_value());
  EXPECT_EQ(docs->scope, "docs");

  auto missing = alice.read("missing.txt", std::nullopt, false);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(format_error(missing.error()), "not found: missing.txt");
  // ".." never climbs out of the scoped root.
  auto climbed = alice.read("../../notes.txt", std::nullopt, false);
  ASSERT_TRUE(climbed.has_value());
  EXPECT_EQ(*climbed, "a");
}

// Each user's files live under its own directory, so bob reading "notes.txt" resolves inside
// `bob/` and fails.
TEST_F(BackendTest, UsersSeeDisjointFilesAndTheUnscopedViewListsStoredPaths) {
  Backend alice = open_ok("alice");
  Backend bob = open_ok("bob");
  ASSERT_TRUE(alice.write("notes.txt", std::nullopt, "a", "alice", "d", false).has_value());
  ASSERT_TRUE(bob.write("other.txt", std::nullopt, "b", "bob", "d", false).has_value());

  EXPECT_EQ(listed_paths(*alice.list(std::nullopt)), std::vector<std::string>{"notes.txt"});
  EXPECT_EQ(listed_paths(*bob.list(std::nullopt)), std::vector<std::string>{"other.txt"});
  EXPECT_FALSE(bob.read("notes.txt", std::nullopt, false).has_value());

  // The unscoped listing shows the relative paths recorded in the sidecars, but a read must still
  // spell out `alice/` to reach the file.
  Backend everyone = open_ok(std::nullopt);
  // Sidecars store paths relative to the scoped root.
  EXPECT_EQ(listed_paths(*everyone.list(std::nullopt)), (std::vector<std::string>{"notes.txt", "other.txt"}));
  auto direct = everyone.read("alice/notes.txt", std::nullopt, false);
  ASSERT_TRUE(direct.has_value());
  EXPECT_EQ(*direct, "a");
}

// A regular file named "alice" stops `alice/s1` from being created. Opening reports an Io error
// whose text starts with "io error: ".
TEST_F(BackendTest, FileInTheWayOfTheScopedDirectoryIsAnIoError) {
  std::ofstream(workspace_ / "alice") << "not a directory";
  auto prefix = build_scope_prefix("alice", "s1");
  auto backend = open_backend(file_config(), *prefix);
  ASSERT_FALSE(backend.has_value());
  EXPECT_EQ(backend.error().kind(), ErrorKind::Io);
  EXPECT_TRUE(format_error(backend.error()).starts_with("io error: "));

  std::ofstream(workspace_ / "carol") << "x";
  // Here the prefix is passed straight in, without `build_scope_prefix`, to cover a user-only
  // scope blocked the same way.
  auto user_only = open_backend(file_config(), std::optional<std::string>("carol"));
  ASSERT_FALSE(user_only.has_value());
  EXPECT_EQ(user_only.error().kind(), ErrorKind::Io);
}

// Without hooks the skip flag changes nothing. Writing "X\n" over line range 2..2 turns "1\n2\n"
// into "1\nX\n", and reading range 2..2 gives back just "X\n".
TEST_F(BackendTest, SkipHooksHasNoEffectWithoutHooks) {
  Backend backend = open_ok(std::nullopt);
  ASSERT_TRUE(std::holds_alternative<Backend::File>(backend.variant()));
  ASSERT_TRUE(backend.write("a.txt", std::nullopt, "1\n2\n", "u", "d", true).has_value());
  ASSERT_TRUE(backend.write("a.txt", LineRange{2, 2}, "X\n", "u", "d", false).has_value());
  for (bool skip : {false, true}) {
    auto whole = backend.read("a.txt", std::nullopt, skip);
    ASSERT_TRUE(whole.has_value());
    EXPECT_EQ(*whole, "1\nX\n");
    auto line = backend.read("a.txt", std::vector<LineRange>{{2, 2}}, skip);
    ASSERT_TRUE(line.has_value());
    EXPECT_EQ(*line, "X\n");
  }
}

// A write hook alone is enough to wrap the store: the Hooked variant holds an inner File store
// rooted at `workspace/alice`. `list` and `remove` still behave like the plain store, so a second
// remove reports not found.
TEST_F(BackendTest, HooksWrapTheStoreAndListAndRemoveGoStraightToIt) {
  HooksConfig only_write{std::nullopt, HookCommand{{"/bin/cat"}, 5000}};
  Backend backend = open_ok("alice", std::nullopt, only_write);
  ASSERT_TRUE(std::holds_alternative<Backend::Hooked>(backend.variant()));
  const HookedBackend& hooked = *std::get<Backend::Hooked>(backend.variant()).hooked;
  ASSERT_TRUE(std::holds_alternative<Backend::File>(hooked.inner().variant()));
  EXPECT_EQ(file_store(hooked.inner()).root(), workspace_ / "alice");

  ASSERT_TRUE(backend.write("a.txt", std::nullopt, "x", "u", "d", true).has_value());
  auto listing = backend.list(std::nullopt);
  ASSERT_TRUE(listing.has_value());
  EXPECT_EQ(listed_paths(*listing), std::vector<std::string>{"a.txt"});
  ASSERT_TRUE(backend.remove("a.txt").has_value());
  auto gone = backend.remove("a.txt");
  ASSERT_FALSE(gone.has_value());
  EXPECT_EQ(format_error(gone.error()), "not found: a.txt");
}

// A hooks block with neither command set does not add a hook layer.
TEST_F(BackendTest, AnEmptyHooksBlockLeavesTheStoreUnwrapped) {
  Backend backend = open_ok(std::nullopt, std::nullopt, HooksConfig{});
  EXPECT_TRUE(std::holds_alternative<Backend::File>(backend.variant()));
}

// Opening fails as a whole with Io even though a read hook is configured, so no hooked backend
// comes back.
TEST_F(BackendTest, ScopedFailureLeavesNoHookLayerBehind) {
  std::ofstream(workspace_ / "alice") << "x";
  HooksConfig hooks{HookCommand{{"/bin/cat"}, 5000}, std::nullopt};
  auto backend = open_backend(file_config(hooks), std::optional<std::string>("alice"));
  ASSERT_FALSE(backend.has_value());
  EXPECT_EQ(backend.error().kind(), ErrorKind::Io);
}

}  // namespace
}  // namespace velmora
