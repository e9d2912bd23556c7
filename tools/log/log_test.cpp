// The log stand-in, run as a real program: what its stream shows of a
// recording, a FIFO fed while it runs, and its refusals.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/hooks.h"
#include "base/testutil.h"

namespace qvl {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;

// Three conditions joined by AND; the recording in the first test has an entry that breaks each
// one in turn.
const std::string kPredicate =
    R"(process == "Finder" AND subsystem == "com.apple.appleevents" AND eventMessage BEGINSWITH "TCC RESULT: [")";

// Runs the stream for `limit` (it never ends on its own) with the source in
// the environment; "" leaves the variable out.
Output Stream(const std::vector<std::string>& args, const std::string& source, std::chrono::milliseconds limit) {
  // The environment is replaced, not added to, so a QVL_LOG_STREAM set where the tests run can't
  // reach the tool. Reaching the limit is an ordinary result with timed_out set, not an error,
  // which is why a value is expected each time.
  Command cmd;
  cmd.argv = {QVL_LOG_TOOL};
  cmd.argv.insert(cmd.argv.end(), args.begin(), args.end());
  cmd.env = std::vector<std::string>{"PATH=/usr/bin:/bin"};
  if (!source.empty()) cmd.env->push_back("QVL_LOG_STREAM=" + source);
  cmd.timeout = limit;
  auto out = RealRun(cmd);
  EXPECT_TRUE(out.has_value());
  return out ? *out : Output{};
}

// Takes only lines ended by a line feed, so one cut short when the time limit strikes is dropped:
// "a\nb" gives just "a".
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1)
    out.push_back(text.substr(start, nl - start));
  return out;
}

// The values are pasted in unescaped, so they must not contain quotes or backslashes. The stream
// is expected to give a matching entry back byte for byte.
std::string Entry(const std::string& image, const std::string& subsystem, const std::string& type,
                  const std::string& message) {
  return R"({"processImagePath":")" + image + R"(","subsystem":")" + subsystem + R"(","messageType":")" + type +
         R"(","eventMessage":")" + message + R"("})";
}

// The predicate's process is just "Finder", so it has to be compared with the last part of this
// path.
const std::string kFinder = "/System/Library/CoreServices/Finder.app/Contents/MacOS/Finder";

TEST(LogStream, ShowsWhatThePredicateAndLevelLetThrough) {
  testutil::TempDir dir;
  const std::string hit = Entry(kFinder, "com.apple.appleevents", "Info", "TCC RESULT: [pid=42, x]");
  const std::vector<std::string> recording = {
      hit,
      Entry("/usr/bin/Finder2", "com.apple.appleevents", "Info", "TCC RESULT: [pid=1]"),  // other process
      Entry(kFinder, "com.apple.other", "Info", "TCC RESULT: [pid=2]"),                   // other subsystem
      Entry(kFinder, "com.apple.appleevents", "Info", "TCC RESULTS: [pid=3]"),            // other message
      Entry(kFinder, "com.apple.appleevents", "Debug", "TCC RESULT: [pid=4]"),            // below info
      "not json at all",
  };
  std::string text;
  for (const auto& l : recording) text += l + "\n";
  testutil::WriteText(dir / "rec.ndjson", text);

  Output out = Stream({"stream", "--style", "ndjson", "--level", "info", "--predicate", kPredicate},
                      dir / "rec.ndjson", 600ms);
  EXPECT_TRUE(out.timed_out) << "a stream stays open";
  // The notice about the predicate comes first. The line that isn't JSON has no fields to test,
  // and it is expected to pass through.
  EXPECT_THAT(Lines(out.out),
              ElementsAre("Filtering the log data using \"" + kPredicate + "\"", hit, "not json at all"));

  // At the default level an Info entry is not shown either.
  out = Stream({"stream", "--predicate", R"(process == 'Finder')"}, dir / "rec.ndjson", 600ms);
  // The recording's entries are all Info or Debug, so none is left at the default level. The
  // notice repeats the predicate as it was given, single quotes included.
  EXPECT_THAT(Lines(out.out), ElementsAre("Filtering the log data using \"process == 'Finder'\"", "not json at all"));
}

// A stream whose reader is gone ends (by SIGPIPE, as the real one does),
// whether it had a source or not: a follower left by a killed service
// doesn't run on for good.
TEST(LogStream, EndsWhenNobodyReadsIt) {
  testutil::TempDir dir;
  testutil::WriteText(dir / "rec.ndjson", "one line\n");
  for (const std::string& source : std::vector<std::string>{"", "QVL_LOG_STREAM=" + dir / "rec.ndjson"}) {
    int p[2];
    // O_CLOEXEC keeps both pipe ends out of the child, apart from the copy made as its standard
    // output. If the child held the reading end too, the pipe would never be without a reader and
    // SIGPIPE would not come.
    ASSERT_EQ(pipe2(p, O_CLOEXEC), 0);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, p[1], 1);
    std::string tool = QVL_LOG_TOOL;
    std::string stream = "stream";
    char* argv[] = {tool.data(), stream.data(), nullptr};
    std::string env = source.empty() ? "PATH=/usr/bin:/bin" : source;
    char* envp[] = {env.data(), nullptr};
    pid_t pid = 0;
    ASSERT_EQ(posix_spawn(&pid, tool.c_str(), &fa, nullptr, argv, envp), 0);
    posix_spawn_file_actions_destroy(&fa);
    // With this copy closed, the child holds the only writing end, so if it dies early the read
    // below returns 0 instead of waiting for good.
    close(p[1]);
    if (!source.empty()) {
      char buf[64];
      EXPECT_GT(read(p[0], buf, sizeof buf), 0) << "the recording is streamed first";
    }
    std::this_thread::sleep_for(100ms);
    int status = 0;
    // With WNOHANG, 0 means that the child hasn't ended yet.
    EXPECT_EQ(waitpid(pid, &status, WNOHANG), 0) << "it runs while read";
    // Closes the last reading end; from here on the stream has to end by itself.
    close(p[0]);
    const auto end = std::chrono::steady_clock::now() + 5s;
    pid_t w = 0;
    while ((w = waitpid(pid, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < end)
      std::this_thread::sleep_for(10ms);
    // Kills and reaps the child so that it doesn't outlive the test, then skips the check below,
    // whose status would now be that of the SIGKILL.
    if (w == 0) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      ADD_FAILURE() << "still running once its reader was gone (" << source << ")";
      continue;
    }
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGPIPE) << status;
  }
}

TEST(LogStream, FollowsAFifoAcrossWriters) {
  testutil::TempDir dir;
  const std::string fifo = dir / "feed";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  // Opening a FIFO for writing waits until someone opens it for reading, so the writer needs a
  // thread of its own beside the stream. Each batch is a separate write to the FIFO, and the tool
  // has to keep following after the first writer has closed it.
  std::thread writer([&] {
    for (const char* batch : {"{\"n\":1}\n", "{\"n\":2}\n"}) testutil::WriteText(fifo, batch);
  });
  const Output out = Stream({"stream", "--style", "ndjson"}, fifo, 1000ms);
  writer.join();
  EXPECT_TRUE(out.timed_out);
  EXPECT_THAT(Lines(out.out), ElementsAre("{\"n\":1}", "{\"n\":2}"));
}

TEST(LogStream, WithoutASourceStreamsNothing) {
  const Output out = Stream({"stream", "--style", "ndjson", "--level", "info"}, "", 300ms);
  EXPECT_TRUE(out.timed_out);
  // Without a predicate there is no notice either, so the output is wholly empty.
  EXPECT_EQ(out.out, "");
}

TEST(LogStream, Refusals) {
  testutil::TempDir dir;
  // Bad arguments exit with 64, the usual code for wrong usage, and a source that can't be opened
  // with 1.
  const struct {
    std::vector<std::string> args;
    std::string source;
    int code;
    std::string err;
  } cases[] = {
      {{"show"}, "", 64, "only the stream command"},
      {{"stream", "--style", "json"}, "", 64, "only the ndjson style"},
      {{"stream", "--level", "loud"}, "", 64, "unknown level"},
      {{"stream", "--predicate"}, "", 64, "needs a value"},
      {{"stream", "--predicate", "process =="}, "", 64, "invalid predicate"},
      {{"stream", "--predicate", R"(process == "Finder" OR x == 1)"}, "", 64, "invalid predicate"},
      {{"stream"}, dir / "missing", 1, "No such file or directory"},
  };
  for (const auto& c : cases) {
    // The limit is only a backstop here: a refusal has to end the tool by itself, well before the
    // two seconds are up.
    const Output out = Stream(c.args, c.source, 2000ms);
    EXPECT_FALSE(out.timed_out) << c.err;
    EXPECT_EQ(out.exit_code, c.code) << c.err;
    EXPECT_THAT(out.err, ::testing::HasSubstr(c.err));
  }
}

}  // namespace
}  // namespace qvl
