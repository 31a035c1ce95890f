// FileStore::list: a walk over the sidecars under the root, from directory descriptors; the
// data files are not looked at.
#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <vector>

#include "metadata/sidecar_file.h"
#include "paths/paths.h"
#include "platform/fd_io.h"
#include "storage/file_store.h"
#include "util/text.h"

namespace velmora {

namespace {

namespace fs = std::filesystem;

// A file name not valid as UTF-8 counts as the empty name.
bool names_sidecar(std::string_view name, std::string_view suffix) {
  if (!ends_with_suffix(name, suffix)) return false;
  return suffix.empty() || is_valid_utf8(name);
}

struct DirCloser {
  void operator()(DIR* dir) const { ::closedir(dir); }
};
using DirHandle = std::unique_ptr<DIR, DirCloser>;

// One directory of the walk: its open stream, and its components below the root.
struct Level {
  DirHandle stream;
  std::vector<std::string> real;
  fs::path shown;  // its path as messages show it
};

// Opens the directory `name` in `parent` for reading, never through a symbolic link; null with
// errno set when it cannot.
DirHandle open_directory(int parent, const char* name) {
  const int fd = openat_retrying(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
  if (fd < 0) return nullptr;
  DIR* stream = ::fdopendir(fd);
  if (stream == nullptr) {
    const int error = errno;
    ::close(fd);
    errno = error;
  }
  return DirHandle(stream);
}

// Whether an entry that the walk looks at next has gone since the directory was read (removed,
// or replaced by something that is no directory): it is simply not there to be listed.
bool gone_meanwhile(int error) { return error == ENOENT || error == ENOTDIR || error == ELOOP; }

}  // namespace

Result<FileListing> FileStore::list(const std::optional<std::string_view>& scope) const {
  std::optional<std::string> reported_scope;
  if (scope) {
    std::string normalized = normalize_relative_path(*scope);
    // A sidecar name is refused before the file system is touched.
    if (ends_with_suffix(normalized, metadata_suffix_)) return fail(CoreError::NotFound(std::move(normalized)));
    if (!normalized.empty()) reported_scope = std::move(normalized);
  }

  auto root = open_root();
  FileListing listing;
  if (!root) {
    // A scope is resolved under the root, which must open; so must a scoped store's own root,
    // which is reached beneath the workspace directory (a scope directory that cannot be
    // reached is no empty listing). Without either, the walk starts at the root, and a start
    // that cannot be read lists nothing.
    if (scope || !scope_.empty() || root.error().kind() != ErrorKind::Io) return fail(std::move(root.error()));
    return listing;
  }

  // The start: the root, or the scope's directory reached beneath it (entered even through a
  // link, so long as the link stays inside).
  std::vector<Level> levels;
  if (!reported_scope) {
    DirHandle stream = open_directory(root->fd(), ".");
    if (!stream) {
      // An unreadable workspace directory lists nothing; a scope directory that cannot be
      // read is a failure, as one that cannot be reached is.
      if (!scope_.empty()) return fail(CoreError::IoFromErrno(errno));
      return listing;
    }
    levels.push_back(Level{std::move(stream), {}, root_});
  } else {
    WalkOptions options = walk_options(*reported_scope, WalkParents::MustExist, true);
    options.want_real_dir = true;
    auto walked = walk_beneath(*root, *reported_scope, options);
    if (!walked) return fail(std::move(walked.error()));
    DirHandle stream;
    // A joined scope longer than one lookup takes names no directory.
    const bool too_long = options.shown.native().size() >= PATH_MAX;
    if (walked->end == WalkEnd::Reached && !too_long) {
      stream = open_directory(walked->at.dir, walked->at.name.c_str());
    }
    if (!stream) return fail(CoreError::NotFound(*reported_scope));
    std::vector<std::string> real = std::move(walked->at.real_dir);
    if (walked->at.name != ".") real.push_back(walked->at.name);
    levels.push_back(Level{std::move(stream), std::move(real), join_under(root_, *reported_scope)});
  }
  const std::optional<std::string> prefix = list_scope_prefix(reported_scope);
  const std::string_view scope_itself =
      prefix ? std::string_view(*prefix).substr(0, prefix->size() - 1) : std::string_view();

  auto keep = [&](Result<FileMetadata> record) {
    if (!record) return;  // a sidecar that does not read is left out without a report
    if (prefix && record->relative_path != scope_itself && !record->relative_path.starts_with(*prefix)) return;
    listing.total_size_bytes += record->size_bytes;
    listing.files.push_back(std::move(*record));
  };

  // Depth first, one open directory per level: the walk holds as many descriptors as the
  // tree is deep, however wide it is.
  while (!levels.empty()) {
    Level& level = levels.back();
    errno = 0;
    const dirent* entry = ::readdir(level.stream.get());
    if (entry == nullptr) {
      // A directory that cannot be read to its end would leave its files out unseen.
      if (errno != 0 && errno != ENOENT) return fail(CoreError::IoFromErrno(errno));
      levels.pop_back();
      continue;
    }
    const std::string_view name(entry->d_name);
    if (name == "." || name == "..") continue;
    const int dir = ::dirfd(level.stream.get());
    unsigned char type = entry->d_type;
    if (type == DT_UNKNOWN) {
      struct stat info;
      if (::fstatat(dir, entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) continue;
        return fail(CoreError::IoFromErrno(errno));
      }
      type = S_ISDIR(info.st_mode) ? DT_DIR : S_ISREG(info.st_mode) ? DT_REG : S_ISLNK(info.st_mode) ? DT_LNK : DT_FIFO;
    }
    if (type == DT_DIR) {
      // Links below the start are never entered: the open refuses to follow one.
      // One that cannot be opened (no permission, no descriptor left) fails the listing rather
      // than leave its files out unseen.
      DirHandle child = open_directory(dir, entry->d_name);
      if (!child) {
        if (gone_meanwhile(errno)) continue;
        return fail(CoreError::IoFromErrno(errno));
      }
      std::vector<std::string> real = level.real;
      real.emplace_back(name);
      fs::path shown = level.shown / std::string(name);
      levels.push_back(Level{std::move(child), std::move(real), std::move(shown)});
      continue;
    }
    if (!names_sidecar(name, metadata_suffix_)) continue;
    const std::string entry_name(name);
    if (type == DT_REG) {
      keep(read_sidecar(dir, entry_name, level.shown));
    } else if (type == DT_LNK) {
      // A link to a sidecar counts only when it leads to a regular file inside the root.
      WalkOptions options = walk_options(std::string_view(), WalkParents::MustExist, true);
      auto followed = follow_link_beneath(*root, level.real, entry_name, options);
      if (!followed || followed->end != WalkEnd::Reached) continue;
      keep(read_sidecar(followed->at.dir, followed->at.name, level.shown));
    }
    // FIFOs, devices and sockets are never opened.
  }

  std::stable_sort(listing.files.begin(), listing.files.end(),
                   [](const FileMetadata& a, const FileMetadata& b) { return a.relative_path < b.relative_path; });
  listing.scope = std::move(reported_scope);
  listing.file_count = listing.files.size();
  return listing;
}

}  // namespace velmora
