// Whole-component prefix tests on paths, so that /data2 never counts as inside /data.
#pragma once

#include <filesystem>

namespace velmora {

// True when `path` begins with every component of `prefix`, compared component by
// component. A trailing separator on `prefix` (an empty last component) is ignored.
bool starts_with_components(const std::filesystem::path& path, const std::filesystem::path& prefix);

}  // namespace velmora
