// The reserved form of the names that the store stages new files under: ".velmora-", 16
// lowercase hexadecimal digits, ".tmp", and at most one "~" after it. No stored file, sidecar
// or directory has such a name.
#pragma once

#include <string_view>

namespace velmora {

inline bool is_staging_name(std::string_view name) {
  constexpr std::string_view kStart = ".velmora-";
  constexpr std::string_view kEnd = ".tmp";
  constexpr std::size_t kDigits = 16;
  if (!name.starts_with(kStart)) return false;
  name.remove_prefix(kStart.size());
  if (name.size() < kDigits + kEnd.size()) return false;
  for (std::size_t i = 0; i < kDigits; ++i) {
    const char c = name[i];
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  name.remove_prefix(kDigits);
  return name == kEnd || name == ".tmp~";
}

}  // namespace velmora
