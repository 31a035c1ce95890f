// Reading a directory's entries through a descriptor, one at a time.
#pragma once

#include <dirent.h>

#include <expected>
#include <memory>
#include <optional>
#include <string_view>

#include "platform/os_result.h"

namespace velmora {

// What an entry is, as far as the listing cares; Unknown where the file system does not say
// (entry_type_at then asks).
enum class EntryType { Directory, Regular, Link, Other, Unknown };

struct DirectoryEntry {
  std::string_view name;  // valid until the next read of the stream
  EntryType type;
};

class DirectoryStream {
 public:
  // The directory `name` in `parent`, opened for reading, never through a symbolic link
  // (close-on-exec).
  static OsResult<DirectoryStream> open(int parent, const char* name);

  // The next entry ("." and ".." included), nothing at the end, or the error of a read that
  // failed part way.
  OsResult<std::optional<DirectoryEntry>> next();

  // The directory's descriptor, for lookups of its entries.
  int fd() const;

 private:
  struct Closer {
    void operator()(DIR* dir) const;
  };
  explicit DirectoryStream(DIR* stream) : stream_(stream) {}
  std::unique_ptr<DIR, Closer> stream_;
};

// The type of `name` in `dir`, judged as itself (a link is not followed).
OsResult<EntryType> entry_type_at(int dir, const char* name);

}  // namespace velmora
