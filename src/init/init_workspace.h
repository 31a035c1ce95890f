// Creates a new workspace: the starter config.yaml and the data directory or the MySQL schema.
#pragma once

#include <optional>
#include <string_view>

#include "error/core_error.h"

namespace velmora {

Result<void> init_workspace(const std::optional<std::string_view>& target, std::string_view backend);

}  // namespace velmora
