/*
 * Checks the base helpers against the real system: error wrapping, UTF-8 text, times, replaceable
 * hooks, child processes, atomic file writes and file locks. The text and time tests are mostly
 * tables of input and expected output, while the process and file tests start real programs, fork,
 * and work in temporary folders. Clock, sleep and random bytes are reached through process-wide
 * hooks, which an Override replaces until its scope ends. Code that needs the real clock again
 * must therefore run after that scope closes.
 */
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "base/error.h"
#include "base/files.h"
#include "base/hooks.h"
#include "base/testutil.h"
#include "base/text.h"
#include "base/timeval.h"

namespace qvl {
namespace {

using testutil::TempDir;

TEST(Error, WrappingKeepsIdentityKindAndErrno) {
  const Error sentinel = Error::Sentinel("not there");
  // Each Wrap puts its context in front, so the outermost word comes first in the text while the
  // sentinel stays findable underneath.
  Error e = Wrap(Wrap(sentinel, "load config"), "install");
  EXPECT_EQ(e.Text(), "install: load config: not there");
  EXPECT_TRUE(Is(e, sentinel));
  EXPECT_FALSE(Is(e, Error::Sentinel("not there")));  // same words, different identity
  EXPECT_FALSE(IsRefusal(e));
  EXPECT_TRUE(IsRefusal(Wrap(Error::Refusal("busy"), "kill")));

  Error p = Error::Path("open", "/x/y", ENOENT);
  EXPECT_EQ(p.Text(), "open /x/y: no such file or directory");
  EXPECT_TRUE(IsNotExist(Wrap(p, "read")));
  // The operation, path and errno are read back through the wrapping, so callers can add context
  // without losing them.
  EXPECT_EQ(PathOp(Wrap(p, "read")), "open");
  EXPECT_EQ(PathName(p), "/x/y");

  // The sentinel sits one Wrap deep in the second member, so Is has to search the joined errors
  // and their chains, not just the first.
  Error j = Error::Join({Error::New("a failed"), Wrap(sentinel, "b")});
  EXPECT_EQ(j.Text(), "a failed; b: not there");
  EXPECT_TRUE(Is(j, sentinel));
}

TEST(Text, QuoteLikeTheSystemsMessages) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", R"("")"},
      {"plain text", R"("plain text")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"tab\there\nnl\r\a\b\f\v", R"("tab\there\nnl\r\a\b\f\v")"},
      {std::string("nul\0x", 5), R"("nul\x00x")"},
      {"\x7f", R"("\x7f")"},
      {"caf\xc3\xa9 \xe2\x82\xac", "\"caf\xc3\xa9 \xe2\x82\xac\""},
      {"bad\xff\xfe", R"("bad\xff\xfe")"},
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},                 // an encoded surrogate is not text
      {"\xc2\xa0", R"("\u00a0")"},                           // no-break space is not printable here
      {"\xe2\x80\x8b", R"("\u200b")"},                       // zero-width space
      {"\xf3\xa0\x80\x81", R"("\U000e0001")"},               // language tag
      {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},          // emoji is printable
  };
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.want) << c.in;
}

TEST(Text, CaseMappingAndTrimming) {
  EXPECT_EQ(ToLower("/Users/ÄNN/Docs"), "/users/änn/docs");
  EXPECT_EQ(ToLower("A\xffZ\xc3\x84"), "a\xef\xbf\xbdz\xc3\xa4");  // invalid byte becomes U+FFFD
  // Superscript one has no upper-case form, so its two bytes must pass through untouched.
  EXPECT_EQ(ToUpper("lpt\xc2\xb9"), "LPT\xc2\xb9");
  EXPECT_TRUE(EqualFold("Responses", "RESPONSES"));
  EXPECT_TRUE(EqualFold("Ärger", "äRGER"));
  EXPECT_FALSE(EqualFold("abc", "abcd"));
  EXPECT_EQ(TrimSpace("  \t x y \n"), "x y");
  // Trimming covers Unicode spaces too: a no-break space in front and an em space behind.
  EXPECT_EQ(TrimSpace("\xc2\xa0x\xe2\x80\x83"), "x");
  // A lead byte with its continuation missing at the end of the input becomes one U+FFFD.
  EXPECT_EQ(ToValidUTF8("a\xc3"), "a\xef\xbf\xbd");
  EXPECT_EQ(Split("a, b, c", ", "), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(CountOf("(pid 1) (pid 2)", "(pid "), 2u);
}

TEST(Time, RFC3339KeepsOffsetAndFraction) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"2026-12-16T02:42:44Z", "2026-12-16T02:42:44Z"},
      {"2026-12-16T02:42:44.500000000+01:00", "2026-12-16T02:42:44.5+01:00"},
      {"2024-02-29T23:59:59.123456789-07:30", "2024-02-29T23:59:59.123456789-07:30"},
      {"0001-01-01T00:00:00Z", "0001-01-01T00:00:00Z"},
      {"9999-12-31T23:59:59Z", "9999-12-31T23:59:59Z"},
  };
  for (const auto& c : cases) {
    auto t = Time::ParseRFC3339(c.in);
    // ASSERT rather than EXPECT, because the next line dereferences the result.
    ASSERT_TRUE(t) << c.in << ": " << t.error().Text();
    // Trailing zeros of the fraction are dropped, so .500000000 comes back as .5, but the offset
    // is kept and not converted to UTC.
    EXPECT_EQ(t->RFC3339(), c.out);
  }
  // The zero time and the parsed first instant of year 1 are the same value, so a zero time
  // survives being written out and read back.
  EXPECT_TRUE(Time::ParseRFC3339("0001-01-01T00:00:00Z")->IsZero());
  EXPECT_TRUE(Time().IsZero());
  EXPECT_EQ(Time().RFC3339(), "0001-01-01T00:00:00Z");

  auto a = Time::ParseRFC3339("2026-01-01T01:00:00+01:00");
  auto b = Time::ParseRFC3339("2026-01-01T00:00:00Z");
  // Equal compares instants, not fields: 01:00 at +01:00 is midnight UTC.
  EXPECT_TRUE(a->Equal(*b));
  EXPECT_EQ(a->UnixSec(), 1767225600);

  // Near misses that must be refused: 29 February in a common year, hour 24, a leap second, a
  // missing zone, a point with no digits, a one-digit offset hour and trailing text.
  for (const char* bad : {"", "2026-13-01T00:00:00Z", "2023-02-29T00:00:00Z", "2026-01-01 00:00:00Z",
                          "2026-01-01T24:00:00Z", "2026-01-01T00:00:60Z", "2026-01-01T00:00:00", "2026-01-01T00:00:00.Z",
                          "2026-01-01T00:00:00+1:00", "2026-01-01T00:00:00Zjunk"})
    EXPECT_FALSE(Time::ParseRFC3339(bad)) << bad;
}

TEST(Time, ArithmeticAndFields) {
  // The last argument is the zone offset in seconds, so 23:30 here is 22:30 UTC.
  Time t = Time::Date(2026, 12, 16, 23, 30, 0, 0, 3600);
  EXPECT_EQ(t.RFC3339(), "2026-12-16T23:30:00+01:00");
  Civil u = t.UTC().Fields();
  EXPECT_EQ(u.hour, 22);
  Time later = t.Add(std::chrono::minutes(45));
  EXPECT_EQ(later.RFC3339(), "2026-12-17T00:15:00+01:00");
  EXPECT_EQ(later.Sub(t), std::chrono::minutes(45));
  EXPECT_TRUE(t.Before(later));
  EXPECT_EQ(Time::Date(2026, 12, 16, 0, 0, 0).Fields().weekday, 3);  // a Wednesday
  // Nanoseconds count forward even before 1970: -1 s plus 0.5 s is half a second before the epoch.
  EXPECT_EQ(Time::Unix(-1, 500000000).RFC3339(), "1969-12-31T23:59:59.5Z");
}

// A difference too long for nanoseconds (about 292 years either way) holds at
// the end of the range instead of wrapping to the other sign: the zero time is
// the "never" that sweeps and windows subtract from now.
TEST(Time, SubHoldsAtTheEndsOfTheRange) {
  using ns = std::chrono::nanoseconds;
  const Time now = Time::Date(2026, 3, 1, 12, 0, 0);
  const Time epoch = Time::Unix(0);
  // The negative range is one nanosecond longer than the positive one. So epoch minus (farthest +
  // 1 ns) is exactly ns::min(), while epoch minus farthest is ns::min() + 1.
  const Time farthest = epoch.Add(ns::max());  // the last instant Sub reaches from 1970
  // The limit is 9223372036.854775807 s. In the borrow case the seconds differ by 9223372037,
  // which is over it, but taking off 999999999 ns leaves 9223372036.000000001 s, which fits;
  // clamping on seconds alone would be wrong. In the last case the seconds differ by exactly
  // INT64_MAX, so the overflow comes when scaling to nanoseconds.
  const struct Case {
    const char* name;
    Time a, b;
    ns want;
  } cases[] = {
      {"zero minus now", Time(), now, ns::min()},
      {"now minus zero", now, Time(), ns::max()},
      {"zero minus zero", Time(), Time(), ns(0)},
      {"ordinary, later minus earlier", now.Add(std::chrono::minutes(45)), now, std::chrono::minutes(45)},
      {"ordinary, earlier minus later", now, now.Add(std::chrono::minutes(45)), -std::chrono::minutes(45)},
      {"a nanosecond borrowed across a second", Time::Unix(10, 0), Time::Unix(9, 999999999), ns(1)},
      {"the zone takes no part", now.In(3600), now.In(-7200), ns(0)},
      {"exactly the largest", farthest, epoch, ns::max()},
      {"one past the largest", farthest.Add(ns(1)), epoch, ns::max()},
      {"exactly the smallest", epoch, farthest.Add(ns(1)), ns::min()},
      {"one past the smallest", epoch, farthest.Add(ns(2)), ns::min()},
      {"the largest turned round", epoch, farthest, ns::min() + ns(1)},
      {"seconds alone past the range, nanoseconds bring it back", Time::Unix(9223372037, 0), Time::Unix(0, 999999999),
       ns(9223372036000000001)},
      {"seconds far past the range", Time::Unix(INT64_MAX / 2), Time::Unix(INT64_MIN / 2), ns::max()},
  };
  for (const auto& c : cases) EXPECT_EQ(c.a.Sub(c.b).count(), c.want.count()) << c.name;
}

TEST(Hooks, OverrideRestores) {
  const Time fixed = Time::Date(2030, 1, 2, 3, 4, 5);
  {
    // The lambda holds a reference to fixed, which must outlive the override.
    Override o(hooks::Now, [&] { return fixed; });
    EXPECT_TRUE(Now().Equal(fixed));
  }
  EXPECT_FALSE(Now().Equal(fixed));
  {
    Override o(hooks::RandomBytes, [](std::span<uint8_t> b) { std::fill(b.begin(), b.end(), 0xab); });
    EXPECT_EQ(RandomHex(3), "ababab");
  }
  // With the override gone, two draws of eight bytes should practically never match; the stub
  // would have made them equal.
  EXPECT_NE(RandomHex(8), RandomHex(8));
}

TEST(Run, ArgvOnlyWithInputOutputAndStatus) {
  auto r = qvl::Run({.argv = {"/bin/sh", "-c", "cat; echo err >&2; exit 3"}, .input = "hello; $(rm -rf /)"});
  // A non-zero exit status is still a successful Run; the error side is for a program that could
  // not be started, as with the missing tool below.
  ASSERT_TRUE(r);
  EXPECT_EQ(r->out, "hello; $(rm -rf /)");
  EXPECT_EQ(r->err, "err\n");
  EXPECT_EQ(r->exit_code, 3);

  // Arguments are data, never shell text.
  auto e = qvl::Run({.argv = {"/bin/echo", "$HOME", "a b", ";", "|"}});
  ASSERT_TRUE(e);
  EXPECT_EQ(e->out, "$HOME a b ; |\n");

  auto missing = qvl::Run({.argv = {"/nonexistent/tool"}});
  ASSERT_FALSE(missing);
  EXPECT_TRUE(IsNotExist(missing.error()));

  // A program that hangs is killed with its whole group at the time limit.
  auto start = std::chrono::steady_clock::now();
  auto hang = qvl::Run({.argv = {"/bin/sh", "-c", "sleep 30 & sleep 30"}, .timeout = std::chrono::milliseconds(200)});
  ASSERT_TRUE(hang);
  EXPECT_TRUE(hang->timed_out);
  // Both sleeps last 30 s, so finishing within 5 s shows that neither was waited for, with ample
  // slack over the 200 ms limit.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));

  // A program that never reads its input does not take us down.
  auto deaf = qvl::Run({.argv = {"/bin/true"}, .input = std::string(1 << 20, 'x')});
  ASSERT_TRUE(deaf);
  EXPECT_EQ(deaf->exit_code, 0);
}

TEST(Files, AtomicWriteReplacesWholeWithPrivateMode) {
  TempDir dir;
  const std::string path = dir / "sub/config.json";
  // The folder sub does not exist yet, so the write has to create it.
  ASSERT_TRUE(WriteFileAtomic(path, "first"));
  ASSERT_TRUE(WriteFileAtomic(path, "second"));
  EXPECT_EQ(testutil::ReadText(path), "second");
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  // The mask drops the file type but keeps the special bits, so the mode must be exactly 0600.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir / "sub"), {}), 1);
}

TEST(Files, FailedWriteLeavesOldFileAndNoTemporary) {
  TempDir dir;
  // The rename fails: the target is a non-empty folder.
  const std::string target = dir / "busy";
  testutil::WriteText(target + "/keep", "x");
  auto s = WriteFileAtomic(target, "new");
  ASSERT_FALSE(s);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.Path()), {}), 1);

  // The write fails half-way (a file size limit cuts it short): the old
  // file stays whole and the temporary file is gone.
  const std::string path = dir / "config.json";
  ASSERT_TRUE(WriteFileAtomic(path, "old and whole"));
  // The limit is set in a child because it applies to the whole process, and an unprivileged
  // process cannot raise a lowered hard limit again.
  pid_t child = fork();
  if (child == 0) {
    // By default SIGXFSZ would kill the child; ignored, it lets the write past 16 bytes fail with
    // an error that WriteFileAtomic must handle.
    signal(SIGXFSZ, SIG_IGN);
    struct rlimit lim = {16, 16};
    setrlimit(RLIMIT_FSIZE, &lim);
    // Exit status 0 means the write failed as expected. _exit skips destructors and exit handlers,
    // which belong to the parent's copy of the test.
    _exit(WriteFileAtomic(path, std::string(4096, 'n')) ? 1 : 0);
  }
  int status = 0;
  waitpid(child, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the cut-short write reported success";
  EXPECT_EQ(testutil::ReadText(path), "old and whole");
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.Path()), {}), 2);  // busy/ and config.json
}

TEST(Files, LockIsExclusiveAcrossProcessesAndFreedByDeath) {
  TempDir dir;
  const std::string lockpath = dir / ".state.lock";
  std::mutex mu;
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  pid_t child = fork();
  if (child == 0) {
    // Memory is separate after fork, so no mutex here can block the parent; the two processes can
    // contend only through the lock file.
    std::mutex cm;
    auto l = LockFile(cm, dir.Path(), 0711, lockpath, "state lock");
    char c = l ? 'y' : 'n';
    (void)!write(ready[1], &c, 1);
    // Keeps the lock held until the parent kills the child, so no destructor gets to release it.
    pause();
    _exit(0);
  }
  char c = 0;
  // Blocks until the child reports, so the parent cannot try for the lock before the child has it.
  ASSERT_EQ(read(ready[0], &c, 1), 1);
  ASSERT_EQ(c, 'y');

  // Held elsewhere: time out after 30 s of the hooked clock, retrying every 15 ms.
  Time fake = Time::Date(2026, 1, 1, 0, 0, 0);
  int sleeps = 0;
  {
    Override n(hooks::Now, [&] { return fake; });
    // Each sleep moves the fake clock on instead of waiting, so the 30 s deadline arrives at once
    // in real time. Replacing the clock without this would leave it standing still and the retries
    // would not end.
    Override s(hooks::Sleep, [&](std::chrono::nanoseconds d) {
      EXPECT_EQ(d, std::chrono::milliseconds(15));
      ++sleeps;
      fake = fake.Add(d);
    });
    auto l = LockFile(mu, dir.Path(), 0711, lockpath, "state lock");
    ASSERT_FALSE(l);
    EXPECT_EQ(l.error().Text(), "state lock: timed out");
  }
  // 30 s divided by 15 ms gives 2000 retries.
  EXPECT_GE(sleeps, 2000);
  EXPECT_TRUE(mu.try_lock());  // the in-process mutex was released
  mu.unlock();

  kill(child, SIGKILL);
  // Waiting for the child ensures it is dead and its descriptors are closed before the lock is
  // tried again.
  waitpid(child, nullptr, 0);
  auto l = LockFile(mu, dir.Path(), 0711, lockpath, "state lock");
  ASSERT_TRUE(l) << l.error().Text();
  EXPECT_FALSE(mu.try_lock());
  // Release gives back the in-process mutex along with the file lock, as the next line checks.
  l->Release();
  EXPECT_TRUE(mu.try_lock());
  mu.unlock();
}

TEST(Files, LockReportsAFolderItCannotMake) {
  TempDir dir;
  // A regular file stands where a parent folder is needed, so creating file/sub must fail, and the
  // error has to start with the label passed to LockFile.
  testutil::WriteText(dir / "file", "x");
  std::mutex mu;
  auto l = LockFile(mu, dir / "file/sub", 0711, dir / "file/sub/.alerts.lock", "alerts lock");
  ASSERT_FALSE(l);
  EXPECT_TRUE(l.error().Text().starts_with("alerts lock: ")) << l.error().Text();
}

}  // namespace
}  // namespace qvl
