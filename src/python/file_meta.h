// FileMeta: the read-only Python form of one metadata record.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "metadata/file_metadata.h"
#include "python/py_support.h"

namespace velmora::python {

struct FileMetaRecord {
  std::string relative_path;
  std::string created_by;
  std::string desc;
  // Kept as instants and shown as RFC 3339 text only when read: a listing of many
  // files formats nothing until a getter asks.
  DateTime created_at;
  DateTime updated_at;
  std::uint64_t size_bytes = 0;
  std::optional<std::string> sha256;
};

FileMetaRecord to_file_meta(FileMetadata metadata);

// Borrowed reference to the process-wide type (nullptr with an exception set on failure).
PyObject* file_meta_type();

// A new FileMeta object owning the record.
PyObject* new_file_meta(FileMetaRecord record);

}  // namespace velmora::python
