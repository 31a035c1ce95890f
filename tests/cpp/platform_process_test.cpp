// The process, pipe, poll and file helpers of the platform layer, on real descriptors and
// real processes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "error/os_error.h"
#include "platform/pipe.h"
#include "platform/poll_deadline.h"
#include "platform/process.h"
#include "platform/regular_file.h"
#include "scratch_dir.h"

namespace velmora {
namespace {

using namespace std::chrono_literals;

// A pipe with nothing written, a -1 entry and a pipe holding one byte. poll_many must leave
// revents at 0 for both the silent descriptor and the negative one, and still report the ready
// descriptor placed after the skipped entry.
TEST(PollManyTest, ReportsEachDescriptorAndSkipsNegativeOnes) {
  auto quiet = make_pipe();
  auto ready = make_pipe();
  ASSERT_TRUE(quiet && ready);
  ASSERT_EQ(write_some(ready->write.get(), "x"), 1u);

  PolledFd fds[3] = {{quiet->read.get(), kPollIn, 0}, {-1, kPollIn, 0}, {ready->read.get(), kPollIn, 0}};
  const OsResult<PollOutcome> outcome = poll_many(fds, 1000);
  ASSERT_TRUE(outcome) << outcome.error().display();
  EXPECT_EQ(outcome->status, PollOutcome::Status::Ready);
  EXPECT_EQ(fds[0].revents, 0);
  EXPECT_EQ(fds[1].revents, 0);
  EXPECT_EQ(fds[2].revents & kPollIn, kPollIn);

  // With a timeout of 0 the call returns at once, and an empty pipe then gives TimedOut rather
  // than Ready.
  PolledFd nothing[1] = {{quiet->read.get(), kPollIn, 0}};
  EXPECT_EQ(poll_many(nothing, 0).value().status, PollOutcome::Status::TimedOut);
}

TEST(PipeIoTest, ReadSomeSeesTheEndAndWouldBlockOnAnEmptyPipe) {
  auto pipe = make_pipe();
  ASSERT_TRUE(pipe);
  // Non-blocking, so the read on the empty pipe fails with EAGAIN instead of hanging the test.
  ASSERT_TRUE(set_nonblocking(pipe->read.get()));
  char buffer[8];
  EXPECT_EQ(read_some(pipe->read.get(), buffer, sizeof buffer).error().code(), EAGAIN);
  ASSERT_EQ(write_some(pipe->write.get(), "abc"), 3u);
  // Closing the only write end is what lets the read report the end (0 bytes) once the three bytes
  // have been drained.
  pipe->write.reset();
  ASSERT_EQ(read_some(pipe->read.get(), buffer, sizeof buffer), 3u);
  EXPECT_EQ(std::string(buffer, 3), "abc");
  EXPECT_EQ(read_some(pipe->read.get(), buffer, sizeof buffer), 0u);
}

// The handler does nothing: the signal is only there to interrupt the blocked read.
void note_signal(int) {}

TEST(PipeIoTest, ReadSomeGoesOnAfterASignal) {
  auto pipe = make_pipe();
  ASSERT_TRUE(pipe);
  // Without SA_RESTART: the blocked read(2) itself ends with EINTR.
  struct sigaction action {};
  // sa_flags stays zero from the value-initialisation, so SA_RESTART is not set.
  action.sa_handler = note_signal;
  sigemptyset(&action.sa_mask);
  struct sigaction previous {};
  // The old disposition is kept so that it can be put back once the reader has joined.
  ASSERT_EQ(::sigaction(SIGUSR1, &action, &previous), 0);
  char buffer[4];
  // Starts as an error, so that a reader that never assigned it fails the ASSERT below with "not
  // read".
  OsResult<std::size_t> got = std::unexpected(IoError::fixed("not read"));
  std::thread reader([&] { got = read_some(pipe->read.get(), buffer, sizeof buffer); });
  std::this_thread::sleep_for(100ms);  // blocked in the read by now
  ::pthread_kill(reader.native_handle(), SIGUSR1);
  std::this_thread::sleep_for(100ms);
  // Written only after the signal, so "ok" can reach the buffer only if read_some went back to
  // reading after EINTR.
  const auto written = write_some(pipe->write.get(), "ok");
  pipe->write.reset();  // the read ends whatever happened
  reader.join();
  ::sigaction(SIGUSR1, &previous, nullptr);
  EXPECT_EQ(written, 2u);
  // A read_some that returned EINTR to its caller would fail here.
  ASSERT_TRUE(got) << got.error().display();
  EXPECT_EQ(std::string(buffer, *got), "ok");
}

// A child that runs `script` under /bin/sh with its standard streams on the pipe `out`.
pid_t start_shell(const std::string& script, const Pipe& out) {
  const std::string program = "/bin/sh";
  const std::vector<std::string> argv = {"sh", "-c", script};
  const std::vector<std::string> environment = {"PATH=/bin:/usr/bin"};
  const std::filesystem::path working_dir = "/";
  // The child's standard input is the pipe's read end, and its standard output and error both go
  // to the write end. Its environment holds PATH and nothing else.
  const SpawnRequest request{program, argv, working_dir, environment, out.read.get(), out.write.get(), out.write.get()};
  auto pid = spawn_process(request);
  EXPECT_TRUE(pid) << (pid ? "" : pid.error().display());
  // -1 on failure lets callers stop with ASSERT_GT(pid, 0).
  return pid ? *pid : -1;
}

TEST(ProcessTest, SpawnWaitAndReapGiveTheExitCode) {
  auto out = make_pipe();
  ASSERT_TRUE(out);
  const pid_t pid = start_shell("exit 7", *out);
  ASSERT_GT(pid, 0);
  // The child is waited for but left unreaped, so its status is still there for reap_process.
  EXPECT_TRUE(wait_for_end_unreaped(pid));
  auto status = reap_process(pid);
  ASSERT_TRUE(status);
  const ProcessEnd end = decode_wait_status(*status);
  EXPECT_EQ(end.how, ProcessEnd::How::Exited);
  EXPECT_EQ(end.exit_code, 7);
  // A second reap of the same pid finds no child and fails with ECHILD.
  EXPECT_EQ(reap_process(pid).error().code(), ECHILD);
}

TEST(ProcessTest, KillEndsTheWholeGroup) {
  auto out = make_pipe();
  ASSERT_TRUE(out);
  // The grandchild keeps the output pipe open: only a group kill ends it.
  const pid_t pid = start_shell("sleep 60 & echo started; exec sleep 60", *out);
  ASSERT_GT(pid, 0);
  char buffer[16];
  // "started\n" is 8 bytes. Reading it shows the shell got past starting the background sleep
  // before the kill.
  ASSERT_EQ(read_some(out->read.get(), buffer, sizeof buffer), 8u);  // the grandchild runs
  kill_process_and_group(pid);
  auto status = reap_process(pid);
  ASSERT_TRUE(status);
  const ProcessEnd end = decode_wait_status(*status);
  EXPECT_EQ(end.how, ProcessEnd::How::Signalled);
  EXPECT_EQ(end.signal, SIGKILL);
  EXPECT_STREQ(signal_abbreviation(end.signal), "KILL");
  // The test's own copy of the write end must close too, or the pipe would never report its end.
  out->write.reset();
  // Every writer gone: the pipe ends at once instead of in a minute.
  ASSERT_EQ(poll_one(out->read.get(), kPollIn, 5000).value().status, PollOutcome::Status::Ready);
  EXPECT_EQ(read_some(out->read.get(), buffer, sizeof buffer), 0u);
}

TEST(ProcessTest, AProgramThatCannotRunIsItsError) {
  auto out = make_pipe();
  ASSERT_TRUE(out);
  const std::string program = "/nonexistent/program";
  const std::vector<std::string> argv = {"program"};
  const std::vector<std::string> environment;
  const std::filesystem::path working_dir = "/";
  const SpawnRequest request{program,         argv, working_dir, environment, out->read.get(), out->write.get(),
                             out->write.get()};
  // The failed exec surfaces as the spawn_process error, with the same display as a plain ENOENT.
  EXPECT_EQ(spawn_process(request).error().display(), os_error_display(ENOENT));
}

TEST(RegularFileTest, CreateNewFileRefusesATakenNameAndSizeRefusesAFifo) {
  testing_support::ScratchDir dir("velmora-regular");
  const auto path = dir.path() / "probe";
  auto created = create_new_file(path);
  ASSERT_TRUE(created);
  ASSERT_EQ(write_some(created->get(), "12345"), 5u);
  EXPECT_EQ(regular_file_size(created->get()), 5u);
  // A second create on the same name must fail with EEXIST rather than open or truncate the file.
  EXPECT_EQ(create_new_file(path).error().code(), EEXIST);

  ASSERT_EQ(::mkfifo((dir.path() / "fifo").c_str(), 0600), 0);
  auto fifo = open_for_reading_at(AT_FDCWD, (dir.path() / "fifo").string());
  ASSERT_TRUE(fifo);
  EXPECT_EQ(regular_file_size(fifo->get()).error().display(), "not a regular file");

  ASSERT_EQ(::symlink("probe", (dir.path() / "link").c_str()), 0);
  // A symbolic link as the last component is refused with ELOOP rather than followed to "probe".
  EXPECT_EQ(open_for_reading_at(AT_FDCWD, (dir.path() / "link").string()).error().code(), ELOOP);
}

}  // namespace
}  // namespace velmora
