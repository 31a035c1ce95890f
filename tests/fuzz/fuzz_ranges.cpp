// Range specs and the two line operations, checked against the plain definitions:
// input = spec NUL content NUL replacement.
#include <algorithm>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "ranges/line_range.h"

namespace {

using velmora::ErrorKind;
using velmora::LineRange;

// The lines of a text, each with its line feed; a last piece without one is a line when not empty.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const std::size_t feed = text.find('\n');
    // For "ab\ncd" the feed sits at index 2, so the first line takes three characters "ab\n"; the
    // rest has no feed and is taken whole as "cd".
    const std::size_t length = feed == std::string_view::npos ? text.size() : feed + 1;
    lines.push_back(text.substr(0, length));
    text.remove_prefix(length);
  }
  return lines;
}

// Both ends are inclusive, so a reversed range such as {5, 2} holds no line, and {0, 0} holds none
// because line numbers begin at 1.
bool in_any(const std::vector<LineRange>& ranges, std::uint64_t line) {
  return std::any_of(ranges.begin(), ranges.end(),
                     [&](const LineRange& r) { return r.start <= line && line <= r.end; });
}

std::string slow_extract(std::string_view content, const std::vector<LineRange>& ranges) {
  std::string out;
  std::uint64_t number = 1;
  // Each line is kept at most once and in text order, even when several ranges cover it.
  for (std::string_view line : lines_of(content)) {
    if (in_any(ranges, number++)) out.append(line);
  }
  return out;
}

std::string slow_splice(std::string_view old_text, LineRange range, std::string_view replacement) {
  const auto lines = lines_of(old_text);
  std::string out;
  std::uint64_t number = 1;
  bool inserted = false;
  for (std::string_view line : lines) {
    if (!inserted && number >= range.start) {
      out.append(replacement);
      inserted = true;
    }
    if (number < range.start || number > range.end) out.append(line);
    ++number;
  }
  // When start lies beyond the last line, or the text has no lines, the replacement ends up at the
  // very end.
  if (!inserted) out.append(replacement);
  return out;
}

// Every rejection of a spec must carry one of these messages.
bool is_known_message(const std::string& text) {
  return text.starts_with("invalid start in '") || text.starts_with("invalid end in '") ||
         text == "line numbers are 1-indexed and must be >= 1" || text.starts_with("start (") ||
         text == "no valid ranges specified";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Missing fields come back empty, so an input without NUL bytes is all spec.
  const auto fields = velmora::fuzz::split_fields(velmora::fuzz::as_text(data, size), 3);
  const std::string_view spec = fields[0], content = fields[1], replacement = fields[2];

  auto parsed = velmora::parse_ranges(spec);
  if (!parsed) {
    FUZZ_CHECK(parsed.error().kind() == ErrorKind::InvalidRanges);
    FUZZ_CHECK(is_known_message(parsed.error().text()));
    return 0;
  }
  const std::vector<LineRange>& ranges = *parsed;
  FUZZ_CHECK(!ranges.empty());
  for (std::size_t i = 0; i < ranges.size(); ++i) {
    // Parsed ranges must start at 1 or later, never end before they start, and come sorted by
    // start.
    FUZZ_CHECK(1 <= ranges[i].start && ranges[i].start <= ranges[i].end);
    if (i > 0) FUZZ_CHECK(ranges[i - 1].start <= ranges[i].start);
  }

  FUZZ_CHECK(velmora::extract_ranges(content, ranges) == slow_extract(content, ranges));
  // The operations take any list, also unsorted and with empty or zero ranges.
  std::vector<LineRange> reversed(ranges.rbegin(), ranges.rend());
  reversed.push_back(LineRange{0, 0});
  reversed.push_back(LineRange{5, 2});
  FUZZ_CHECK(velmora::extract_ranges(content, reversed) == slow_extract(content, reversed));

  for (const LineRange& range : ranges) {
    FUZZ_CHECK(velmora::splice_range(content, range, replacement) == slow_splice(content, range, replacement));
  }
  // With no old text at all, the splice gives the replacement alone.
  FUZZ_CHECK(velmora::splice_range(std::nullopt, ranges.front(), replacement) == replacement);
  return 0;
}
