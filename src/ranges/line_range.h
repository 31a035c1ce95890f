// Line ranges: the "1-10,20-30" spec, and cutting or replacing lines of a text.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error/core_error.h"

namespace velmora {

// One inclusive run of 1-indexed line numbers.
struct LineRange {
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  bool operator==(const LineRange&) const = default;
};

// At least one range, stably sorted by start; failures are InvalidRanges.
Result<std::vector<LineRange>> parse_ranges(std::string_view spec);

// The lines of `content` that lie in any range, in file order, each at most once.
std::string extract_ranges(std::string_view content, const std::vector<LineRange>& ranges);

// `old_text` (absent: no lines) with lines start..end replaced by `replacement`.
std::string splice_range(const std::optional<std::string_view>& old_text, LineRange range,
                         std::string_view replacement);

}  // namespace velmora
