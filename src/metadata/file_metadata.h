// The metadata record of a stored file, and a listing of such records.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "util/date_time.h"

namespace velmora {

struct FileMetadata {
  std::string relative_path;
  std::string created_by;
  std::string desc;
  DateTime created_at;
  DateTime updated_at;
  std::uint64_t size_bytes = 0;
  std::optional<std::string> sha256;  // 64 lowercase hex digits
};

struct FileListing {
  std::vector<FileMetadata> files;
  std::optional<std::string> scope;
  std::uint64_t file_count = 0;
  std::uint64_t total_size_bytes = 0;  // wraps modulo 2^64
};

}  // namespace velmora
