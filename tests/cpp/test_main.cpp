#include <gtest/gtest.h>

#include <csignal>

// Writes to a pipe whose reader is gone must fail with EPIPE, never kill the test binary.
int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
