/*
 * Tests whether one path begins with another by comparing whole std::filesystem::path elements, so
 * /data2/x fails against /data while /data/x passes.
 */
#include "paths/components.h"

namespace velmora {

bool starts_with_components(const std::filesystem::path& path, const std::filesystem::path& prefix) {
  auto prefix_it = prefix.begin();
  auto prefix_end = prefix.end();
  auto path_it = path.begin();
  const auto path_end = path.end();
  // path_it advances in step with prefix_it; a path shorter than the prefix fails at its end.
  for (; prefix_it != prefix_end; ++prefix_it, ++path_it) {
    if (prefix_it->empty() && std::next(prefix_it) == prefix_end) break;  // "dir/" ends in an empty element
    if (path_it == path_end || *path_it != *prefix_it) return false;
  }
  return true;
}

}  // namespace velmora
