// Metadata queries that follow symbolic links, as the store's checks need them. A path
// with a NUL byte has no metadata (the kernel would only see the part before it).
#pragma once

#include <sys/stat.h>

#include <filesystem>

#include "paths/paths.h"

namespace velmora {

inline bool metadata_readable(const std::filesystem::path& path) {
  struct stat st;
  return !contains_nul(path) && ::stat(path.c_str(), &st) == 0;
}

inline bool names_directory(const std::filesystem::path& path) {
  struct stat st;
  return !contains_nul(path) && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

inline bool names_regular_file(const std::filesystem::path& path) {
  struct stat st;
  return !contains_nul(path) && ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace velmora
