// FileStore::list: a walk over the sidecars under the root, from directory descriptors; the
// data files are not looked at.
#include <algorithm>
#include <vector>

#include "metadata/sidecar_file.h"
#include "paths/paths.h"
#include "platform/directory_stream.h"
#include "platform/os_errors.h"
#include "platform/staging_name.h"
#include "storage/beneath_answers.h"
#include "storage/file_store.h"
#include "storage/stored_name_rules.h"
#include "util/text.h"

namespace velmora {

namespace {

namespace fs = std::filesystem;

// A file name not valid as UTF-8 counts as the empty name.
bool names_sidecar(std::string_view name, std::string_view suffix) {
  if (!ends_with_suffix(name, suffix)) return false;
  return suffix.empty() || is_valid_utf8(name);
}

// One directory of the walk: its open stream, and its components below the root.
struct Level {
  DirectoryStream stream;
  std::vector<std::string> real;
  fs::path shown;  // its path as messages show it
};

// Whether an entry or directory that the walk could not open or read is left out: one that this
// process may not read, or one that has gone since its directory was read (removed, or
// replaced by something that is no directory). Any other error fails the listing: running out
// of descriptors or memory (or a failing disk) would cut the listing short and report the rest
// as whole.
bool skipped_unread(const IoError& error) {
  return is_not_permitted(error) || error.is_not_found() || is_not_directory(error) || is_link_refused(error);
}

// An error met while following or reading one sidecar that fails the whole listing (the
// process is out of descriptors or memory), rather than leaving the sidecar out.
bool exhausted(const CoreError& error) {
  if (error.kind() != ErrorKind::Io) return false;
  return is_out_of_resources(error.io());
}

// The scope's directory as the listing's start, reached beneath the root (entered even through
// a link, so long as the link stays inside); `options` are the walk's to it. A scope that
// leads to no directory is NotFound; nothing: a directory that this process may not read,
// whose listing is empty.
Result<std::optional<Level>> open_scope_level(BeneathRoot& root, const std::string& scope, WalkOptions options,
                                              fs::path shown) {
  options.want_real_dir = true;
  auto walked = walk_to_core(walk_beneath(root, scope, options), options);
  if (!walked) {
    // A directory on the way that may not be searched hides whether the scope is there.
    const CoreError& error = walked.error();
    if (error.kind() == ErrorKind::Io && is_not_permitted(error.io())) {
      return fail(CoreError::NotFound(scope));
    }
    return fail(std::move(walked.error()));
  }
  // A joined scope longer than one lookup takes names no directory.
  const bool too_long = options.shown.native().size() >= kMaxPathLength;
  if (walked->end != WalkEnd::Reached || too_long) return fail(CoreError::NotFound(scope));
  auto stream = DirectoryStream::open(walked->at.dir, walked->at.name.c_str());
  if (!stream) {
    if (is_not_permitted(stream.error())) {
      // Only a directory that is there is listed as empty; anything else there is no scope.
      auto type = entry_type_at(walked->at.dir, walked->at.name.c_str());
      if (type && *type == EntryType::Directory) return std::optional<Level>();
      return fail(CoreError::NotFound(scope));
    }
    if (skipped_unread(stream.error())) return fail(CoreError::NotFound(scope));
    return fail(CoreError::Io(std::move(stream.error())));
  }
  std::vector<std::string> real = std::move(walked->at.real_dir);
  if (walked->at.name != ".") real.push_back(walked->at.name);
  return Level{std::move(*stream), std::move(real), std::move(shown)};
}

// The sidecar that the link `name` in `level` leads to: only a regular file inside the root
// counts (NotFound otherwise).
Result<FileMetadata> read_linked_sidecar(BeneathRoot& root, const Level& level, const std::string& name,
                                         const WalkOptions& link_options) {
  auto followed = walk_to_core(follow_link_beneath(root, level.real, name, link_options), link_options);
  if (!followed) return fail(std::move(followed.error()));
  if (followed->end != WalkEnd::Reached) return fail(CoreError::NotFound(name));
  return read_sidecar(followed->at.dir, followed->at.name, level.shown);
}

// Depth first from the start on the stack `levels`, one open directory per level: the walk
// holds as many descriptors as the tree is deep, however wide it is. Every sidecar found (a
// regular file, or a link to one inside the root, followed with `link_options`) goes to `keep`
// as it reads.
template <class Keep>
Result<void> walk_sidecars(std::vector<Level>& levels, BeneathRoot& root, std::string_view suffix,
                           const WalkOptions& link_options, Keep&& keep) {
  while (!levels.empty()) {
    Level& level = levels.back();
    auto entry = level.stream.next();
    if (!entry || !*entry) {
      if (!entry && !skipped_unread(entry.error())) return fail(CoreError::Io(std::move(entry.error())));
      levels.pop_back();
      continue;
    }
    const std::string_view name = (*entry)->name;
    if (name == "." || name == "..") continue;
    const int dir = level.stream.fd();
    // A staging name holds a file that is being written (or a killed writer's leftover, which
    // goes now), never a stored one.
    if (is_staging_name(name)) {
      sweep_staging_leftover(dir, std::string(name));
      continue;
    }
    EntryType type = (*entry)->type;
    if (type == EntryType::Unknown) {
      auto looked = entry_type_at(dir, name.data());
      if (!looked) {
        if (skipped_unread(looked.error())) continue;
        return fail(CoreError::Io(std::move(looked.error())));
      }
      type = *looked;
    }
    if (type == EntryType::Directory) {
      // Links below the start are never entered: the open refuses to follow one.
      auto child = DirectoryStream::open(dir, name.data());
      if (!child) {
        if (skipped_unread(child.error())) continue;
        return fail(CoreError::Io(std::move(child.error())));
      }
      std::vector<std::string> real = level.real;
      real.emplace_back(name);
      fs::path shown = level.shown / std::string(name);
      levels.push_back(Level{std::move(*child), std::move(real), std::move(shown)});
      continue;
    }
    if (!names_sidecar(name, suffix)) continue;
    // FIFOs, devices and sockets are never opened.
    if (type != EntryType::Regular && type != EntryType::Link) continue;
    const std::string entry_name(name);
    auto record = type == EntryType::Regular ? read_sidecar(dir, entry_name, level.shown)
                                             : read_linked_sidecar(root, level, entry_name, link_options);
    if (!record && exhausted(record.error())) return fail(std::move(record.error()));
    keep(std::move(record));
  }
  return {};
}

}  // namespace

Result<FileListing> FileStore::list(const std::optional<std::string_view>& scope) const {
  std::optional<std::string> reported_scope;
  if (scope) {
    std::string normalized = normalize_relative_path(*scope);
    // A sidecar's or a staging file's name is refused before the file system is touched.
    if (ends_with_suffix(normalized, metadata_suffix_) || names_staging_file(normalized, metadata_suffix_)) {
      return fail(CoreError::NotFound(std::move(normalized)));
    }
    if (!normalized.empty()) reported_scope = std::move(normalized);
  }

  auto root = open_root();
  FileListing listing;
  if (!root) {
    // A scope is resolved under the root, which must open; so must a scoped store's own root,
    // which is reached beneath the workspace directory (a scope directory that cannot be
    // reached is no empty listing). Without either, the walk starts at the root, and a start
    // that cannot be reached lists nothing, unless the process is out of descriptors or memory.
    if (scope || !scope_.empty() || root.error().kind() != ErrorKind::Io || exhausted(root.error())) {
      return fail(std::move(root.error()));
    }
    return listing;
  }

  // The start: the root, or the scope's directory reached beneath it. A start that this process
  // may not read lists nothing, as any directory of the walk that it may not read adds nothing.
  std::vector<Level> levels;
  if (!reported_scope) {
    auto start = DirectoryStream::open(root->fd(), ".");
    if (start) {
      levels.push_back(Level{std::move(*start), {}, root_});
    } else if (!skipped_unread(start.error()) || (!scope_.empty() && !is_not_permitted(start.error()))) {
      // A scoped store's own directory that has gone or is no directory is no empty listing.
      return fail(CoreError::Io(std::move(start.error())));
    }
  } else {
    auto start = open_scope_level(*root, *reported_scope, walk_options(*reported_scope, WalkParents::MustExist, true),
                                  join_under(root_, *reported_scope));
    if (!start) return fail(std::move(start.error()));
    if (*start) levels.push_back(std::move(**start));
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
  const WalkOptions link_options = walk_options(std::string_view(), WalkParents::MustExist, true);
  if (auto walked = walk_sidecars(levels, *root, metadata_suffix_, link_options, keep); !walked) {
    return fail(std::move(walked.error()));
  }

  std::stable_sort(listing.files.begin(), listing.files.end(),
                   [](const FileMetadata& a, const FileMetadata& b) { return a.relative_path < b.relative_path; });
  listing.scope = std::move(reported_scope);
  listing.file_count = listing.files.size();
  return listing;
}

}  // namespace velmora
