// Workspace paths and the user/session scope: normalisation, resolution under a real root
// (which holds no links, so nothing may ever count as an escape) and scope joining.
//
// Input: byte 0 = length of user_id (255: absent), byte 1 = length of session_id (255:
// absent), then user_id, session_id and the path, so that every field may hold any byte.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <variant>

#include "fuzz_support.h"
#include "paths/paths.h"
#include "paths/scope.h"
#include "platform/beneath.h"
#include "platform/file_system.h"

namespace {

namespace fs = std::filesystem;
using velmora::ErrorKind;

// A small tree of plain files and directories, made once per process.
const fs::path& fixture_root() {
  static const fs::path root = [] {
    std::string pattern = (fs::temp_directory_path() / "velmora-fuzz-paths-XXXXXX").string();
    FUZZ_CHECK(::mkdtemp(pattern.data()) != nullptr);
    static const fs::path scratch = pattern;
    std::atexit([] {
      std::error_code ec;
      fs::remove_all(scratch, ec);
    });
    const fs::path made = scratch / "root";
    fs::create_directories(made / "a" / "deep");
    std::ofstream(made / "a" / "b.txt") << "b\n";
    std::ofstream(made / "c.txt") << "c\n";
    std::ofstream(made / "c.txt.meta.yaml") << "x\n";
    return made;
  }();
  return root;
}

bool is_normalised(std::string_view path) {
  if (path.empty()) return true;
  if (path.front() == '/' || path.back() == '/') return false;
  std::size_t start = 0;
  for (;;) {
    const std::size_t slash = path.find('/', start);
    const std::string_view segment = path.substr(start, slash == std::string_view::npos ? slash : slash - start);
    if (segment.empty() || segment == "." || segment == "..") return false;
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

// What the kernel is handed for `path`: its text up to the first NUL.
std::string kernel_view(const fs::path& path) { return std::string(path.c_str()); }

// True when the kernel's view of `path` names `root` or something lexically below it.
bool kernel_stays_below(const fs::path& path, const fs::path& root) {
  const std::string seen = kernel_view(path);
  const std::string base = root.native();
  if (seen == base) return true;
  if (!seen.starts_with(base + "/")) return false;
  const fs::path rest = fs::path(seen.substr(base.size() + 1));
  for (const auto& part : rest) {
    if (part == "..") return false;
  }
  return true;
}

std::optional<std::string_view> take_field(std::string_view& input, unsigned length) {
  if (length == 255) return std::nullopt;
  length = std::min<unsigned>(length, static_cast<unsigned>(input.size()));
  const std::string_view field = input.substr(0, length);
  input.remove_prefix(length);
  return field;
}

void check_resolution(const std::string& normalised) {
  auto root = velmora::BeneathRoot::open(fixture_root());
  FUZZ_CHECK(root.has_value());
  velmora::WalkOptions options;
  options.follow_final = true;
  options.shown = fixture_root();
  auto walked = velmora::walk_beneath(*root, normalised, options);
  if (walked) {
    // No link lies below the root, so no path can lead out of it.
    FUZZ_CHECK(walked->end != velmora::WalkEnd::Escaped);
    // A name with a NUL would reach the kernel cut short: nothing is ever found for it.
    if (normalised.find('\0') != std::string::npos) FUZZ_CHECK(walked->end == velmora::WalkEnd::MissingParent);
  }
  if (normalised.find('\0') != std::string::npos) {
    // Nothing is made for such a name either.
    options.parents = velmora::WalkParents::Create;
    auto created = velmora::walk_beneath(*root, normalised, options);
    FUZZ_CHECK(!created.has_value());
  }
}

void check_scope(const std::optional<std::string_view>& user, const std::optional<std::string_view>& session,
                 std::string_view path, const std::string& normalised) {
  auto prefix = velmora::build_scope_prefix(user, session);
  if (!prefix) {
    FUZZ_CHECK(prefix.error().kind() == ErrorKind::InvalidPath);
    return;
  }
  if (!user) {
    FUZZ_CHECK(!prefix->has_value());
    return;
  }
  FUZZ_CHECK(prefix->has_value());
  const std::string& scope = **prefix;

  const std::string joined = velmora::join_scope(scope, path);
  FUZZ_CHECK(joined == (normalised.empty() ? scope : scope + "/" + normalised));
  FUZZ_CHECK(velmora::strip_scope_prefix(scope, joined) == normalised);
  FUZZ_CHECK(velmora::join_scope(std::nullopt, path) == normalised);

  // The file store's root for this scope, built as the backend builds it: one directory
  // per segment. Whatever the kernel sees of it must stay inside the workspace directory;
  // a root that it would see cut short at a NUL is refused before anything is created.
  const fs::path& workspace = fixture_root();
  fs::path scoped_root = workspace;
  scoped_root /= std::string(*user);
  if (session) scoped_root /= std::string(*session);
  if (kernel_view(scoped_root) != scoped_root.native()) {
    auto made = velmora::create_directories_beneath(workspace, scope, scoped_root);
    FUZZ_CHECK(!made.has_value() || std::holds_alternative<velmora::Escape>(*made));
  } else {
    FUZZ_CHECK(kernel_stays_below(scoped_root, workspace) && scoped_root != workspace);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  std::string_view input = velmora::fuzz::as_text(data + 2, size - 2);
  const auto user = take_field(input, data[0]);
  const auto session = take_field(input, data[1]);
  const std::string_view path = input;

  const std::string normalised = velmora::normalize_relative_path(path);
  FUZZ_CHECK(is_normalised(normalised));
  FUZZ_CHECK(normalised.size() <= path.size());
  FUZZ_CHECK(velmora::normalize_relative_path(normalised) == normalised);
  const auto listed = velmora::list_scope_prefix(path);
  FUZZ_CHECK(listed == (normalised.empty() ? std::nullopt : std::optional<std::string>(normalised + "/")));

  check_resolution(normalised);
  check_scope(user, session, path, normalised);
  return 0;
}
