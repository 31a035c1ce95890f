// The digest of a stored file's content.
#pragma once

#include <string>
#include <string_view>

namespace velmora {

// SHA-256 as 64 lowercase hexadecimal digits.
std::string sha256_hex(std::string_view content);

}  // namespace velmora
