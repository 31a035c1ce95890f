// FileStore::list: a walk over the sidecars under the root; the data files are not looked at.
#include <algorithm>
#include <vector>

#include "metadata/sidecar.h"
#include "paths/components.h"
#include "paths/paths.h"
#include "platform/text.h"
#include "platform/file_system.h"
#include "storage/file_store.h"

namespace velmora {

namespace {

namespace fs = std::filesystem;

// A file name not valid as UTF-8 counts as the empty name.
bool names_sidecar(const fs::path& file_name, std::string_view suffix) {
  const std::string& name = file_name.native();
  if (!ends_with_suffix(name, suffix)) return false;
  return is_valid_utf8(name) || suffix.empty();
}

// Visits every entry below `start`. The start itself may be reached through a link, links
// below it are never followed into directories, and whatever cannot be read is skipped
// (one directory's failure does not end the walk of the others).
template <typename Visit>
void walk_tree(const fs::path& start, Visit&& visit) {
  std::vector<fs::path> pending{start};
  while (!pending.empty()) {
    const fs::path dir = std::move(pending.back());
    pending.pop_back();
    std::error_code ec;
    fs::directory_iterator it(dir, fs::directory_options::skip_permission_denied, ec);
    if (ec) continue;
    for (const fs::directory_iterator end; it != end; it.increment(ec)) {
      const fs::directory_entry& entry = *it;
      std::error_code type_ec;
      // The types come from the directory read itself where the file system gives them.
      if (!entry.is_symlink(type_ec) && entry.is_directory(type_ec)) {
        pending.push_back(entry.path());
      } else {
        visit(entry);
      }
    }
  }
}

}  // namespace

Result<FileListing> FileStore::list(const std::optional<std::string_view>& scope) const {
  fs::path start = root_;
  std::optional<std::string> reported_scope;
  if (scope) {
    auto resolved = resolve_for_write(root_, metadata_suffix_, *scope);
    if (!resolved) return fail(std::move(resolved.error()));
    if (!resolved->relative.empty()) {
      if (!names_directory(resolved->joined)) return fail(CoreError::NotFound(std::move(resolved->relative)));
      start = std::move(resolved->joined);
      reported_scope = std::move(resolved->relative);
    }
  }
  const std::optional<std::string> prefix = list_scope_prefix(reported_scope);
  const std::string_view scope_itself =
      prefix ? std::string_view(*prefix).substr(0, prefix->size() - 1) : std::string_view();

  FileListing listing;
  bool prefix_missing = false;
  walk_tree(start, [&](const fs::directory_entry& entry) {
    if (prefix_missing) return;
    std::error_code ec;
    if (!names_sidecar(entry.path().filename(), metadata_suffix_) || !entry.is_regular_file(ec)) return;
    if (!starts_with_components(entry.path(), root_)) {
      prefix_missing = true;
      return;
    }
    auto record = read_sidecar(entry.path());
    if (!record) return;
    if (prefix && record->relative_path != scope_itself && !record->relative_path.starts_with(*prefix)) return;
    listing.total_size_bytes += record->size_bytes;
    listing.files.push_back(std::move(*record));
  });
  if (prefix_missing) return fail(CoreError::Message("prefix not found"));

  std::stable_sort(listing.files.begin(), listing.files.end(),
                   [](const FileMetadata& a, const FileMetadata& b) { return a.relative_path < b.relative_path; });
  listing.scope = std::move(reported_scope);
  listing.file_count = listing.files.size();
  return listing;
}

}  // namespace velmora
