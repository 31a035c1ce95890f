/*
 * Name rules shared by the store's operations: spotting names kept for staging files, sorting open
 * errors into "no file here", checking whether a name still leads to the file that was locked,
 * bounding path and name lengths before anything is made, and forming a sidecar's name. The
 * functions keep no state, so they may be called in any order.
 */
#include "storage/stored_name_rules.h"

#include "platform/file_status.h"
#include "platform/os_errors.h"
#include "platform/staging_name.h"

namespace velmora {

// Splits at each '/' and tests every component, the last one both as it stands and with `suffix`
// appended. For example, "a/b" with ".s" tests "a", then "b", then "b.s". An empty suffix skips
// the appended test.
bool names_staging_file(std::string_view normalized, std::string_view suffix) {
  std::size_t start = 0;
  for (;;) {
    const std::size_t slash = normalized.find('/', start);
    const std::string_view component =
        normalized.substr(start, slash == std::string_view::npos ? slash : slash - start);
    if (is_staging_name(component)) return true;
    if (slash == std::string_view::npos) {
      return !suffix.empty() && is_staging_name(std::string(component).append(suffix));
    }
    start = slash + 1;
  }
}

bool names_special_file(const IoError& error) { return is_special_file_without_driver(error); }

// Each of these errors means there is no regular file to act on. Any other error is left for the
// caller to report as a failure.
bool names_no_file(const IoError& error) {
  return error.is_not_found() || is_not_directory(error) || is_a_directory(error) || is_name_too_long(error) ||
         is_link_refused(error) || names_special_file(error);
}

Result<NameNow> where_name_leads(const BeneathName& at, const FileStatus& locked, bool follow_link) {
  auto current = follow_link ? status_at_following(at.dir, at.name) : status_at(at.dir, at.name);
  if (!current) {
    // A missing name, or a path component that is no longer a directory, counts as Gone. Every
    // other stat failure is passed on as an I/O error.
    if (current.error().is_not_found() || is_not_directory(current.error())) return NameNow::Gone;
    return fail(CoreError::Io(std::move(current.error())));
  }
  return current->same_file(locked) ? NameNow::LeadsToLocked : NameNow::LeadsElsewhere;
}

Result<void> check_name_lengths(const std::filesystem::path& root, std::string_view normalized,
                                std::string_view suffix) {
  // The 1 counts the slash that joins root and path, and the suffix makes room for the sidecar's
  // longer path. A total equal to kMaxPathLength is refused as well.
  if (root.native().size() + 1 + normalized.size() + suffix.size() >= kMaxPathLength) {
    return fail(CoreError::Io(name_too_long_error()));
  }
  std::size_t start = 0;
  for (;;) {
    const std::size_t slash = normalized.find('/', start);
    const std::size_t end = slash == std::string_view::npos ? normalized.size() : slash;
    // Only the last component gains the suffix. For example, "ab/cd" with ".x" checks "ab" at 2
    // and "cd" at 2 + 2 = 4.
    const std::size_t extra = slash == std::string_view::npos ? suffix.size() : 0;
    if (end - start + extra > kMaxNameLength) return fail(CoreError::Io(name_too_long_error()));
    if (slash == std::string_view::npos) return {};
    start = slash + 1;
  }
}

std::string sidecar_name(const BeneathName& data, std::string_view suffix) {
  std::string name;
  name.reserve(data.name.size() + suffix.size());
  name.append(data.name).append(suffix);
  return name;
}

bool cannot_make_beside(const IoError& error) { return is_not_permitted(error); }

}  // namespace velmora
