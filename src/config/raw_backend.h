// Choosing the backend record from the top-level keys that are not `hooks`.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "config/raw_config.h"
#include "yaml/document.h"

namespace velmora {

// One top-level key (as text) with its value, in document order.
struct BackendPair {
  std::string key;
  const yaml::Node* value;
};

// Tries, in order, a `backend` key holding a file or MySQL record, the pairs
// themselves as a file record, then as a MySQL record. Absent when none reads;
// why each failed is of no interest to anyone.
//
// The values must have been checked by RecordReader::check_kept_value, so
// aliases, tags and nesting need no care here.
std::optional<RawBackend> read_raw_backend(const std::vector<BackendPair>& pairs);

}  // namespace velmora
