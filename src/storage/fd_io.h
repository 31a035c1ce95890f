// Whole-file reads and rewrites through an open (and locked) descriptor.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "error/core_error.h"

namespace velmora {

// The file's whole content as UTF-8 text: one fstat to size the buffer, then reads to the
// end of the file. Bytes that are not UTF-8 give IoError::invalid_utf8().
std::expected<std::string, IoError> read_utf8_text(int fd);

// Makes the file hold exactly `text`, whatever its length was before.
std::expected<void, IoError> replace_content(int fd, std::string_view text);

}  // namespace velmora
