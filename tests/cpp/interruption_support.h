// A stand-in for the host's Ctrl-C in tests of waits that a CallInterruption can end.
#pragma once

#include <atomic>
#include <chrono>
#include <optional>
#include <thread>

#include "platform/call_interruption.h"

namespace velmora::testing_support {

// Answers true once `after` has passed since it was made, as a Ctrl-C pressed meanwhile would.
class InterruptAfter final : public CallInterruption {
 public:
  explicit InterruptAfter(std::chrono::milliseconds after) : at_(std::chrono::steady_clock::now() + after) {}
  bool interrupted() override {
    ++questions_;
    return std::chrono::steady_clock::now() >= at_;
  }
  int questions() const { return questions_; }

 private:
  std::chrono::steady_clock::time_point at_;
  std::atomic<int> questions_ = 0;
};

// Runs `work` on a thread of its own with `interruption` in scope, as the extension module runs a
// call of Python's main thread.
template <typename Work>
auto run_interruptible(CallInterruption* interruption, Work work) {
  std::optional<decltype(work())> result;
  std::thread caller([&] {
    InterruptionScope scope(interruption);
    result.emplace(work());
  });
  caller.join();
  return std::move(*result);
}

}  // namespace velmora::testing_support
