// The name suffix of a metadata sidecar: the default of the file backend's
// metadata_suffix, and the fixed suffix that the MySQL store refuses in paths.
#pragma once

#include <string_view>

namespace velmora {

inline constexpr std::string_view kMetadataSidecarSuffix = ".meta.yaml";

}  // namespace velmora
