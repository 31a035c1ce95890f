// Loading, validating and finding config.yaml on real directories.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "config/config.h"
#include "config/validate.h"
#include "error/os_error.h"
#include "stress_support.h"

namespace velmora {
namespace {

namespace fs = std::filesystem;

// Exact text load_config is expected to write to stderr when only hooks.write is configured. It is
// compared byte for byte, trailing newline included, and HookValidationAndWarnings pins its length
// at 113.
const std::string kNoReadWarning =
    "warning: hooks.read is not configured; read operations will see physical content while writes may be "
    "transformed\n";
// Counterpart printed when only hooks.read is configured; its length is pinned at 115.
const std::string kNoWriteWarning =
    "warning: hooks.write is not configured; write operations will store logical content while reads may be "
    "transformed\n";

// Everything written to descriptor 2 while it lives.
class StderrCapture {
 public:
  // mkstemp makes a unique file, and unlinking it at once leaves it reachable only through file_,
  // so nothing stays in /tmp. The original stderr is duplicated into saved_ before dup2 points
  // descriptor 2 at the file; doing dup2 first would save the capture file instead.
  StderrCapture() {
    char name[] = "/tmp/velmora_stderr_XXXXXX";
    file_ = ::mkstemp(name);
    ::unlink(name);
    saved_ = ::dup(STDERR_FILENO);
    ::dup2(file_, STDERR_FILENO);
  }
  // Restores stderr first, which does nothing if text() already did, then closes the only handle
  // to the unlinked file.
  ~StderrCapture() {
    restore();
    ::close(file_);
  }
  // Restores stderr first so later output, gtest's failure reports included, reaches the real
  // stream. It then rewinds, because the writes left the offset at the end, and reads 4096-byte
  // chunks until read returns 0 or -1.
  std::string text() {
    restore();
    std::string out;
    char buffer[4096];
    ssize_t n;
    ::lseek(file_, 0, SEEK_SET);
    while ((n = ::read(file_, buffer, sizeof buffer)) > 0) out.append(buffer, static_cast<std::size_t>(n));
    return out;
  }

 private:
  // Setting saved_ to -1 makes this idempotent, so text() and the destructor may both call it.
  void restore() {
    if (saved_ < 0) return;
    ::dup2(saved_, STDERR_FILENO);
    ::close(saved_);
    saved_ = -1;
  }
  // Descriptor of the unlinked capture file, owned until the destructor.
  int file_ = -1;
  // Duplicate of the original stderr, or -1 once it has been put back.
  int saved_ = -1;
};

// Changes the process-wide working directory for a scope and returns to the one current at
// construction.
class ScopedCwd {
 public:
  // saved_ is read in the initializer list, before the body changes directory.
  explicit ScopedCwd(const fs::path& dir) : saved_(fs::current_path()) { fs::current_path(dir); }
  ~ScopedCwd() { fs::current_path(saved_); }

 private:
  fs::path saved_;
};

// Sets a variable, or removes it when given nullopt; the destructor restores the earlier value or
// unsets the variable if it had none.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    // The old value is copied into a string because the following setenv or unsetenv may
    // invalidate the pointer getenv returned.
    if (const char* old = ::getenv(name)) saved_ = old;
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (saved_) {
      ::setenv(name_, saved_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  // Keeps the caller's pointer, not a copy; every caller here passes a string literal.
  const char* name_;
  std::optional<std::string> saved_;
};

// Each test gets a fresh scratch directory holding an empty data subdirectory, so a config under
// root_ with workspace_dir: ./data names an existing directory.
class ConfigLoadTest : public ::testing::Test {
 protected:
  // root_ is already set here, since members are initialized before SetUp runs.
  void SetUp() override { fs::create_directory(root_ / "data"); }

  // Returns the written path so the call can nest directly inside load_config or message_of.
  fs::path write(const std::string& name, const std::string& text) {
    testing_support::write_raw(root_ / name, text);
    return root_ / name;
  }

  // Folds a load into one string, "(loaded)" on success or else the formatted error, so success
  // and failure cases share one table column.
  std::string message_of(const fs::path& config) {
    auto loaded = load_config(config);
    if (loaded) return "(loaded)";
    return format_error(loaded.error());
  }

  testing_support::ScratchDir scratch_{"velmora-config"};
  // Depends on declaration order: scratch_ is declared above and so is built before root_ reads
  // its path.
  const fs::path root_ = scratch_.path();
};

// Flat top-level keys, with no backend block, are accepted, and metadata_suffix and hooks take
// their defaults.
TEST_F(ConfigLoadTest, RelativeWorkspaceDirResolvesAgainstTheConfigFile) {
  fs::create_directory(root_ / "real");
  fs::create_directory(root_ / "real" / "data");
  fs::create_directory_symlink(root_ / "real", root_ / "link");
  const fs::path config = root_ / "link" / "config.yaml";
  std::ofstream(config) << "workspace_dir: ./data\n";

  auto loaded = load_config(config);
  ASSERT_TRUE(loaded.has_value()) << format_error(loaded.error());
  EXPECT_EQ(loaded->config_path, config);
  const auto& backend = std::get<FileBackendConfig>(loaded->backend);
  // The expected path runs through real, not link, so the symlink in the config's directory is
  // resolved, while config_path above keeps the link as given.
  EXPECT_EQ(backend.workspace_dir, root_ / "real" / "data");
  EXPECT_EQ(backend.metadata_suffix, ".meta.yaml");
  EXPECT_FALSE(loaded->hooks.has_value());
}

// The nested backend block is used here and overrides metadata_suffix.
TEST_F(ConfigLoadTest, BareConfigNameResolvesAgainstTheCurrentDirectory) {
  write("config.yaml", "backend:\n  workspace_dir: ./data\n  metadata_suffix: .m\n");
  ScopedCwd cwd(root_);
  auto loaded = load_config("config.yaml");
  ASSERT_TRUE(loaded.has_value()) << format_error(loaded.error());
  // config_path stays relative exactly as passed, but workspace_dir becomes absolute under the
  // current directory.
  EXPECT_EQ(loaded->config_path, fs::path("config.yaml"));
  EXPECT_EQ(std::get<FileBackendConfig>(loaded->backend).workspace_dir, root_ / "data");
  EXPECT_EQ(std::get<FileBackendConfig>(loaded->backend).metadata_suffix, ".m");
}

TEST_F(ConfigLoadTest, AbsoluteWorkspaceDirIgnoresTheConfigDirectory) {
  fs::create_directory(root_ / "sub");
  const fs::path config = root_ / "sub" / "config.yaml";
  std::ofstream(config) << "workspace_dir: " << (root_ / "data").string() << "\n";
  auto loaded = load_config(config);
  ASSERT_TRUE(loaded.has_value()) << format_error(loaded.error());
  EXPECT_EQ(std::get<FileBackendConfig>(loaded->backend).workspace_dir, root_ / "data");
}

// Each case rewrites config.yaml and compares the whole message. The paths are not normalized
// lexically: ./missing/../data fails although data exists, because missing must exist before ..
// applies. The YAML escape \0 yields a six-byte name with an embedded NUL.
TEST_F(ConfigLoadTest, WorkspaceDirFailures) {
  write("notes.txt", "x");
  // The expected text is taken from os_error_display, so the cases match whatever wording the
  // platform gives ENOENT.
  const std::string not_found = os_error_display(ENOENT);
  const struct {
    std::string yaml;
    std::string expected;
  } cases[] = {
      {"workspace_dir: ./missing/../data\n",
       "workspace_dir " + root_.string() + "/./missing/../data does not exist or is inaccessible: " + not_found},
      {"workspace_dir: notes.txt\n", "workspace_dir " + (root_ / "notes.txt").string() + " is not a directory"},
      {"workspace_dir: \"da\\0ta\"\n", "workspace_dir " + root_.string() + std::string("/da\0ta", 6) +
                                           " does not exist or is inaccessible: file name contained an unexpected "
                                           "NUL byte"},
      // The type is checked before the directory is looked at.
      {"type: mysql\nworkspace_dir: ./missing\nhost: h\nuser: u\npassword: p\ndatabase: d\n",
       "unknown backend type 'mysql' in " + (root_ / "config.yaml").string()},
      // Only the backend's message when the hooks are bad too.
      {"workspace_dir: ./missing\nhooks: {read: {command: []}}\n",
       "workspace_dir " + root_.string() + "/./missing does not exist or is inaccessible: " + not_found},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.yaml);
    EXPECT_EQ(message_of(write("config.yaml", c.yaml)), c.expected);
  }
  // Validation never creates a missing workspace directory.
  EXPECT_FALSE(fs::exists(root_ / "missing"));
}

// First an empty data directory shows the probe removed its own file. Then a user file stored
// under the probe's name must keep its inode and contents across a load, and nothing else may
// appear beside it.
TEST_F(ConfigLoadTest, ProbeLeavesNothingAndKeepsAStoredFileOfItsName) {
  const fs::path config = write("config.yaml", "workspace_dir: ./data\n");
  ASSERT_TRUE(load_config(config).has_value());
  EXPECT_TRUE(fs::is_empty(root_ / "data"));

  const fs::path stored = root_ / "data" / ".ws_write_test";
  std::ofstream(stored) << "user content";
  struct stat before {};
  ASSERT_EQ(::stat(stored.c_str(), &before), 0);
  auto loaded = load_config(config);
  ASSERT_TRUE(loaded.has_value()) << format_error(loaded.error());
  struct stat after {};
  ASSERT_EQ(::stat(stored.c_str(), &after), 0);
  // Comparing inodes catches a replacement with identical contents, which the text check alone
  // would miss.
  EXPECT_EQ(after.st_ino, before.st_ino);
  std::ifstream in(stored);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "user content");
  // Only the stored file is left.
  EXPECT_EQ(std::distance(fs::directory_iterator(root_ / "data"), fs::directory_iterator()), 1);
}

// Non-root runs drop the owner's write bit on data, leaving r-x.
TEST_F(ConfigLoadTest, DirectoryWhereNoFileCanBeCreatedIsNotWritable) {
  fs::path dir;
  if (::geteuid() == 0) {
    // Root may write anywhere the permissions forbid; sysfs refuses new files even to root.
    dir = "/sys";
    if (!fs::is_directory(dir)) GTEST_SKIP() << "no /sys to probe";
  } else {
    dir = root_ / "data";
    fs::permissions(dir, fs::perms::owner_read | fs::perms::owner_exec);
  }
  const fs::path config = write("config.yaml", "workspace_dir: " + dir.string() + "\n");
  EXPECT_EQ(message_of(config), "workspace_dir " + dir.string() + " is not writable: " + os_error_display(EACCES));
  // Gives the owner full access again so the scratch directory can be removed; in the root branch
  // data was never changed.
  fs::permissions(root_ / "data", fs::perms::owner_all, fs::perm_options::add);
}

// Each case must fail on the config alone, and the password value "secret" must never appear in
// the message. When the database fields are present, an explicit type: file is rejected with the
// only accepted type named.
TEST_F(ConfigLoadTest, MysqlValidationNeverConnects) {
  const std::string rest = "user: u\ndatabase: d\n";
  const struct {
    std::string yaml;
    std::string expected;
  } cases[] = {
      {"type: file\nhost: h\npassword: secret\n" + rest, "unknown backend type 'file', expected 'mysql'"},
      {"host: ''\npassword: secret\n" + rest, "mysql backend requires host, user, and database"},
      {"host: h\nuser: ''\ndatabase: d\npassword: secret\n", "mysql backend requires host, user, and database"},
      {"host: h\nuser: u\ndatabase: ''\npassword: secret\n", "mysql backend requires host, user, and database"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.yaml);
    const std::string message = message_of(write("config.yaml", c.yaml));
    EXPECT_EQ(message, c.expected);
    EXPECT_EQ(message.find("secret"), std::string::npos);
  }

  // Port 0 and an empty password load; a host of one blank is not empty. 192.0.2.1 is unroutable.
  auto loaded = load_config(write("config.yaml",
                                  "backend:\n  host: ' '\n  port: 0\n  user: u\n  password: ''\n  "
                                  "database: d\n"));
  // Only empty host, user and database are refused: a one-blank host, port 0 and an empty password
  // all load.
  ASSERT_TRUE(loaded.has_value()) << format_error(loaded.error());
  const auto& mysql = std::get<MysqlBackendConfig>(loaded->backend);
  EXPECT_EQ(mysql.host, " ");
  EXPECT_EQ(mysql.port, 0);
  EXPECT_EQ(mysql.password, "");
  EXPECT_EQ(mysql.database, "d");
}

// Each case writes backend plus hooks, and stderr is captured only around the load. A single hook
// loads with a warning about the other, hooks: ~ counts as absent, and an empty block is an error.
// Read is checked before write, an empty command before the timeout, and a failed load prints no
// warning.
TEST_F(ConfigLoadTest, HookValidationAndWarnings) {
  const std::string backend = "workspace_dir: ./data\n";
  const struct {
    std::string hooks;
    std::string expected;  // message, or "(loaded)"
    std::string warning;
  } cases[] = {
      {"hooks: {read: {command: [dec]}}\n", "(loaded)", kNoWriteWarning},
      {"hooks: {write: {command: [enc]}}\n", "(loaded)", kNoReadWarning},
      {"hooks: {read: {command: [dec]}, write: {command: [enc]}}\n", "(loaded)", ""},
      {"hooks: ~\n", "(loaded)", ""},
      {"hooks: {}\n", "hooks block is present but neither hooks.read nor hooks.write is configured", ""},
      {"hooks: {read: ~, write: ~}\n", "hooks block is present but neither hooks.read nor hooks.write is configured",
       ""},
      {"hooks: {read: {command: []}}\n", "hooks.read.command must be a non-empty argv array", ""},
      {"hooks: {read: {command: [], timeout_ms: 0}}\n", "hooks.read.command must be a non-empty argv array", ""},
      {"hooks: {read: {command: [a], timeout_ms: 0}}\n", "hooks.read.timeout_ms must be greater than 0", ""},
      {"hooks: {write: {command: [a], timeout_ms: 0}}\n", "hooks.write.timeout_ms must be greater than 0", ""},
      {"hooks: {read: {command: []}, write: {command: [a], timeout_ms: 0}}\n",
       "hooks.read.command must be a non-empty argv array", ""},
      {"hooks: {read: {command: [a]}, write: {command: [], timeout_ms: 0}}\n",
       "hooks.write.command must be a non-empty argv array", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.hooks);
    const fs::path config = write("config.yaml", backend + c.hooks);
    // Built after the config is written, so only load_config's output is captured.
    StderrCapture captured;
    EXPECT_EQ(message_of(config), c.expected);
    EXPECT_EQ(captured.text(), c.warning);
  }
  EXPECT_EQ(kNoReadWarning.size(), 113u);
  EXPECT_EQ(kNoWriteWarning.size(), 115u);
}

// The warning is not deduplicated: two loads in one process print it twice.
TEST_F(ConfigLoadTest, WarningIsPrintedOnEveryLoad) {
  const fs::path config = write("config.yaml", "workspace_dir: ./data\nhooks: {read: {command: [dec]}}\n");
  StderrCapture captured;
  ASSERT_TRUE(load_config(config).has_value());
  ASSERT_TRUE(load_config(config).has_value());
  EXPECT_EQ(captured.text(), kNoWriteWarning + kNoWriteWarning);
}

// argv is kept verbatim, an empty element included. A timeout of 1 is accepted, and a hook with no
// timeout_ms gets 30000.
TEST_F(ConfigLoadTest, HookCommandsAndTimeouts) {
  const fs::path config = write("config.yaml",
                                "workspace_dir: ./data\nhooks:\n"
                                "  read: {command: [python, dec.py, ''], timeout_ms: 1}\n"
                                "  write: {command: [enc]}\n");
  auto loaded = load_config(config);
  ASSERT_TRUE(loaded.has_value()) << format_error(loaded.error());
  ASSERT_TRUE(loaded->hooks.has_value());
  EXPECT_EQ(loaded->hooks->read->argv, (std::vector<std::string>{"python", "dec.py", ""}));
  EXPECT_EQ(loaded->hooks->read->timeout_ms, 1u);
  EXPECT_EQ(loaded->hooks->write->argv, (std::vector<std::string>{"enc"}));
  EXPECT_EQ(loaded->hooks->write->timeout_ms, 30000u);
}

TEST_F(ConfigLoadTest, ReadAndParseFailures) {
  const fs::path bad_utf8 = write("bad.yaml", "workspace_dir: \xff\xfe\n");
  EXPECT_EQ(message_of(bad_utf8),
            "failed to read config " + bad_utf8.string() + ": stream did not contain valid UTF-8");
  const fs::path missing = root_ / "missing.yaml";
  EXPECT_EQ(message_of(missing), "failed to read config " + missing.string() + ": " + os_error_display(ENOENT));
  EXPECT_EQ(message_of(root_), "failed to read config " + root_.string() + ": " + os_error_display(EISDIR));
  // Built with an explicit length so the NUL stays inside the name instead of ending it.
  const fs::path with_nul = fs::path(std::string("a\0b", 3));
  EXPECT_EQ(message_of(with_nul),
            std::string("failed to read config a\0b: file name contained an unexpected NUL byte", 69));
  const fs::path empty = write("empty.yaml", "");
  EXPECT_EQ(message_of(empty), "failed to parse config " + empty.string() +
                                   ": data did not match any variant of untagged enum RawBackend");
  const fs::path hooks_error = write("hooks.yaml", "workspace_dir: ./data\nhooks:\n  read:\n    timeout_ms: 5\n");
  EXPECT_EQ(message_of(hooks_error), "failed to parse config " + hooks_error.string() +
                                         ": hooks.read: missing field `command` at line 4 column 5");
}

// VELMORA_CONFIG takes precedence over config.yaml in the current directory, and config_path is
// its value as given.
TEST_F(ConfigLoadTest, DiscoveryThroughTheEnvironment) {
  write("config.yaml", "workspace_dir: ./data\n");
  fs::create_directory(root_ / "other");
  const fs::path named = root_ / "other" / "named.yaml";
  std::ofstream(named) << "workspace_dir: " << (root_ / "data").string() << "\n";
  // The current directory holds config.yaml, for the fallback cases below.
  ScopedCwd cwd(root_);

  {
    ScopedEnv env("VELMORA_CONFIG", named.string());
    auto loaded = discover_config();
    ASSERT_TRUE(loaded.has_value()) << format_error(loaded.error());
    EXPECT_EQ(loaded->config_path, named);
  }
  // A value that names no regular file fails even though the current directory has config.yaml.
  for (const std::string& value : {(root_ / "other").string(), (root_ / "nope.yaml").string(), std::string()}) {
    SCOPED_TRACE(value);
    ScopedEnv env("VELMORA_CONFIG", value);
    auto loaded = discover_config();
    ASSERT_FALSE(loaded.has_value());
    EXPECT_EQ(format_error(loaded.error()), "VELMORA_CONFIG points to non-existent file: " + value);
  }
  {
    // Not valid UTF-8: ignored, as if unset.
    ScopedEnv env("VELMORA_CONFIG", std::string("\xff"));
    auto loaded = discover_config();
    ASSERT_TRUE(loaded.has_value()) << format_error(loaded.error());
    // The fallback yields an absolute path, the current directory joined with config.yaml, unlike
    // load_config("config.yaml"), which keeps the relative name.
    EXPECT_EQ(loaded->config_path, root_ / "config.yaml");
  }
}

// With the variable unset, the error names the absolute path that was tried, and the same call
// succeeds once the file exists.
TEST_F(ConfigLoadTest, DiscoveryInTheCurrentDirectory) {
  ScopedEnv env("VELMORA_CONFIG", std::nullopt);
  ScopedCwd cwd(root_);
  auto missing = discover_config();
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(format_error(missing.error()), "config not found: set VELMORA_CONFIG or place config.yaml in cwd (" +
                                               (root_ / "config.yaml").string() + ")");

  write("config.yaml", "workspace_dir: ./data\n");
  auto loaded = discover_config();
  ASSERT_TRUE(loaded.has_value()) << format_error(loaded.error());
  EXPECT_EQ(loaded->config_path, root_ / "config.yaml");
  EXPECT_EQ(std::get<FileBackendConfig>(loaded->backend).workspace_dir, root_ / "data");
}

}  // namespace
}  // namespace velmora
