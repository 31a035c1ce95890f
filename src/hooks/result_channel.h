// A channel that carries exactly one message from one sender to one receiver.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace velmora {

template <typename T>
class OneShotChannel {
  // Shared by exactly one Sender and one Receiver; the mutex guards message and sender_gone, and
  // changed is notified when the sender closes.
  struct State {
    std::mutex mutex;
    std::condition_variable changed;
    std::optional<T> message;
    // Set by close whether or not a message was stored; the receiver waits on this flag, not on
    // the message.
    bool sender_gone = false;
  };

 public:
  class Sender {
   public:
    explicit Sender(std::shared_ptr<State> state) : state_(std::move(state)) {}
    Sender(Sender&&) noexcept = default;
    Sender& operator=(Sender&&) = delete;
    Sender(const Sender&) = delete;
    Sender& operator=(const Sender&) = delete;
    // A sender that goes away without sending closes the channel.
    ~Sender() { close(); }

    // Dropped silently when the receiver is gone.
    void send(T message) {
      // After a send or a close the state is dropped, so a second send does nothing.
      if (!state_) return;
      {
        std::lock_guard lock(state_->mutex);
        state_->message.emplace(std::move(message));
      }
      // The message is stored before sender_gone is set, so a receiver woken by this close never
      // finds the channel closed without it.
      close();
    }

   private:
    void close() {
      if (!state_) return;
      {
        std::lock_guard lock(state_->mutex);
        state_->sender_gone = true;
      }
      // Notified outside the lock; state_ is reset only afterwards, so the State is still alive
      // during the call.
      state_->changed.notify_all();
      state_.reset();
    }
    std::shared_ptr<State> state_;
  };

  enum class Status { Received, Closed, TimedOut };
  struct Received {
    Status status;
    std::optional<T> message;  // present only with Status::Received
  };

  class Receiver {
   public:
    explicit Receiver(std::shared_ptr<State> state) : state_(std::move(state)) {}

    template <typename Clock, typename Duration>
    Received receive_until(std::chrono::time_point<Clock, Duration> deadline) {
      std::unique_lock lock(state_->mutex);
      // The predicate skips spurious wake-ups and returns at once if the sender already closed
      // before this call.
      if (!state_->changed.wait_until(lock, deadline, [&] { return state_->sender_gone; })) {
        return {Status::TimedOut, std::nullopt};
      }
      if (!state_->message) return {Status::Closed, std::nullopt};
      // exchange moves the message out, so a later receive on the same channel reports Closed.
      return {Status::Received, std::exchange(state_->message, std::nullopt)};
    }

   private:
    std::shared_ptr<State> state_;
  };

  // Both ends share one State, which lives until the last of them is destroyed.
  static std::pair<Sender, Receiver> open() {
    auto state = std::make_shared<State>();
    return {Sender(state), Receiver(state)};
  }
};

}  // namespace velmora
