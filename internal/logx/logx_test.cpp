/*
 * Checks the logger through the files and output it leaves behind: line format, moving aside at
 * the limit, echo, silence on failure and whole lines under concurrent use. The fixture gives each
 * test its own temporary folder, a fixed clock and a fixed zone, so that expected lines can be
 * written out exactly. A stamp with its trailing blank takes 24 bytes, which the size checks build
 * on.
 */
#include "logx/logx.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <filesystem>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/hooks.h"
#include "base/testutil.h"
#include "base/text.h"

namespace qvl::logx {
namespace {

using testutil::ReadText;
using testutil::TempDir;
using testutil::WriteText;

// Runs the test in a zone of its own so that "local" is known.
class LogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* tz = getenv("TZ");
    had_tz_ = tz != nullptr;
    // Copied, because the setenv below may invalidate the pointer getenv returned.
    if (tz) saved_tz_ = tz;
    // POSIX zone offsets count westwards, so -5:30 means 5 hours 30 minutes ahead of UTC.
    setenv("TZ", "<+0530>-5:30", 1);
    tzset();
  }
  void TearDown() override {
    if (had_tz_) setenv("TZ", saved_tz_.c_str(), 1);
    else unsetenv("TZ");
    tzset();
  }
  std::string Log() const { return dir / "service.log"; }

  TempDir dir;
  // 08:37:09.042 UTC is 14:07:09.042 in the test's zone.
  Override<decltype(hooks::Now)> now{hooks::Now, [] { return Time::Date(2024, 3, 5, 8, 37, 9, 42987000); }};

 private:
  bool had_tz_ = false;
  std::string saved_tz_;
};

TEST_F(LogTest, LinesCarryLocalTimeToTheMillisecond) {
  Logger log(Log(), kMaxLog, false);
  // With no mask the 0644 passed to open arrives unreduced; only the first line creates the file,
  // so the mask can go back right after it.
  const mode_t old_mask = umask(0);
  log.Printf("started {} (pid {})", "service", 42);
  umask(old_mask);
  log.Printf("ends in a newline\n");
  log.Print("");
  EXPECT_EQ(ReadText(Log()),
            "2024-03-05 14:07:09.042 started service (pid 42)\n"
            "2024-03-05 14:07:09.042 ends in a newline\n\n"
            "2024-03-05 14:07:09.042 \n");
  struct stat st {};
  ASSERT_EQ(stat(Log().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
}

TEST_F(LogTest, EchoWritesTheSameLineToStandardOutput) {
  Logger log(Log(), kMaxLog, true);
  testing::internal::CaptureStdout();
  log.Printf("hello");
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "2024-03-05 14:07:09.042 hello\n");
  EXPECT_EQ(ReadText(Log()), "2024-03-05 14:07:09.042 hello\n");
}

TEST_F(LogTest, PastTheLimitTheFileIsMovedAsideAndANewOneStarted) {
  // A sparse file just past 5 MiB and an older previous part.
  WriteText(Log(), "");
  ASSERT_EQ(truncate(Log().c_str(), kMaxLog + 1), 0);
  WriteText(Log() + ".1", "much older\n");
  Logger log(Log(), kMaxLog, false);
  log.Printf("first of the new file");
  EXPECT_EQ(ReadText(Log()), "2024-03-05 14:07:09.042 first of the new file\n");
  struct stat st {};
  ASSERT_EQ(stat((Log() + ".1").c_str(), &st), 0);
  EXPECT_EQ(st.st_size, kMaxLog + 1);

  // At the limit exactly it keeps growing.
  Logger small(Log(), 46, false);
  small.Printf("second");
  // 24 + 21 + 1 = 46 bytes are already there and 46 > 46 is false, so the 31 bytes of "second"
  // join them; the next call finds 77 and moves the file.
  EXPECT_EQ(ReadText(Log()).size(), 46u + 31u);
  small.Printf("third");
  EXPECT_EQ(ReadText(Log()), "2024-03-05 14:07:09.042 third\n");
  EXPECT_EQ(ReadText(Log() + ".1").size(), 46u + 31u);
}

TEST_F(LogTest, FailuresAreSilent) {
  Logger log(dir / "missing/service.log", kMaxLog, false);
  log.Printf("lost");  // no folder: the line is dropped
  EXPECT_FALSE(std::filesystem::exists(dir / "missing"));
}

TEST_F(LogTest, ConcurrentLinesNeverInterleave) {
  Logger a(Log(), kMaxLog, false);
  // Each logger has its own mutex, so between the two only the single appending write keeps lines
  // whole.
  Logger b(Log(), kMaxLog, false);  // a second writer on the same file
  const std::string body(300, 'x');
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < 8; ++t)
      threads.emplace_back([&, t] {
        for (int i = 0; i < 100; ++i) (t % 2 ? a : b).Printf("{} {}", t, body);
      });
  }
  const auto lines = Split(ReadText(Log()), "\n");
  // 8 threads of 100 lines, plus the empty piece after the last newline.
  ASSERT_EQ(lines.size(), 801u);
  EXPECT_EQ(lines.back(), "");
  for (size_t i = 0; i + 1 < lines.size(); ++i) {
    ASSERT_TRUE(lines[i].starts_with("2024-03-05 14:07:09.042 ")) << lines[i];
    ASSERT_TRUE(lines[i].ends_with(" " + body)) << lines[i];
  }
}

}  // namespace
}  // namespace qvl::logx
