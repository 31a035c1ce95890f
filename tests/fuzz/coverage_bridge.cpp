// Feeds GCC's -fsanitize-coverage=trace-pc hook into libFuzzer's inline 8-bit counters.
//
// GCC calls __sanitizer_cov_trace_pc() at the start of every basic block. Each call is
// turned into an AFL-style edge (this block's id mixed with the previous one's) and counted
// in one table that the engine registers as a module at start-up; the engine then scores
// inputs by the edges they reach and how often, as it does for clang's own counters.
#include <cstddef>
#include <cstdint>

extern "C" {
void __sanitizer_cov_8bit_counters_init(std::uint8_t* start, std::uint8_t* stop);
extern const char __executable_start;  // from the linker: block ids stay the same from run to run
}

namespace {

constexpr std::size_t kEdgeSlots = std::size_t{1} << 18;

alignas(64) std::uint8_t edge_counters[kEdgeSlots];
thread_local std::uintptr_t previous_block;

__attribute__((constructor)) void register_edge_counters() {
  __sanitizer_cov_8bit_counters_init(edge_counters, edge_counters + kEdgeSlots);
}

}  // namespace

extern "C" void __sanitizer_cov_trace_pc() {
  const auto pc = reinterpret_cast<std::uintptr_t>(__builtin_return_address(0)) -
                  reinterpret_cast<std::uintptr_t>(&__executable_start);
  const std::uintptr_t block = (pc * 0x9E3779B97F4A7C15ull) >> 40;
  ++edge_counters[(block ^ previous_block) & (kEdgeSlots - 1)];
  previous_block = block >> 1;
}

// GCC's trace-cmp also reports floating-point comparisons, which the engine has no hooks
// for; integer comparisons are what guide it.
extern "C" void __sanitizer_cov_trace_cmpf(float, float) {}
extern "C" void __sanitizer_cov_trace_cmpd(double, double) {}
