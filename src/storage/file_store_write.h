// FileStore::write in its steps: stage the data, stage the sidecar, place both, undo.
#pragma once

#include <functional>
#include <optional>
#include <string_view>

#include "error/core_error.h"
#include "ranges/line_range.h"
#include "storage/file_store.h"

namespace velmora {

// Faults put in a write's way, for tests of its undo.
struct WriteFaults {
  // Runs in place of the sidecar's placement: the error that it returns (none: no fault) is
  // reported as that placement's failure.
  std::function<std::optional<IoError>()> sidecar_placement;
};

// One write of `store` (FileStore::write), with `faults` put in its way.
Result<void> write_stored_file(const FileStore& store, std::string_view path, const std::optional<LineRange>& range,
                               std::string_view content, std::string_view created_by, std::string_view desc,
                               const WriteFaults& faults);

}  // namespace velmora
