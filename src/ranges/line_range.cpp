#include "ranges/line_range.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "util/digits.h"
#include "util/text.h"

namespace velmora {

namespace {

// An optional single "+", then one or more ASCII digits; anything else, or a value
// above the largest 64-bit unsigned number, is no number.
std::optional<std::uint64_t> parse_line_number(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  return parse_decimal_u64(text);
}

Result<LineRange> parse_piece(std::string_view piece) {
  std::string_view start_text = piece;
  std::string_view end_text = piece;
  if (const auto hyphen = piece.find('-'); hyphen != std::string_view::npos) {
    start_text = trim_unicode_whitespace(piece.substr(0, hyphen));
    end_text = trim_unicode_whitespace(piece.substr(hyphen + 1));
  }
  const auto start = parse_line_number(start_text);
  if (!start) return fail(CoreError::InvalidRanges("invalid start in '" + std::string(piece) + "'"));
  const auto end = parse_line_number(end_text);
  if (!end) return fail(CoreError::InvalidRanges("invalid end in '" + std::string(piece) + "'"));
  if (*start == 0 || *end == 0) return fail(CoreError::InvalidRanges("line numbers are 1-indexed and must be >= 1"));
  if (*end < *start) {
    return fail(CoreError::InvalidRanges("start (" + std::to_string(*start) + ") must be <= end (" +
                                         std::to_string(*end) + ")"));
  }
  return LineRange{*start, *end};
}

// The offset just past `count` more lines from `pos`, or the end of the text when it
// holds fewer. Each step is one memchr, so a walk over the whole text stays linear.
std::size_t skip_lines(std::string_view text, std::size_t pos, std::uint64_t count) {
  while (count > 0 && pos < text.size()) {
    const void* feed = std::memchr(text.data() + pos, '\n', text.size() - pos);
    if (feed == nullptr) return text.size();
    pos = static_cast<std::size_t>(static_cast<const char*>(feed) - text.data()) + 1;
    --count;
  }
  return pos;
}

}  // namespace

Result<std::vector<LineRange>> parse_ranges(std::string_view spec) {
  // The white-space trim decodes UTF-8 and must never see a broken sequence; bad bytes
  // become U+FFFD, which no number accepts, so such a piece still fails with its message.
  std::string repaired;
  if (!is_valid_utf8(spec)) {
    repaired = utf8_lossy(spec);
    spec = repaired;
  }
  std::vector<LineRange> ranges;
  std::size_t begin = 0;
  while (begin <= spec.size()) {
    std::size_t comma = spec.find(',', begin);
    if (comma == std::string_view::npos) comma = spec.size();
    const std::string_view piece = trim_unicode_whitespace(spec.substr(begin, comma - begin));
    if (!piece.empty()) {
      auto range = parse_piece(piece);
      if (!range) return fail(std::move(range.error()));
      ranges.push_back(*range);
    }
    begin = comma + 1;
  }
  if (ranges.empty()) return fail(CoreError::InvalidRanges("no valid ranges specified"));
  std::stable_sort(ranges.begin(), ranges.end(),
                   [](const LineRange& a, const LineRange& b) { return a.start < b.start; });
  return ranges;
}

std::string extract_ranges(std::string_view content, const std::vector<LineRange>& ranges) {
  const auto by_start = [](const LineRange& a, const LineRange& b) { return a.start < b.start; };
  // Parsed lists arrive sorted; only an unsorted list pays for a sorted copy.
  std::vector<LineRange> sorted_copy;
  const std::vector<LineRange>* sorted = &ranges;
  if (!std::is_sorted(ranges.begin(), ranges.end(), by_start)) {
    sorted_copy = ranges;
    std::stable_sort(sorted_copy.begin(), sorted_copy.end(), by_start);
    sorted = &sorted_copy;
  }

  std::string result;
  std::uint64_t line = 1;  // number of the line that starts at `pos`
  std::size_t pos = 0;
  auto next = sorted->begin();
  while (next != sorted->end() && pos < content.size()) {
    // Merge every range that overlaps or touches the current run into one run of lines,
    // so each selected line is copied once and in file order.
    std::uint64_t run_start = std::max<std::uint64_t>(next->start, 1);
    std::uint64_t run_end = next->end;
    for (++next; next != sorted->end(); ++next) {
      if (run_end < run_start) {
        // An empty range selects nothing; start over with the next one.
        run_start = std::max<std::uint64_t>(next->start, 1);
        run_end = next->end;
        continue;
      }
      if (run_end != std::numeric_limits<std::uint64_t>::max() && next->start > run_end + 1) break;
      run_end = std::max(run_end, next->end);
    }
    if (run_end < run_start || run_end < line) continue;
    run_start = std::max(run_start, line);
    pos = skip_lines(content, pos, run_start - line);
    const std::size_t run_begin = pos;
    pos = skip_lines(content, pos, run_end - run_start + 1);
    result.append(content.substr(run_begin, pos - run_begin));
    line = run_end == std::numeric_limits<std::uint64_t>::max() ? run_end : run_end + 1;
  }
  return result;
}

std::string splice_range(const std::optional<std::string_view>& old_text, LineRange range,
                         std::string_view replacement) {
  const std::string_view text = old_text.value_or(std::string_view{});
  // The kept lines before the range end where line `start` begins (or at the end of a
  // shorter text); the kept lines after it begin past line `end`.
  const std::uint64_t lines_before = range.start == 0 ? 0 : range.start - 1;
  const std::size_t insert_at = skip_lines(text, 0, lines_before);
  const std::size_t resume_at =
      range.end < lines_before ? insert_at : skip_lines(text, insert_at, range.end - lines_before);

  std::string result;
  result.reserve(insert_at + replacement.size() + (text.size() - resume_at));
  result.append(text.substr(0, insert_at));
  result.append(replacement);
  result.append(text.substr(resume_at));
  return result;
}

}  // namespace velmora
