/*
 * Tests the budget that bounds one autopsy's reading, and the classifying and archive listing that
 * spend it. The in-memory readers feed the CRC code directly, while the fixtures build on one
 * another: a process that seems not to be root, then decoy and real files in a temporary folder,
 * then a check that Python is there to write archives. A known set carries its budget and its
 * computed CRCs from call to call, so most cases build a new one to start with nothing spent.
 * Several tests measure what was charged, not just what was returned, and so they break when
 * reading becomes more costly even if the results stay right.
 */
#include "autopsy/staged.h"

#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <string>
#include <vector>

#include "baits/owner.h"
#include "base/hooks.h"
#include "base/testutil.h"

namespace qvl::autopsy {
namespace {

using testutil::TempDir;
using testutil::WriteText;

constexpr const char* kPython = "/usr/bin/python3";

// Computes the expected CRC straight from zlib, starting at 0, so that crcOf is compared with a
// separate calculation and not with itself.
uint32_t crcOfText(std::string_view s) { return crc32(0, reinterpret_cast<const Bytef*>(s.data()), s.size()); }

// Bytes that do not compress, so that an archive's size shows what was read.
std::string noise(size_t n, uint32_t seed) {
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    // A linear congruential step, wrapping at 32 bits. The same seed gives the same bytes, so a
    // failure can be repeated.
    seed = seed * 1103515245u + 12345u;
    // The top byte is taken because the low bits of such a generator repeat after short cycles,
    // which would let the text compress.
    s += static_cast<char>(seed >> 24);
  }
  return s;
}

// Serves a string as a reader, in pieces as large as the caller's buffer.
class stringReader final : public reader {
 public:
  explicit stringReader(std::string s) : s_(std::move(s)) {}
  Result<size_t> Read(std::span<char> buf) override {
    // Once the whole string is handed out this is 0, and a read of 0 bytes without an error stands
    // for the end of the data.
    const size_t n = std::min(buf.size(), s_.size() - pos_);
    std::copy_n(s_.data() + pos_, n, buf.data());
    pos_ += n;
    return n;
  }

 private:
  std::string s_;
  size_t pos_ = 0;
};

// Fails at the first read, to tell a read error from an early end of the data.
class failingReader final : public reader {
 public:
  Result<size_t> Read(std::span<char>) override { return Fail(Error::New("disk on fire")); }
};

// Runs a helper program and fails the test with its error text. ASSERT_TRUE returns only from this
// function, so the calling test goes on after a failure and may then report missing files as well.
void run(const std::vector<std::string>& argv) {
  auto out = qvl::Run(Command{.argv = argv});
  ASSERT_TRUE(out && out->Success()) << (out ? out->err : out.error().Text());
}

// Files are opened as their owner; the test's files are root's, so the test
// stands in for a process that is not root and opens them directly.
class StagedFiles : public ::testing::Test {
 protected:
  // A member and not a line of SetUp, so it is in place before any derived fixture's SetUp runs.
  Override<std::function<uint32_t()>> notRoot_{baits::EffectiveUID, [] { return 1000u; }};
  TempDir tmp_;
};

// ---- The budget -----------------------------------------------------------------

TEST(Budget, ClockStartsAtTheFirstCheckAndSpendingIsFinal) {
  Time now = Time::Unix(1700000000);
  // The lambda holds now by reference, so each later assignment to now moves the clock the budget
  // sees.
  Override clock(hooks::Now, [&] { return now; });
  budget b;
  // Five minutes is more than the 30 seconds allowed, so a deadline set when the budget is made
  // would already have passed at the first check.
  now = now.Add(std::chrono::minutes(5));  // made long before it is used
  ASSERT_TRUE(b.ok());
  // The deadline itself is already too late: one nanosecond before it the check still passes, and
  // exactly at it the budget is spent.
  now = now.Add(kBudgetTime - std::chrono::nanoseconds(1));
  EXPECT_TRUE(b.ok());
  now = now.Add(std::chrono::nanoseconds(1));
  ASSERT_FALSE(b.ok());
  EXPECT_TRUE(Is(b.ok().error(), spentError()));
  // Back before the deadline the time alone would pass again; the refusal has to come from the out
  // flag.
  now = Time::Unix(1700000000);
  EXPECT_FALSE(b.ok()) << "once spent, always spent";

  budget bytes;
  bytes.bytes = 10;
  EXPECT_FALSE(bytes.take(11)) << "asking for more than is left spends all";
  EXPECT_FALSE(bytes.take(1));
  // The count is left at 10 even though everything is spent. Code that wants to know whether
  // anything may still be read must ask ok or take, not look at bytes.
  EXPECT_EQ(bytes.bytes, 10);

  budget entries;
  entries.entries = 2;
  EXPECT_TRUE(entries.entry());
  EXPECT_TRUE(entries.entry());
  EXPECT_FALSE(entries.entry());

  // The text spells out the three limits in words, so a change to kBudgetBytes, kBudgetEntries or
  // kBudgetTime needs the message and this test changed too.
  EXPECT_EQ(spentError().Text(),
            "QVL goes through at most 2 GB, 100000 archive entries and 30 seconds' worth of what a program left, in "
            "all");
}

TEST(Budget, ReaderStopsAtWhatIsLeftAndChargesWhatItReads) {
  stringReader src(std::string(100, 'x'));
  budget b;
  b.bytes = 30;
  budgetReader r(src, b);
  // The buffer takes 64 bytes and the source has 100, so the 30 left in the budget are what limits
  // the first read. It is shortened, not refused.
  char buf[64];
  auto n = r.Read(buf);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 30u);
  EXPECT_EQ(b.bytes, 0);
  // With nothing left the reader must give an error. A result of 0 bytes would look like the end
  // of the file, and a CRC of the first part would pass for that of the whole.
  auto again = r.Read(buf);
  ASSERT_FALSE(again);
  EXPECT_TRUE(Is(again.error(), spentError()));
}

TEST(Budget, CRCCoversTheFirstPartOnlyAndFailsOnAnyReadError) {
  const std::string text = "the quick brown fox";
  stringReader whole(text);
  budget b;
  EXPECT_EQ(crcOf(whole, b), crcResult(crcOfText(text)));
  // Exactly the 19 bytes of the text are charged; the read that finds the end costs nothing.
  EXPECT_EQ(b.bytes, kBudgetBytes - static_cast<int64_t>(text.size()));

  // Nine bytes cover "the quick", so the CRC must equal that of those nine bytes alone.
  Override<int64_t> limit(crcLimit, 9);
  stringReader cut(text);
  EXPECT_EQ(crcOf(cut, b), crcResult(crcOfText(text.substr(0, 9))));

  failingReader bad;
  EXPECT_EQ(crcOf(bad, b), crcResult());
  budget spent;
  spent.out = true;
  stringReader fine(text);
  EXPECT_EQ(crcOf(fine, spent), crcResult());
}

// ---- Classification -------------------------------------------------------------

TEST(TailMatch, ComparesTheLastTwoPartsWithoutCase) {
  struct tc {
    std::string name, known;
    bool want;
  };
  // Covers names with fewer than two parts as well. "Login Data" has one part, so only that one is
  // compared, but "a/b" needs two and the known path "b" has only one. An empty name matches
  // nothing, and slashes at either end don't count as parts.
  const std::vector<tc> cases = {
      {"Default/Login Data", "/home/ann/.config/chrome/default/login data", true},
      {"x/Default/Login Data", "/a/Default/Login Data", true},
      {"Other/Login Data", "/a/Default/Login Data", false},
      {"Login Data", "/a/Default/Login Data", true},
      {"C:\\Users\\x\\Default\\Login Data", "/a/Default/Login Data", true},
      {"/Default/Login Data/", "/a/Default/Login Data", true},
      {"a/b", "b", false},
      {"", "/a/b", false},
  };
  for (const tc& c : cases) EXPECT_EQ(tailMatch(c.name, c.known), c.want) << c.name << " ~ " << c.known;
}

class Classify : public StagedFiles {
 protected:
  void SetUp() override {
    WriteText(decoy(), decoyText);
    WriteText(tmp_ / "empty decoy", "");
    WriteText(real(), realText);
    // The patterns reach further than the files on disk: only Default/Cookies exists, so a match
    // with "Local State" can come from the pattern alone.
    stores = {baits::Store{.ID = "chrome",
                           .Name = "your Chrome",
                           .Kind = "browser",
                           .Root = tmp_ / "Chrome",
                           .Files = {"Default/Cookies", "*/Login Data", "Local State", "Default/Web Data*"}}};
  }
  std::string decoy() { return tmp_ / "bait/Default/Login Data"; }
  std::string real() { return tmp_ / "Chrome/Default/Cookies"; }
  known make(bool noBaitReads = false) {
    // The decoy is also given as a real file on purpose, as happens when a decoy lies inside a
    // store's folder; newKnown must keep it out of the real files.
    known k = newKnown({{decoy(), "Decoy passwords"}, {tmp_ / "empty decoy", "Empty decoy"}}, stores,
                       {{real(), "your Chrome"}, {decoy(), "your Chrome"}}, {});
    k.noBaitReads = noBaitReads;
    return k;
  }
  // A CRC function over the text that counts how often it is asked.
  crcFunc counted(const std::string& text, int& asked) {
    // The text is copied because callers pass temporary strings, while the counter is a reference
    // and must outlive the function returned.
    return [&asked, text] {
      ++asked;
      return crcResult(crcOfText(text));
    };
  }

  // The lengths matter as much as the words: 43 bytes here, 18 for the real file and 32 for the
  // changed copy in the test below. A candidate's CRC is asked for only when its size equals that
  // of a known file, so equal lengths would upset the expected counts.
  const std::string decoyText = "ann@example.com hunter2 and more fake words";
  const std::string realText = "real cookie bytes!";
  std::vector<baits::Store> stores;
};

TEST_F(Classify, ByContentFirstThenByName) {
  const std::string changed = "real cookie bytes, changed since";
  const std::string likeRealWhat =
      "named like your Chrome's file Cookies (its contents don't match that file as it is now; it may have changed "
      "since)";
  struct tc {
    std::string label, path, content;
    bool noBaitReads;
    classified want;
    int asks;  // how often the candidate's CRC is asked for
  };
  // The last number shows when contents are compared. The changed cookie file has a size no known
  // file has, so it is judged by name with 0 requests. The 43 bytes of 'z' cost one request and
  // match nothing. An empty file is never matched by content, since all empty files are alike. A
  // name that fits a known real file gets the longer description, and one that fits only a store
  // pattern the shorter.
  const std::vector<tc> cases = {
      {"a byte copy of a decoy", "/tmp/loot/a.bin", decoyText, false,
       {"bait", "a bait (Decoy passwords): fake, nothing lost"}, 1},
      {"a byte copy of a real file", "/tmp/loot/b.bin", realText, false,
       {"real", "your Chrome: the same bytes as your real file " + real()}, 1},
      {"a copy of a decoy when decoys are not read", "/tmp/loot/Default/Login Data", decoyText, true,
       {"like-bait", "named like a bait (Decoy passwords)"}, 0},
      {"a real file changed since", "/tmp/loot/Default/Cookies", changed, false, {"like-real", likeRealWhat}, 0},
      {"a Windows-style name", "C:\\loot\\Default\\Cookies", changed, false, {"like-real", likeRealWhat}, 0},
      {"named like a store pattern", "/tmp/loot/LOCAL STATE", "whatever", false,
       {"like-real", "named like a file of your Chrome"}, 0},
      {"the same size, other bytes", "/tmp/loot/c.bin", std::string(decoyText.size(), 'z'), false, {}, 1},
      {"an empty file beside an empty decoy", "/tmp/loot/d.bin", "", false, {}, 0},
      {"nothing like anything", "/tmp/notes.txt", "hello", false, {}, 0},
  };
  for (const tc& c : cases) {
    SCOPED_TRACE(c.label);
    // Made anew for each case, so that no decoy CRC or spent budget carries over from the case
    // before.
    known k = make(c.noBaitReads);
    int asked = 0;
    const classified got = k.classify(c.path, static_cast<int64_t>(c.content.size()), counted(c.content, asked));
    EXPECT_EQ(got.kind, c.want.kind);
    EXPECT_EQ(got.what, c.want.what);
    EXPECT_EQ(asked, c.asks);
  }
}

TEST_F(Classify, KnownSetsAndTheirCRCsAreBuiltOnce) {
  known k = make();
  EXPECT_EQ(k.baits.size(), 2u);
  ASSERT_EQ(k.reals.size(), 1u) << "a decoy among the real files is not a real file";
  EXPECT_EQ(k.reals[0].path, real());

  // Two candidates of the decoy's size: the decoy's own CRC is read once.
  const int64_t before = k.budget.bytes;
  int asked = 0;
  // The candidate's CRC comes from counted, which doesn't touch the budget, so the difference
  // measured below is the reading of the decoy alone.
  k.classify("/x/1", static_cast<int64_t>(decoyText.size()), counted(std::string(decoyText.size(), 'a'), asked));
  k.classify("/x/2", static_cast<int64_t>(decoyText.size()), counted(std::string(decoyText.size(), 'b'), asked));
  EXPECT_EQ(before - k.budget.bytes, static_cast<int64_t>(decoyText.size()));

  // Same size and same first bytes, past the CRC's reach: the same content.
  Override<int64_t> limit(crcLimit, 10);
  // A new set is needed: k already holds the decoy's CRC over all 43 bytes, and the lower limit
  // would not change it.
  known cut = make();
  const std::string lookalike = decoyText.substr(0, 10) + std::string(decoyText.size() - 10, '#');
  EXPECT_EQ(cut.classify("/x/3", static_cast<int64_t>(lookalike.size()),
                         [&] {
                           // Goes through crcOf and not counted, so that the limit of 10 bytes
                           // cuts the candidate just as it cuts the decoy.
                           stringReader r(lookalike);
                           return crcOf(r, cut.budget);
                         })
                .kind,
            "bait");
}

// ---- Archives -------------------------------------------------------------------

TEST_F(StagedFiles, ArchiveKindFromTheFirstBytes) {
  std::string tarHead(512, '\0');
  // The mark fills bytes 257 to 261, so a file needs at least 262 bytes to be known as tar. The
  // case with 261 bytes lacks just the last letter.
  tarHead.replace(257, 5, "ustar");
  struct tc {
    std::string label, bytes, want;
  };
  // Two bytes are enough for "tar.gz", so any gzip file gets that kind; whether there is a tar
  // archive inside shows only when it is listed.
  const std::vector<tc> cases = {
      {"zip", std::string("PK\3\4rest", 8), "zip"},
      {"empty zip", std::string("PK\5\6", 4) + std::string(18, '\0'), "zip"},
      {"gzip", "\x1f\x8b", "tar.gz"},
      {"7z", "7z\xbc\xaf\x27\x1c", "7z"},
      {"rar", "Rar!\x1a\x07\x01", "rar"},
      {"tar", tarHead, "tar"},
      {"too short for tar", tarHead.substr(0, 261), ""},
      {"almost zip", "PK\3", ""},
      {"text", "hello world", ""},
      {"nothing", "", ""},
  };
  for (const tc& c : cases) {
    WriteText(tmp_ / "f", c.bytes);
    EXPECT_EQ(archiveKind(tmp_ / "f", {}), c.want) << c.label;
  }
  EXPECT_EQ(archiveKind(tmp_ / "missing", {}), "");
}

class Archives : public Classify {
 protected:
  void SetUp() override {
    Classify::SetUp();
    // Skipping in SetUp keeps the test body from running. The decoys are written before this, by
    // the base class, which the tests here rely on.
    if (access(kPython, X_OK) != 0) GTEST_SKIP() << "python3 missing";
  }
};

TEST_F(Archives, TarListsFiveHundredMembersAndClassifiesThem) {
  // 501 regular members (a decoy copy, a long name like a real file, 499
  // fillers), a folder and a link; as pax and GNU tar, and gzip-compressed.
  run({kPython, "-c",
       "import io, sys, tarfile\n"
       "d, decoy = sys.argv[1], sys.argv[2]\n"
       "def fill(t):\n"
       "    t.add(decoy, arcname='loot/copy.bin')\n"
       "    data = b'changed cookies'\n"
       "    i = tarfile.TarInfo('p' * 120 + '/Default/Cookies'); i.size = len(data)\n"
       "    t.addfile(i, io.BytesIO(data))\n"
       "    i = tarfile.TarInfo('dir'); i.type = tarfile.DIRTYPE; t.addfile(i)\n"
       "    i = tarfile.TarInfo('link'); i.type = tarfile.SYMTYPE; i.linkname = 'loot/copy.bin'; t.addfile(i)\n"
       "    for n in range(499): t.addfile(tarfile.TarInfo('f%03d' % n), io.BytesIO(b''))\n"
       "for name, mode, fmt in [('pax.tar', 'w', tarfile.PAX_FORMAT), ('gnu.tar', 'w', tarfile.GNU_FORMAT),\n"
       "                        ('all.tar.gz', 'w:gz', tarfile.PAX_FORMAT)]:\n"
       "    with tarfile.open(d + '/' + name, mode, format=fmt) as t: fill(t)\n",
       tmp_.Path(), decoy()});
  int64_t usedTar = 0;
  // The order matters: pax.tar must come before all.tar.gz, which is compared with its cost. Those
  // two are written in the same tar format, so their unpacked contents cost the same.
  for (const std::string file : {"pax.tar", "gnu.tar", "all.tar.gz"}) {
    SCOPED_TRACE(file);
    const std::string kind = archiveKind(tmp_ / file, {});
    EXPECT_EQ(kind, file.ends_with(".gz") ? "tar.gz" : "tar");
    known k = make();
    const archiveListing l = k.listArchive(tmp_ / file, kind);
    ASSERT_TRUE(l.err) << l.err.error().Text();
    ASSERT_EQ(l.entries.size(), kListedMembers);
    // Two named files and 499 fillers make 501 regular members; 500 are listed and one is counted.
    EXPECT_EQ(l.more, 1);
    EXPECT_EQ(l.entries[0].Name, "loot/copy.bin");
    EXPECT_EQ(l.entries[0].Size, static_cast<int64_t>(decoyText.size()));
    EXPECT_EQ(l.entries[0].What, "a bait (Decoy passwords): fake, nothing lost");
    // At 136 characters the name is too long for a tar header's own 100-byte name field, so both
    // formats store it in an extra record. That record must be joined to its member and is not
    // charged as an entry.
    EXPECT_EQ(l.entries[1].Name, std::string(120, 'p') + "/Default/Cookies");
    EXPECT_EQ(l.entries[1].What.substr(0, 37), "named like your Chrome's file Cookies");
    // The folder and the link stand before f000 in the archive but take no place in the list, nor
    // do they count in more.
    EXPECT_EQ(l.entries[2].Name, "f000");
    EXPECT_EQ(l.entries[2].What, "");
    // One entry per header: 501 files, the folder, the link and the end.
    EXPECT_EQ(kBudgetEntries - k.budget.entries, 504);
    const int64_t used = kBudgetBytes - k.budget.bytes;
    if (file == "pax.tar") usedTar = used;
    if (file == "all.tar.gz") {
      EXPECT_GT(used, usedTar) << "both the compressed and the unpacked bytes are charged";
    }
  }
}

TEST_F(Archives, BrokenAndUnlistableArchives) {
  // The 3000-byte cut in two.tar.gz falls inside the sixth header, which fills bytes 2560 to 3071.
  // The reader must therefore join the two gzip streams in the middle of a block.
  run({kPython, "-c",
       "import gzip, io, sys, tarfile\n"
       "d = sys.argv[1]\n"
       "noise = bytes((i * 7919 >> 3) & 255 for i in range(100000))\n"
       "with gzip.open(d + '/text.gz', 'wb') as f: f.write(b'just some words. ' * 100)\n"
       "with tarfile.open(d + '/ten.tar', 'w') as t:\n"
       "    for n in range(10): t.addfile(tarfile.TarInfo('m%d' % n), io.BytesIO(b''))\n"
       "    i = tarfile.TarInfo('big'); i.size = 100000; t.addfile(i, io.BytesIO(noise))\n"
       "data = open(d + '/ten.tar', 'rb').read()\n"
       "whole = gzip.compress(data)\n"
       "open(d + '/cut.tar.gz', 'wb').write(whole[:len(whole) // 2])\n"
       "open(d + '/two.tar.gz', 'wb').write(gzip.compress(data[:3000]) + gzip.compress(data[3000:]))\n",
       tmp_.Path()});
  {
    known k = make();
    const archiveListing l = k.listArchive(tmp_ / "text.gz", archiveKind(tmp_ / "text.gz", {}));
    ASSERT_FALSE(l.err);
    EXPECT_EQ(l.err.error().Text(), "not a tar archive QVL can read");
    EXPECT_TRUE(l.entries.empty());
  }
  {
    // The third byte of a gzip header names the method, and deflate is 8, so the 9 here makes the
    // header unreadable although the first two bytes are right.
    WriteText(tmp_ / "bad.gz", "\x1f\x8b\x09 not deflate at all");
    known k = make();
    const archiveListing l = k.listArchive(tmp_ / "bad.gz", "tar.gz");
    ASSERT_FALSE(l.err);
    EXPECT_EQ(l.err.error().Text(), "not gzip data QVL can read");
  }
  {
    // Cut inside the big member: the members before it stay listed.
    const std::string whole = testutil::ReadText(tmp_ / "ten.tar");
    // Ten members without data take 10 * 512 bytes, the big one's header another 512, and 5000 of
    // its 100000 bytes follow.
    WriteText(tmp_ / "cut.tar", whole.substr(0, 10 * 512 + 512 + 5000));
    known k = make();
    const archiveListing l = k.listArchive(tmp_ / "cut.tar", "tar");
    ASSERT_FALSE(l.err);
    EXPECT_EQ(l.err.error().Text(), "the archive ends in the middle of a member");
    // The big member counts too: it is listed from its header, before its data is found to be cut
    // short.
    EXPECT_EQ(l.entries.size(), 11u);
  }
  {
    // gzip streams one after another read as one.
    known k = make();
    const archiveListing l = k.listArchive(tmp_ / "two.tar.gz", "tar.gz");
    ASSERT_TRUE(l.err) << l.err.error().Text();
    EXPECT_EQ(l.entries.size(), 11u);
  }
  {
    known k = make();
    const archiveListing l = k.listArchive(tmp_ / "cut.tar.gz", "tar.gz");
    ASSERT_FALSE(l.err);
    EXPECT_EQ(l.err.error().Text(), "its compressed data ends too soon");
    EXPECT_EQ(l.entries.size(), 11u);
  }
  {
    known k = make();
    // Four headers are paid for and listed, and the fifth finds the budget spent. What was listed
    // before the error is still returned.
    k.budget.entries = 4;
    const archiveListing l = k.listArchive(tmp_ / "ten.tar", "tar");
    ASSERT_FALSE(l.err);
    EXPECT_TRUE(Is(l.err.error(), spentError()));
    EXPECT_EQ(l.entries.size(), 4u);
    // The budget belongs to the known set and not to one archive, so the next listing fails before
    // its first member.
    const archiveListing after = k.listArchive(tmp_ / "ten.tar", "tar");
    EXPECT_TRUE(!after.err && Is(after.err.error(), spentError()));
    EXPECT_TRUE(after.entries.empty());
  }
  {
    known k = make();
    // Eleven headers take 5632 bytes, which leaves 2368 for 100000 bytes of data. Passing over a
    // member's data is charged like reading it.
    k.budget.bytes = 8000;  // less than the big member
    const archiveListing l = k.listArchive(tmp_ / "ten.tar", "tar");
    ASSERT_FALSE(l.err);
    EXPECT_TRUE(Is(l.err.error(), spentError()));
  }
  {
    WriteText(tmp_ / "x.7z", "7z\xbc\xaf\x27\x1c");
    known k = make();
    // A 7z archive is recognised but its members are not listed, and that is no error; a file that
    // can't be opened is one.
    const archiveListing l = k.listArchive(tmp_ / "x.7z", "7z");
    EXPECT_TRUE(l.err);
    EXPECT_TRUE(l.entries.empty());
    const archiveListing missing = k.listArchive(tmp_ / "nowhere.zip", "zip");
    EXPECT_FALSE(missing.err);
  }
}

TEST_F(Archives, ZipMembersAreJudgedByTheirDirectoryWithoutUnpacking) {
  // Noise keeps the packed member about as large as the original. With text that compresses well,
  // reading the member would cost too little for the byte check at the end to notice.
  const std::string big = noise(100000, 7);
  WriteText(tmp_ / "wallet/seed.txt", big);
  run({kPython, "-c",
       "import sys, zipfile\n"
       "d = sys.argv[1]\n"
       "with zipfile.ZipFile(d + '/loot.zip', 'w', zipfile.ZIP_DEFLATED) as z:\n"
       "    z.mkdir('stolen')\n"
       "    z.write(d + '/wallet/seed.txt', 'stolen/seed.bin')\n"
       "    z.writestr('stolen/Default/Cookies', b'changed')\n"
       "    z.writestr(zipfile.ZipInfo('odd \\xff name'), b'')\n",
       tmp_.Path()});
  // Only the decoy's path is known here, and the copy in the archive has another name, so the
  // match must come from the size and CRC in the zip directory.
  known k = newKnown({{tmp_ / "wallet/seed.txt", "Decoy wallet"}}, stores, {{real(), "your Chrome"}}, {});
  const archiveListing l = k.listArchive(tmp_ / "loot.zip", archiveKind(tmp_ / "loot.zip", {}));
  ASSERT_TRUE(l.err) << l.err.error().Text();
  ASSERT_EQ(l.entries.size(), 3u) << "the folder is passed over";
  EXPECT_EQ(l.entries[0].Name, "stolen/seed.bin");
  EXPECT_EQ(l.entries[0].What, "a bait (Decoy wallet): fake, nothing lost");
  EXPECT_EQ(l.entries[1].What.substr(0, 37), "named like your Chrome's file Cookies");
  EXPECT_EQ(l.entries[2].Name, "odd \u00ff name");
  // The decoy itself was read for its CRC; the member was not unpacked.
  EXPECT_LT(kBudgetBytes - k.budget.bytes, static_cast<int64_t>(big.size()) + 4096);
}

TEST_F(StagedFiles, ZipSizesPastSignedRangeAndNamesThatAreNoText) {
  // One record whose 64-bit extra field gives 2^63 + 1 bytes.
  std::string dir = std::string("PK\1\2", 4) + std::string(12, '\0') + std::string(4, '\0') +
                    std::string(4, '\xff') + std::string(4, '\xff') + std::string("\4\0\x14\0", 4) +
                    std::string(14, '\0') + std::string("hug\xff", 4) + std::string("\1\0\x10\0", 4) + std::string("\1\0\0\0\0\0\0\x80", 8) + std::string(8, '\0');
  // 46 bytes of fixed fields, 4 of name and 20 of extra field. Both 32-bit sizes are all ones,
  // which in zip means that the true values stand in the 64-bit extra field.
  ASSERT_EQ(dir.size(), 46u + 4 + 20);
  // The end record gives one entry, a directory of 70 bytes and offset 0. The size is written as a
  // single byte, which works only while the directory stays under 256 bytes.
  std::string end = std::string("PK\5\6", 4) + std::string(4, '\0') + std::string("\1\0\1\0", 4) +
                    std::string(1, static_cast<char>(dir.size())) + std::string(3, '\0') + std::string(4, '\0') +
                    std::string(2, '\0');
  // The file has no member data at all, just the directory and its end record, which is enough
  // because listing reads nothing else.
  WriteText(tmp_ / "huge.zip", dir + end);
  known k = newKnown({}, {}, {}, {});
  const archiveListing l = k.listArchive(tmp_ / "huge.zip", "zip");
  ASSERT_TRUE(l.err) << l.err.error().Text();
  ASSERT_EQ(l.entries.size(), 1u);
  // The extra field holds 0x8000000000000001, which an int64_t can't hold; -1 marks that instead
  // of a wrapped negative size.
  EXPECT_EQ(l.entries[0].Size, -1);
  EXPECT_EQ(l.entries[0].Name, "hug\uFFFD") << "names are kept as valid text";
}

// ---- Shared values --------------------------------------------------------------

TEST(SharedValues, HomePatternNeedlesAndCodeEndings) {
  for (const char* p : {"/Users/ann/Library", "/home/bob", "/HOME/Carol/x"})
    EXPECT_TRUE(re2::RE2::PartialMatch(p, homePattern())) << p;
  // In turn: not at the start of the path, no name after the folder, a different folder, and no
  // leading slash.
  for (const char* p : {"/var/users/ann", "/users/", "/homes/x", "users/ann"})
    EXPECT_FALSE(re2::RE2::PartialMatch(p, homePattern())) << p;
  std::string home = "/Users/ann/Desktop/x";
  re2::RE2::Replace(&home, homePattern(), "~");
  // The match must end before the slash that follows the name, or the replacement would give
  // "~Desktop/x".
  EXPECT_EQ(home, "~/Desktop/x");

  // The lengths are given because the text holds zero bytes; without them it would end after the
  // first letter.
  EXPECT_EQ(utf16Needles[0], std::string_view("h\0t\0t\0p\0", 8));
  EXPECT_EQ(utf16Needles[1], std::string_view(":\0A\0A\0", 6));

  for (const char* p : {"a.DLL", "/x/lib.so", "/x/y.Node", "app.manifest"}) EXPECT_TRUE(codeExtension(p)) << p;
  // Only the very end of the path counts: "lib.so.1" ends in ".1", the ".dll" of "/x.dll/readme"
  // belongs to a folder, and "dll" has no dot.
  for (const char* p : {"lib.so.1", "/x.dll/readme", "dll", "a.txt"}) EXPECT_FALSE(codeExtension(p)) << p;
}

}  // namespace
}  // namespace qvl::autopsy
