// Starting programs: a tied one ends with the thread that started it, an
// untied one lives on; descriptors, process group and the start failure.
#include "platform/spawn.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

namespace qvl::platform {
namespace {

using namespace std::chrono_literals;

// The wait status once it ended within `limit`; -1 (and killed) otherwise.
int Ended(pid_t pid, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  int status = 0;
  while (waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() >= end) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
      return -1;
    }
    std::this_thread::sleep_for(10ms);
  }
  return status;
}

TEST(Spawn, ATiedProgramEndsWithTheThreadThatStartedIt) {
  for (bool tied : {true, false}) {
    pid_t pid = -1;
    std::thread([&] {
      auto p = Spawn({.argv = {"/bin/sleep", "30"}, .tied = tied});
      ASSERT_TRUE(p) << p.error().Text();
      pid = *p;
    }).join();
    ASSERT_GT(pid, 0);
    if (tied) {
      const int status = Ended(pid, 5s);
      EXPECT_TRUE(status != -1 && WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
    } else {
      EXPECT_EQ(Ended(pid, 200ms), -1) << "an untied program lives on";
    }
  }
}

TEST(Spawn, DescriptorsGroupAndFailure) {
  int in[2], out[2];
  ASSERT_EQ(pipe2(in, O_CLOEXEC), 0);
  ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
  // Output and error on one pipe, the input from another.
  auto p = Spawn({.argv = {"/bin/sh", "-c", "echo out; echo err >&2; cat"}, .in = in[0], .out = out[1], .err = out[1]});
  ASSERT_TRUE(p) << p.error().Text();
  close(in[0]);
  close(out[1]);
  EXPECT_EQ(getpgid(*p), *p) << "a process group of its own";
  ASSERT_EQ(write(in[1], "in\n", 3), 3);
  close(in[1]);
  std::string got;
  char buf[64];
  for (ssize_t n; (n = read(out[0], buf, sizeof buf)) > 0;) got.append(buf, static_cast<size_t>(n));
  close(out[0]);
  EXPECT_EQ(got, "out\nerr\nin\n");
  const int status = Ended(*p, 5s);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

  auto missing = Spawn({.argv = {"/nonexistent/qvl-program"}});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Text(), "fork/exec /nonexistent/qvl-program: no such file or directory");
  EXPECT_EQ(PathOp(missing.error()), "fork/exec");
}

}  // namespace
}  // namespace qvl::platform
