// The waiter thread of a hook run: collects the output and the exit status.
#pragma once

#include <expected>
#include <latch>
#include <memory>
#include <string>

#include "error/core_error.h"
#include "hooks/child_slot.h"
#include "hooks/result_channel.h"
#include "platform/pipe.h"

namespace velmora {

struct HookOutcome {
  int wait_status = 0;  // as waitpid reports it
  std::string output;
  std::string errors;
};

// An outcome, or the error of waiting for the process.
using WaiterMessage = std::expected<HookOutcome, IoError>;
using WaiterChannel = OneShotChannel<WaiterMessage>;

// The waiter's descriptors: our ends of the output and error pipes, and the
// cancel event (signalled by the caller when it gives up on the run: the waiter
// never depends on every holder of the output pipes hanging up). The event is
// shared with the caller, which signals it. Releasing them counts `released`
// down once, so the caller can make sure no descriptor of a run outlives the run.
class WaiterPipes {
 public:
  WaiterPipes(ForkPrivateFd output, ForkPrivateFd errors, std::shared_ptr<const ForkPrivateFd> cancel,
              std::shared_ptr<std::latch> released)
      : output_(std::move(output)),
        errors_(std::move(errors)),
        cancel_(std::move(cancel)),
        released_(std::move(released)) {}
  WaiterPipes(WaiterPipes&&) noexcept = default;
  WaiterPipes& operator=(WaiterPipes&&) = delete;
  ~WaiterPipes() { release(); }

  int output() const { return output_.get(); }
  int errors() const { return errors_.get(); }
  int cancel() const { return cancel_ ? cancel_->get() : -1; }
  void close_output() { output_.reset(); }
  void close_errors() { errors_.reset(); }
  void release();

 private:
  ForkPrivateFd output_;
  ForkPrivateFd errors_;
  std::shared_ptr<const ForkPrivateFd> cancel_;
  std::shared_ptr<std::latch> released_;
};

// Reads standard output and standard error to their ends at the same time,
// releases the pipes, waits for the process and sends one message. When
// cancelled it stops reading at once. Sends nothing only if it fails itself
// (out of memory), which the receiver sees as a closed channel.
void hook_waiter(std::shared_ptr<ChildSlot> child, WaiterPipes pipes, WaiterChannel::Sender sender) noexcept;

}  // namespace velmora
