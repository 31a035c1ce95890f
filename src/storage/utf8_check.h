// Who checks that a read's text is UTF-8.
#pragma once

#include "error/core_error.h"

namespace velmora {

// A caller that decodes the text strictly anyway (the extension module making a `str`) asks
// for ByCaller, so that a large text is not checked twice. Only a whole read that hands the
// stored bytes straight back honours it: ranges and hooks work on checked text, and a store
// that checks its values on the way in (MySQL) keeps doing so.
enum class Utf8Check { InRead, ByCaller };

// What a read reports for stored bytes that are not UTF-8; a ByCaller caller whose decode
// fails reports this.
inline CoreError stored_text_not_utf8() { return CoreError::Io(IoError::invalid_utf8()); }

}  // namespace velmora
