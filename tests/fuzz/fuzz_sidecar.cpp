// Sidecar YAML: whatever text deserialize_metadata accepts must write back and read back
// as the same record; any record with valid UTF-8 texts must survive serialise + read.
// The fast reader of our own layout must take every text we write, and whatever text it
// takes, the general reader must read as the same record. Both writers, the layout writer
// and libyaml's emitter, must write texts that the general reader reads as the record.
//
// Input, first byte even: a sidecar text. Odd: a record, built from the rest as
// relative_path NUL created_by NUL desc NUL sha256 NUL eight bytes of times.
#include <cstring>
#include <string>

#include "fuzz_support.h"
#include "metadata/sidecar.h"
#include "metadata/sidecar_layout.h"
#include "metadata/sidecar_yaml.h"
#include "util/text.h"

namespace {

using velmora::DateTime;
using velmora::FileMetadata;

bool same_record(const FileMetadata& a, const FileMetadata& b) {
  return a.relative_path == b.relative_path && a.created_by == b.created_by && a.desc == b.desc &&
         a.created_at == b.created_at && a.updated_at == b.updated_at && a.size_bytes == b.size_bytes &&
         a.sha256 == b.sha256;
}

void check_round_trip(const FileMetadata& record) {
  auto text = velmora::serialize_metadata(record);
  FUZZ_CHECK(text.has_value());
  FUZZ_CHECK(velmora::is_valid_utf8(*text));
  auto again = velmora::deserialize_metadata(*text);
  if (!again) std::fprintf(stderr, "reading back failed: %s\n--- text:\n%s\n", again.error().c_str(), text->c_str());
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(same_record(record, *again));
  auto fast = velmora::read_sidecar_layout(*text);
  FUZZ_CHECK(fast.has_value());
  FUZZ_CHECK(same_record(record, *fast));

  auto emitted = velmora::emit_sidecar_yaml(record);
  FUZZ_CHECK(emitted.has_value());
  auto from_emitter = velmora::read_sidecar_yaml(*emitted);
  FUZZ_CHECK(from_emitter.has_value());
  FUZZ_CHECK(same_record(record, *from_emitter));
  if (auto layout = velmora::write_sidecar_layout(record)) {
    FUZZ_CHECK(*layout == *text);
    auto from_layout = velmora::read_sidecar_yaml(*layout);
    FUZZ_CHECK(from_layout.has_value());
    FUZZ_CHECK(same_record(record, *from_layout));
  }
}

void check_readers_agree(std::string_view text) {
  auto fast = velmora::read_sidecar_layout(text);
  if (!fast) return;
  auto parsed = velmora::read_sidecar_yaml(text);
  FUZZ_CHECK(parsed.has_value());
  FUZZ_CHECK(same_record(*fast, *parsed));
}

// A date-time within years 0001..9999, any sub-second part, offsets within +-23:59.
DateTime date_time_from(std::string_view bytes, std::size_t at) {
  std::uint64_t raw = 0;
  for (std::size_t i = 0; i < 8 && at + i < bytes.size(); ++i) {
    raw |= static_cast<std::uint64_t>(static_cast<unsigned char>(bytes[at + i])) << (8 * i);
  }
  constexpr std::int64_t kFirst = -62135596800;  // 0001-01-01T00:00:00Z
  constexpr std::int64_t kSpan = 253402300799 - kFirst;
  DateTime value;
  value.unix_seconds = kFirst + static_cast<std::int64_t>(raw % static_cast<std::uint64_t>(kSpan));
  const unsigned sub = static_cast<unsigned>((raw >> 40) % 4);
  value.nanos = sub == 0 ? 0 : static_cast<std::uint32_t>((raw >> 8) % 1000000000u);
  if (sub == 1) value.nanos -= value.nanos % 1000000;
  value.offset_seconds = static_cast<std::int32_t>((raw >> 48) % (2 * 1439 + 1)) * 60 - 1439 * 60;
  // An instant whose local wall time leaves the four-digit years cannot be written.
  if (value.unix_seconds + value.offset_seconds < kFirst) value.offset_seconds = 0;
  if (value.unix_seconds + value.offset_seconds > 253402300799) value.offset_seconds = 0;
  return value;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view input = velmora::fuzz::as_text(data + 1, size - 1);

  if (data[0] % 2 == 0) {
    check_readers_agree(input);
    auto record = velmora::deserialize_metadata(input);
    if (record) check_round_trip(*record);
    return 0;
  }

  // Texts of a record come from Python strings: always valid UTF-8, NUL and controls included.
  const auto fields = velmora::fuzz::split_fields(input, 5);
  for (std::size_t i = 0; i < 4; ++i) {
    if (!velmora::is_valid_utf8(fields[i])) return 0;
  }
  FileMetadata record;
  record.relative_path = fields[0];
  record.created_by = fields[1];
  record.desc = fields[2];
  if (!fields[3].empty()) record.sha256 = std::string(fields[3]);
  record.created_at = date_time_from(fields[4], 0);
  record.updated_at = date_time_from(fields[4], 3);
  record.size_bytes = fields[4].size() > 8 ? ~std::uint64_t{0} / (fields[4].size() - 8) : 0;
  check_round_trip(record);
  return 0;
}
