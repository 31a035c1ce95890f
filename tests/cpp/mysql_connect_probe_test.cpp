// The probe that asks the network once more why a connection to the server failed. A signal that
// interrupts its connect() must not end the attempt: the kernel goes on connecting. A second
// connect() would wait a whole time-out afresh and, when that passed, answer EALREADY, which is no
// reason at all; the probe waits for the first one instead, within the one time-out.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <thread>
#include <vector>

#include "error/os_error.h"
#include "loopback_listener.h"
#include "storage/mysql/connect_probe.h"

namespace velmora {
namespace {

using namespace std::chrono_literals;

std::atomic<int> interruptions{0};
void count_interruption(int) { interruptions.fetch_add(1); }

// A listener on 127.0.0.1 whose accept queue is full, so that a new connect() blocks (the kernel
// drops its SYNs) until `drain()` starts accepting.
class FullListener {
 public:
  FullListener() {
    testing_support::LoopbackListener listener = testing_support::listen_on_loopback(0);
    listener_ = listener.fd;
    if (listener.port == 0) return;
    port_ = listener.port;
    // The queue of a backlog of 0 holds one connection; the second waits unanswered.
    for (int i = 0; i < 2; ++i) {
      const int client = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      connect(client, reinterpret_cast<sockaddr*>(&listener.address), sizeof listener.address);
      fillers_.push_back(client);
    }
    std::this_thread::sleep_for(100ms);
  }
  ~FullListener() {
    stop_ = true;
    if (drainer_.joinable()) drainer_.join();
    for (int fd : fillers_) close(fd);
    for (int fd : accepted_) close(fd);
    if (listener_ >= 0) close(listener_);
  }
  FullListener(const FullListener&) = delete;
  FullListener& operator=(const FullListener&) = delete;

  std::uint16_t port() const { return port_; }

  // Accepts every connection from now on, on a thread of its own.
  void drain() {
    drainer_ = std::thread([this] {
      while (!stop_) {
        pollfd watched{listener_, POLLIN, 0};
        if (poll(&watched, 1, 20) <= 0) continue;
        const int accepted = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (accepted >= 0) accepted_.push_back(accepted);
      }
    });
  }

 private:
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::vector<int> fillers_;
  std::vector<int> accepted_;  // touched by the drainer only until it is joined
  std::atomic<bool> stop_{false};
  std::thread drainer_;
};

TEST(MysqlConnectProbe, AConnectInterruptedByASignalIsWaitedForNotRepeated) {
  struct sigaction action {};
  action.sa_handler = count_interruption;
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0;  // no SA_RESTART: the blocked connect() returns EINTR
  struct sigaction previous {};
  ASSERT_EQ(sigaction(SIGUSR1, &action, &previous), 0);
  interruptions = 0;

  FullListener listener;
  const pthread_t prober = pthread_self();
  std::thread interrupter([&] {
    std::this_thread::sleep_for(300ms);
    pthread_kill(prober, SIGUSR1);
    std::this_thread::sleep_for(200ms);
    listener.drain();
  });
  const std::optional<IoError> error = probe_connect_error("127.0.0.1", listener.port(), 20s);
  interrupter.join();
  sigaction(SIGUSR1, &previous, nullptr);

  EXPECT_EQ(interruptions.load(), 1);
  EXPECT_FALSE(error.has_value()) << "the probe reported " << error->display();
}

TEST(MysqlConnectProbe, AnInterruptedConnectThatNeverCompletesTimesOut) {
  struct sigaction action {};
  action.sa_handler = count_interruption;
  sigemptyset(&action.sa_mask);
  struct sigaction previous {};
  ASSERT_EQ(sigaction(SIGUSR1, &action, &previous), 0);
  interruptions = 0;

  FullListener listener;  // never drained
  const pthread_t prober = pthread_self();
  std::thread interrupter([&] {
    std::this_thread::sleep_for(300ms);
    pthread_kill(prober, SIGUSR1);
  });
  const auto started = std::chrono::steady_clock::now();
  const std::optional<IoError> error = probe_connect_error("127.0.0.1", listener.port(), 2s);
  const auto took = std::chrono::steady_clock::now() - started;
  interrupter.join();
  sigaction(SIGUSR1, &previous, nullptr);

  EXPECT_EQ(interruptions.load(), 1);
  ASSERT_TRUE(error.has_value());
  EXPECT_EQ(error->display(), os_error_display(ETIMEDOUT));
  // The time-out counts from the start of the attempt, not from the interruption.
  EXPECT_GE(took, 1900ms);
  EXPECT_LT(took, 3s);
}

}  // namespace
}  // namespace velmora
