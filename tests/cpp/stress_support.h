// Small helpers shared by the C++ tests: files, directory trees, listings, threads, and the
// descriptors and children of this process.
#pragma once

#include <dirent.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "metadata/file_metadata.h"
#include "platform/deferred_close.h"
#include "scratch_dir.h"

namespace velmora::testing_support {

namespace fs = std::filesystem;

inline std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

// Writes `text` to `path` as it is, creating the directories above it.
inline void write_raw(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// Every entry under `dir` (links not followed), relative to it: to prove what was created there.
// Throws (and so fails the test) when `dir` cannot be listed, rather than look empty.
inline std::set<std::string> tree(const fs::path& dir) {
  std::set<std::string> entries;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    entries.insert(fs::relative(entry.path(), dir).string());
  }
  return entries;
}

// The relative paths of a listing, in its order.
inline std::vector<std::string> listed_paths(const FileListing& listing) {
  std::vector<std::string> paths;
  for (const FileMetadata& file : listing.files) paths.push_back(file.relative_path);
  return paths;
}

// Runs `work(index)` for each index below `count`, each on a thread of its own, and joins them all.
template <typename Work>
void run_threads(int count, Work work) {
  std::vector<std::thread> threads;
  threads.reserve(count);
  for (int index = 0; index < count; ++index) threads.emplace_back(work, index);
  for (auto& thread : threads) thread.join();
}

// The number of descriptors this process has open, once those of replaced files handed to the
// closer are closed.
inline int open_descriptor_count() {
  velmora::wait_for_deferred_closes();
  int count = 0;
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return -1;
  while (const dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] != '.') ++count;
  }
  ::closedir(dir);
  return count - 1;  // the descriptor of the listing itself
}

// The number of live (or unreaped) children of this process, whichever of its threads started them.
inline int child_process_count() {
  int count = 0;
  std::error_code ec;
  for (auto it = fs::directory_iterator("/proc/self/task", ec); !ec && it != fs::directory_iterator();
       it.increment(ec)) {
    std::ifstream children(it->path() / "children");  // gone if the thread has just ended
    std::string pid;
    while (children >> pid) ++count;
  }
  return count;
}

// Runs `work(i)` for i in [0, count) in as many children made by fork(), all at once, and
// returns what they returned, joined; "timed out" where any of them has not ended within
// `limit` (all are killed then).
inline std::string bounded_children(int count, std::chrono::seconds limit,
                                    const std::function<std::string(int)>& work) {
  std::vector<pid_t> children;
  std::vector<int> channels;
  for (int i = 0; i < count; ++i) {
    int channel[2];
    if (::pipe(channel) != 0) return "pipe failed";
    const pid_t child = ::fork();
    if (child < 0) return "fork failed";
    if (child == 0) {
      ::close(channel[0]);
      const std::string result = work(i);
      (void)!::write(channel[1], result.data(), result.size());
      ::_exit(0);
    }
    ::close(channel[1]);
    children.push_back(child);
    channels.push_back(channel[0]);
  }
  std::string results;
  const auto give_up = std::chrono::steady_clock::now() + limit;
  for (std::size_t i = 0; i < children.size(); ++i) {
    // Each child's answer, read as it comes (so a long one never fills its pipe).
    for (;;) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(give_up - std::chrono::steady_clock::now());
      pollfd ready{channels[i], POLLIN, 0};
      if (left.count() <= 0 || ::poll(&ready, 1, static_cast<int>(left.count())) == 0) {
        for (const pid_t child : children) ::kill(child, SIGKILL);
        for (const pid_t child : children) ::waitpid(child, nullptr, 0);
        for (const int channel : channels) ::close(channel);
        return "timed out";
      }
      char buffer[4096];
      const ssize_t got = ::read(channels[i], buffer, sizeof buffer);
      if (got <= 0) break;
      results.append(buffer, static_cast<std::size_t>(got));
    }
    int status = 0;
    ::waitpid(children[i], &status, 0);
    if (!WIFEXITED(status)) results += "child ended by signal " + std::to_string(WTERMSIG(status)) + "\n";
  }
  for (const int channel : channels) ::close(channel);
  return results;
}

// Runs `work(i)` for i in [0, count) in as many children made by fork(), all at once; each
// returns the text of its failures. Returns every child's text, and fails the test for a child
// that did not end by returning (or did not end within a generous bound: a hang).
inline std::string failures_of_children(int count, const std::function<std::string(int)>& work) {
  const std::string failures = bounded_children(count, std::chrono::seconds(300), work);
  EXPECT_EQ(failures.find("child ended by signal"), std::string::npos) << failures;
  EXPECT_NE(failures, "timed out");
  return failures;
}

// The unprivileged user (nobody) that a child drops to for what root would be let do.
constexpr uid_t kUnprivilegedUser = 65534;

// Runs `work` in a child made by fork() and returns what it returned ("" for success), or a
// text saying how the child ended otherwise. With `as_user`, the child first drops to
// kUnprivilegedUser (setgroups, setgid, setuid), which needs root. A child that has not ended
// after a generous bound (a hang, not a timing check) is killed.
inline std::string in_child(const std::function<std::string()>& work, bool as_user = false) {
  int channel[2];
  if (::pipe(channel) != 0) return "pipe failed";
  const pid_t child = ::fork();
  if (child < 0) {
    ::close(channel[0]);
    ::close(channel[1]);
    return "fork failed";
  }
  if (child == 0) {
    ::close(channel[0]);
    std::string result;
    if (as_user &&
        (::setgroups(0, nullptr) != 0 || ::setgid(kUnprivilegedUser) != 0 || ::setuid(kUnprivilegedUser) != 0)) {
      result = "could not drop privileges";
    } else {
      result = work();
    }
    (void)!::write(channel[1], result.data(), result.size());
    ::_exit(0);
  }
  ::close(channel[1]);
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  std::string result;
  bool hung = false;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(give_up - std::chrono::steady_clock::now());
    pollfd readable{channel[0], POLLIN, 0};
    if (left.count() <= 0 || ::poll(&readable, 1, static_cast<int>(left.count())) == 0) {
      hung = true;
      break;
    }
    char buffer[4096];
    const ssize_t got = ::read(channel[0], buffer, sizeof buffer);
    if (got <= 0) break;
    result.append(buffer, got);
  }
  ::close(channel[0]);
  if (hung) ::kill(child, SIGKILL);
  int status = 0;
  ::waitpid(child, &status, 0);
  if (hung) return "child did not end within 60 s";
  if (!WIFEXITED(status)) return "child ended by signal " + std::to_string(WTERMSIG(status));
  return result;
}

}  // namespace velmora::testing_support
