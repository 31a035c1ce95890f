/*
 * Moves records between sidecar files and their text. Reading opens the name beneath a directory
 * descriptor, takes the regular file's size, reads the content as UTF-8 and deserializes it.
 * Writing serializes first, then either stages a new file or overwrites an open one. Failures
 * become CoreError values: a missing file stays NotFound, and a parse error is prefixed with the
 * shown path.
 */
#include "metadata/sidecar_file.h"

#include "metadata/sidecar.h"
#include "platform/fd_io.h"
#include "platform/regular_file.h"
#include "util/text.h"

namespace velmora {

Result<FileMetadata> read_sidecar(int dir, const std::string& name, const std::filesystem::path& dir_shown) {
  auto file = open_for_reading_at(dir, name);
  if (!file) {
    // Only a not-found error becomes NotFound; every other open failure is an Io error.
    if (file.error().is_not_found()) return fail(CoreError::NotFound(path_display(dir_shown / name)));
    return fail(CoreError::Io(std::move(file.error())));
  }
  return read_sidecar_from(file->get(), dir_shown / name);
}

Result<FileMetadata> read_sidecar_from(int fd, const std::filesystem::path& shown) {
  auto size = regular_file_size(fd);
  if (!size) return fail(CoreError::Io(std::move(size.error())));
  auto text = read_all_utf8(fd, *size);
  if (!text) return fail(CoreError::Io(std::move(text.error())));
  auto metadata = deserialize_metadata(*text);
  if (!metadata) return fail(CoreError::Message("invalid metadata " + path_display(shown) + ": " + metadata.error()));
  return std::move(*metadata);
}

Result<StagedFile> write_sidecar(const FileMetadata& metadata, int dir, const std::string& name,
                                 const FileToReplace* previous, bool keep_all_required, bool unnamed) {
  // Serializing before staging means that a record which cannot be written leaves no staged file
  // behind.
  auto text = serialize_metadata(metadata);
  if (!text) return fail(std::move(text.error()));
  auto staged = StagedFile::create(dir, name, previous, keep_all_required, unnamed);
  if (!staged) return fail(CoreError::Io(std::move(staged.error())));
  if (auto written = staged->write(*text); !written) return fail(CoreError::Io(std::move(written.error())));
  return std::move(*staged);
}

Result<void> write_sidecar_in_place(const FileMetadata& metadata, int file) {
  // Serializing first leaves the open file untouched when the record cannot be written.
  auto text = serialize_metadata(metadata);
  if (!text) return fail(std::move(text.error()));
  if (auto written = overwrite_whole_file(file, *text); !written)
    return fail(CoreError::Io(std::move(written.error())));
  return {};
}

}  // namespace velmora
