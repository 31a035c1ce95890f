// What a platform function returns: its value, or the operating system's error.
#pragma once

#include <expected>

#include "error/core_error.h"

namespace velmora {

template <class T>
using OsResult = std::expected<T, IoError>;

}  // namespace velmora
