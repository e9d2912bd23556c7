/*
 * Checks the zip directory walker through the budgeted file entry point, using two kinds of
 * archive. Archives written by zip and Python are listed, and the result is compared member by
 * member with what Python's zipfile reports for the same file. Hand-built byte strings, put
 * together from records and end records that may lie about lengths, counts and offsets, are
 * checked against a fixed error text and the members delivered before the stop. Each test writes
 * its archives into its own temporary folder, reads them back through one helper, and looks at
 * both status and members. Separate tests bound what a walk may spend in bytes, entries and time.
 */
#include "autopsy/zipdir.h"

#include <dirent.h>
#include <sys/stat.h>
#include <zlib.h>

#include <gtest/gtest.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "autopsy/staged.h"
#include "base/files.h"
#include "base/hooks.h"
#include "base/testutil.h"
#include "paths/paths.h"

namespace qvl::autopsy {
namespace {

using testutil::TempDir;
using testutil::WriteText;

// Absolute paths, tested with access() before use, so a machine without these tools skips the
// tests that need them.
constexpr const char* kPython = "/usr/bin/python3";
constexpr const char* kZip = "/usr/bin/zip";

// An owned copy of what the walk reports for one member. The defaulted equality lets whole lists
// be compared, so order and length count as well as the four fields.
struct member {
  std::string name;
  uint64_t size = 0;
  uint32_t crc = 0;
  bool folder = false;
  friend bool operator==(const member&, const member&) = default;
};

// GoogleTest picks this up when a comparison fails, so the message shows the fields instead of raw
// bytes.
std::ostream& operator<<(std::ostream& os, const member& m) {
  return os << "{" << m.name << " " << m.size << " " << m.crc << (m.folder ? " folder" : "") << "}";
}

// Members and status are kept side by side because a walk that ends in an error has still
// delivered the records before it, and the tests check both.
struct walked {
  std::vector<member> members;
  Status status;
};

// The budget is the caller's, so a test can set its limits beforehand and see afterwards what is
// left. A file that can't be opened gives the error and no members.
walked readZip(const std::string& path, budget& b) {
  walked w;
  auto f = paths::OpenRegular(path);
  if (!f) {
    w.status = Fail(f.error());
    return w;
  }
  struct stat st {};
  fstat(f->Fd(), &st);
  // The name is a view that holds only during the callback, so it is copied into a string here.
  w.status = zipEntries(*f, st.st_size, b, [&](std::string_view name, uint64_t size, uint32_t crc, bool folder) {
    w.members.push_back({std::string(name), size, crc, folder});
  });
  return w;
}

// Reads with a fresh budget at its default limits, for tests that aren't about spending.
walked readZip(const std::string& path) {
  budget b;
  return readZip(path, b);
}

// A failed command is recorded as a test failure but doesn't end the test; the caller then gets an
// empty string. The failure message prints argv[1], so argv needs at least two elements.
std::string run(const std::vector<std::string>& argv, const std::string& dir = "") {
  auto out = qvl::Run(Command{.argv = argv, .dir = dir});
  EXPECT_TRUE(out && out->Success()) << argv[0] << " " << argv[1] << ": "
                                     << (out ? out->err : out.error().Text());
  return out ? out->out : "";
}

// Python's own reading of an archive: name, size, CRC and folder flag.
std::vector<member> pythonList(const std::string& path) {
  // infolist() keeps the order of the central directory, which is what lets the result be compared
  // with the walk directly. json.dumps escapes non-ASCII names, so they cross the pipe as ASCII
  // and come back as UTF-8 when parsed.
  const std::string out = run({kPython, "-c",
                               "import json, sys, zipfile\n"
                               "with zipfile.ZipFile(sys.argv[1]) as z:\n"
                               "    print(json.dumps([[i.filename, i.file_size, i.CRC, i.is_dir()]"
                               " for i in z.infolist()]))\n",
                               path});
  std::vector<member> list;
  // If the script failed, the output is empty and parse throws, which also fails the test.
  for (const auto& row : nlohmann::json::parse(out))
    list.push_back({row[0].get<std::string>(), row[1].get<uint64_t>(), row[2].get<uint32_t>(), row[3].get<bool>()});
  return list;
}

// ---- Archives made by real tools --------------------------------------------------------

TEST(ZipDirectory, ReadsWhatRealToolsWrite) {
  if (access(kZip, X_OK) != 0 || access(kPython, X_OK) != 0) GTEST_SKIP() << "zip or python3 missing";
  TempDir tmp;
  std::string pattern;
  // The largest product, 199,999 * 7919 = 1,583,792,081, still fits a 32-bit int. The bytes repeat
  // every 2048, so the deflated member is really smaller than its content and a mix-up of packed
  // and unpacked size would show.
  for (int i = 0; i < 200000; ++i) pattern += static_cast<char>((i * 7919) >> 3);
  WriteText(tmp / "tree/small.txt", "hello\n");
  WriteText(tmp / "tree/empty", "");
  WriteText(tmp / "tree/sub/data.bin", pattern);

  struct made {
    std::string label, file;
    std::vector<std::string> argv;  // run in the temporary folder; empty: made by the script below
  };
  // Entries with a command are made inside the loop below; those with an empty argv must already
  // exist by then, so the script runs first.
  const std::vector<made> archives = {
      {"deflated, with folders", "deflated.zip", {kZip, "-q", "-r", "deflated.zip", "tree"}},
      {"stored", "stored.zip", {kZip, "-q", "-0", "-r", "stored.zip", "tree"}},
      {"64-bit records forced", "zip64.zip", {kZip, "-q", "-fz", "-r", "zip64.zip", "tree"}},
      {"python: stored, deflated, UTF-8 names, long comment", "python.zip", {}},
      {"python: data descriptors", "stream.zip", {}},
      {"python: empty", "empty.zip", {}},
  };
  // The 65,000-byte comment puts the end record 65,022 bytes before the end of the file, outside
  // the 1024-byte window and inside the 66,560-byte one, so the second search is exercised.
  run({kPython, "-c",
       "import sys, zipfile\n"
       "d = sys.argv[1]\n"
       "with zipfile.ZipFile(d + '/python.zip', 'w') as z:\n"
       "    z.writestr('stored.txt', b'plain words\\n', compress_type=zipfile.ZIP_STORED)\n"
       "    z.writestr('deep/deflated.bin', bytes(range(256)) * 300, compress_type=zipfile.ZIP_DEFLATED)\n"
       "    z.writestr('r\\u00e9sum\\u00e9.txt', '\\u00e7a va', compress_type=zipfile.ZIP_DEFLATED)\n"
       "    z.mkdir('folder')\n"
       "    z.writestr('nothing', b'')\n"
       "    z.comment = b'c' * 65000\n"
       "class Pipe:\n"  // no tell(): the writer must use data descriptors
       "    def __init__(self, f): self.f = f\n"
       "    def write(self, b): return self.f.write(b)\n"
       "    def flush(self): self.f.flush()\n"
       "with open(d + '/stream.zip', 'wb') as f:\n"
       "    with zipfile.ZipFile(Pipe(f), 'w', zipfile.ZIP_DEFLATED) as z:\n"
       "        z.writestr('a.txt', b'alpha' * 1000)\n"
       "        z.writestr('b/c.txt', b'gamma')\n"
       "zipfile.ZipFile(d + '/empty.zip', 'w').close()\n",
       tmp.Path()});
  for (const made& m : archives) {
    SCOPED_TRACE(m.label);
    if (!m.argv.empty()) run(m.argv, tmp.Path());
    const walked w = readZip(tmp / m.file);
    ASSERT_TRUE(w.status) << w.status.error().Text();
    EXPECT_EQ(w.members, pythonList(tmp / m.file));
  }
  // An archive without members is just an end record with a count of zero, and must read as an
  // empty list and not as an error.
  EXPECT_EQ(readZip(tmp / "empty.zip").members.size(), 0u);

  // Streamed to a pipe, zip writes data descriptors and 64-bit local headers.
  auto piped = qvl::Run(Command{.argv = {kZip, "-q", "-", "tree/small.txt", "tree/sub/data.bin"}, .dir = tmp.Path()});
  ASSERT_TRUE(piped && piped->Success());
  WriteText(tmp / "piped.zip", piped->out);
  const walked w = readZip(tmp / "piped.zip");
  ASSERT_TRUE(w.status) << w.status.error().Text();
  EXPECT_EQ(w.members, pythonList(tmp / "piped.zip"));
  ASSERT_EQ(w.members.size(), 2u);
  // Size and CRC are checked against the source bytes too, so this part doesn't rest on Python's
  // reading. The index follows the order of the files on the command line.
  EXPECT_EQ(w.members[1].size, pattern.size());
  EXPECT_EQ(w.members[1].crc, crc32(0, reinterpret_cast<const Bytef*>(pattern.data()), pattern.size()));
}

// The member unpacks to 64 MiB of zeros, yet listing it must cost no more than the tail of the
// file and its one directory record.
TEST(ZipDirectory, ABombIsListedFromItsDirectoryAlone) {
  if (access(kPython, X_OK) != 0) GTEST_SKIP() << "python3 missing";
  TempDir tmp;
  run({kPython, "-c",
       "import sys, zipfile\n"
       "with zipfile.ZipFile(sys.argv[1], 'w', zipfile.ZIP_DEFLATED) as z:\n"
       "    with z.open('zeros', 'w', force_zip64=True) as w:\n"
       "        for i in range(64): w.write(bytes(1 << 20))\n",
       tmp / "bomb.zip"});
  struct stat st {};
  ASSERT_EQ(stat((tmp / "bomb.zip").c_str(), &st), 0);
  budget b;
  const walked w = readZip(tmp / "bomb.zip", b);
  ASSERT_TRUE(w.status) << w.status.error().Text();
  ASSERT_EQ(w.members.size(), 1u);
  EXPECT_EQ(w.members[0].size, uint64_t{64} << 20);
  // The first window takes 1024 bytes and the record 46 plus its five-letter name, 51 in all, so
  // 2048 leaves some room but not enough for reading member content.
  EXPECT_LE(kBudgetBytes - b.bytes, 2048) << "only the end of the file is read";
  EXPECT_LT(kBudgetBytes - b.bytes, st.st_size);
}

// ---- Hostile archives -------------------------------------------------------------

void put(std::string& out, uint64_t v, int bytes) {
  // Writes the low bytes first, as zip stores numbers, and drops whatever doesn't fit: 65537 in
  // two bytes becomes 01 00, a count of 1.
  for (int i = 0; i < bytes; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
}

// The defaults describe a well-formed record of an ordinary Unix file; a hostile case overrides
// just the field it lies about.
struct rec {
  std::string name;
  uint32_t size = 0;
  uint32_t crc = 0;
  std::string extra;
  uint16_t madeBy = 0x031e;  // Unix
  // Unix modes sit in the upper 16 bits of the external attributes, so 0100644 marks a regular
  // file and 040755 a folder.
  uint32_t external = 0100644u << 16;
  int nameLen = -1;  // what the record claims, when not the name's length
  int extraLen = -1;
  uint32_t sig = 0x02014b50;
};

// The fixed part is 46 bytes, then name and extra field. Both sizes get the same value, so a size
// of 0xFFFFFFFF defers the packed size to the extra field as well.
std::string record(const rec& r) {
  std::string out;
  put(out, r.sig, 4);
  put(out, r.madeBy, 2);
  put(out, 20, 2);  // version needed
  put(out, 0, 2);   // flags
  put(out, 0, 2);   // method
  put(out, 0, 4);   // time and date
  put(out, r.crc, 4);
  put(out, r.size, 4);  // compressed
  put(out, r.size, 4);
  put(out, r.nameLen < 0 ? r.name.size() : static_cast<size_t>(r.nameLen), 2);
  put(out, r.extraLen < 0 ? r.extra.size() : static_cast<size_t>(r.extraLen), 2);
  put(out, 0, 2);  // comment
  put(out, 0, 2);  // disk
  put(out, 0, 2);  // internal attributes
  put(out, r.external, 4);
  put(out, 0, 4);  // local header offset
  return out + r.name + r.extra;
}

// Only the comment's length is written, never the comment itself, so a nonzero value makes an end
// record whose comment doesn't fit the file.
std::string end(uint64_t count, uint64_t size, uint64_t offset, uint16_t comment = 0) {
  std::string out = "PK\5\6";
  put(out, 0, 4);
  put(out, count, 2);
  put(out, count, 2);
  put(out, size, 4);
  put(out, offset, 4);
  put(out, comment, 2);
  return out;
}

// A 64-bit end record and its locator, pointing at `at`.
std::string end64(uint64_t count, uint64_t size, uint64_t offset, uint64_t at) {
  std::string out;
  put(out, 0x06064b50, 4);
  // The record's own length leaves out the signature and this field: 56 - 12 = 44.
  put(out, 44, 8);
  put(out, 0x2d2d, 4);
  put(out, 0, 8);
  put(out, count, 8);
  put(out, count, 8);
  put(out, size, 8);
  put(out, offset, 8);
  put(out, 0x07064b50, 4);
  put(out, 0, 4);
  put(out, at, 8);
  put(out, 1, 4);
  // The locator has to stand directly before the end record, and the all-ones values there are
  // what send the reader to the 64-bit record.
  return out + end(0xFFFF, 0xFFFFFFFF, 0xFFFFFFFF);
}

// Tag 1 with 16 bytes of data: two 8-byte values, unpacked size first, since the reader takes them
// in that order.
std::string zip64Extra(uint64_t size) {
  std::string x;
  put(x, 1, 2);
  put(x, 16, 2);
  put(x, size, 8);  // unpacked
  put(x, size, 8);  // packed: the records here give both sizes alike
  return x;
}

// A directory of the records followed by its end record, after `lead` bytes
// of other content.
std::string archive(const std::vector<rec>& recs, std::string lead = "PK\3\4 local data") {
  // Count, size and offset all agree with the bytes, so any fault in the result comes from the
  // records passed in.
  std::string dir;
  for (const rec& r : recs) dir += record(r);
  return lead + dir + end(recs.size(), dir.size(), lead.size());
}

TEST(ZipDirectory, HostileArchivesAreRefusedOrReadWithinBounds) {
  const std::string notZip = "not a zip archive QVL can read";
  const std::string shortList = "its list of files ends before the number it gives";
  const rec a{.name = "a.txt", .size = 5, .crc = 0x1234};
  const rec b{.name = "b.txt", .size = 7, .crc = 0x5678};
  std::string two = record(a) + record(b);
  // 46 fixed bytes and a five-letter name make 51 bytes, so an end record placed right after it
  // starts at offset 51.
  std::string dir1 = record(a);

  struct hostile {
    std::string label;
    std::string bytes;
    std::string error;  // empty: read without error
    // Members expected even when an error is: "count too high" delivers its one record before the
    // shortfall from three is noticed.
    std::vector<member> want;
  };
  // Some cases sit right on a check. A directory size of 2^62 passes the limit, which refuses only
  // larger values, and fails against the end record's position. An extra field of 4 bytes under
  // tag 1 can't hold the size and makes the archive unreadable, while one claiming 255 bytes with
  // 4 left is ignored, so the size stays 0xFFFFFFFF. The 64-bit count of all ones is compared by
  // its low 16 bits: 0xFFFF against one record seen.
  const std::vector<hostile> cases = {
      {"shorter than an end record", "PK\5\6", notZip, {}},
      {"no end record", std::string(5000, 'x'), notZip, {}},
      {"directory past the end", "lead" + end(1, 46, 1 << 20), notZip, {}},
      {"directory longer than the file", dir1 + end(1, 1 << 20, 0), notZip, {}},
      {"offset and size that wrap around", dir1 + end(1, 0xFFFFFFF0, 0x20), notZip, {}},
      {"comment longer than what follows", dir1 + end(1, dir1.size(), 0, 500), notZip, {}},
      {"count too high", dir1 + end(3, dir1.size(), 0), shortList, {{"a.txt", 5, 0x1234, false}}},
      {"count three over two records", two + end(3, two.size(), 0), shortList,
       {{"a.txt", 5, 0x1234, false}, {"b.txt", 7, 0x5678, false}}},
      {"count too low", two + end(1, two.size(), 0), shortList, {{"a.txt", 5, 0x1234, false}, {"b.txt", 7, 0x5678, false}}},
      {"count of 0xFFFF without 64-bit records", dir1 + end(0xFFFF, dir1.size(), 0), shortList,
       {{"a.txt", 5, 0x1234, false}}},
      {"a record that is not one", archive({a, rec{.name = "x", .sig = 0x04034b50}}), shortList,
       {{"a.txt", 5, 0x1234, false}}},
      {"name longer than the directory", archive({rec{.name = "n", .nameLen = 60000}}), shortList, {}},
      {"extra field longer than the directory", archive({rec{.name = "n", .extraLen = 65535}}), shortList, {}},
      {"directory running into the end record", dir1 + end(2, dir1.size() + 22, 0), notZip, {}},
      {"64-bit locator pointing past its own place", dir1 + end64(1, dir1.size(), 0, 1 << 30), notZip, {}},
      {"64-bit locator pointing at no 64-bit record", dir1 + end64(1, dir1.size(), 0, 0), notZip, {}},
      {"64-bit count beyond all reason", dir1 + end64(~uint64_t{0}, dir1.size(), 0, dir1.size()), shortList,
       {{"a.txt", 5, 0x1234, false}}},
      {"64-bit directory beyond the file", dir1 + end64(1, uint64_t{1} << 62, 0, dir1.size()), notZip, {}},
      {"names that climb, start at the root or hold NUL",
       archive({rec{.name = "../../escape.txt"}, rec{.name = "/etc/qvl-test-owned"},
                rec{.name = std::string("nul\0after", 9)}, rec{.name = ""}}),
       "",
       {{"../../escape.txt", 0, 0, false},
        {"/etc/qvl-test-owned", 0, 0, false},
        {std::string("nul\0after", 9), 0, 0, false},
        {"", 0, 0, false}}},
      {"a 64-bit field without the size it must carry",
       archive({rec{.name = "short extra", .size = 0xFFFFFFFF, .extra = std::string("\1\0\4\0abcd", 8)}}), notZip, {}},
      {"the largest sizes",
       archive({rec{.name = "plain", .size = 0xFFFFFFFF},
                rec{.name = "wide", .size = 0xFFFFFFFF, .extra = zip64Extra(~uint64_t{0})},
                rec{.name = "lying extra", .size = 0xFFFFFFFF, .extra = std::string("\1\0\xff\0abcd", 8)}}),
       "",
       {{"plain", 0xFFFFFFFF, 0, false},
        {"wide", ~uint64_t{0}, 0, false},
        {"lying extra", 0xFFFFFFFF, 0, false}}},
      {"folders by name and by attributes",
       archive({rec{.name = "by-name/"}, rec{.name = "unix", .external = 040755u << 16},
                rec{.name = "dos", .madeBy = 0x0014, .external = 0x10}, rec{.name = "dos file", .madeBy = 0x0014}}),
       "",
       {{"by-name/", 0, 0, true}, {"unix", 0, 0, true}, {"dos", 0, 0, true}, {"dos file", 0, 0, false}}},
  };
  TempDir tmp;
  for (const hostile& h : cases) {
    SCOPED_TRACE(h.label);
    WriteText(tmp / "hostile.zip", h.bytes);
    const walked w = readZip(tmp / "hostile.zip");
    if (h.error.empty()) {
      EXPECT_TRUE(w.status) << w.status.error().Text();
    } else {
      // The test has to stop here if the walk succeeded, because the next line needs an error to
      // read.
      ASSERT_FALSE(w.status);
      EXPECT_EQ(w.status.error().Text(), h.error);
    }
    EXPECT_EQ(w.members, h.want);
  }
  // Listing names writes nothing anywhere.
  EXPECT_NE(access("/etc/qvl-test-owned", F_OK), 0);
  // Every case reuses the same file name, so exactly one entry may be left in the folder.
  int entries = 0;
  if (DIR* d = opendir(tmp.Path().c_str())) {
    while (const dirent* e = readdir(d)) entries += std::string_view(e->d_name) != "." && std::string_view(e->d_name) != "..";
    closedir(d);
  }
  EXPECT_EQ(entries, 1);
}

TEST(ZipDirectory, TheBudgetBoundsTheWalk) {
  TempDir tmp;
  std::vector<rec> five;
  for (int i = 0; i < 5; ++i) five.push_back(rec{.name = "m" + std::to_string(i)});
  WriteText(tmp / "five.zip", archive(five));

  budget fewEntries;
  // The source is asked before each record, so the first three are delivered and the fourth is
  // refused.
  fewEntries.entries = 3;
  walked w = readZip(tmp / "five.zip", fewEntries);
  ASSERT_FALSE(w.status);
  EXPECT_TRUE(Is(w.status.error(), spentError()));
  EXPECT_EQ(w.members.size(), 3u);

  budget fewBytes;
  // The file is 15 + 5 * 48 + 22 = 277 bytes, less than the first window, so the search for the
  // end record already wants all of it and runs out before any member is seen.
  fewBytes.bytes = 100;
  w = readZip(tmp / "five.zip", fewBytes);
  ASSERT_FALSE(w.status);
  EXPECT_TRUE(Is(w.status.error(), spentError()));
  EXPECT_TRUE(w.members.empty());
  EXPECT_TRUE(fewBytes.out);

  Time now = Time::Unix(1700000000);
  // The clock is replaced before the budget is made and reads `now` by reference, so moving that
  // variable moves the budget's time. Having exactly kBudgetTime elapsed already counts as spent.
  Override clock(hooks::Now, [&] { return now; });
  budget late;
  ASSERT_TRUE(late.ok());
  now = now.Add(kBudgetTime);
  w = readZip(tmp / "five.zip", late);
  ASSERT_FALSE(w.status);
  EXPECT_TRUE(Is(w.status.error(), spentError()));
}

// A program stub in front: with the offsets left as zip wrote them, and
// moved by `zip -A`. A writer that let the 16-bit count wrap past 65535
// records.
TEST(ZipDirectory, SelfExtractingArchivesAndAWrappedCount) {
  if (access(kZip, X_OK) != 0 || access(kPython, X_OK) != 0) GTEST_SKIP() << "zip or python3 missing";
  TempDir tmp;
  WriteText(tmp / "tree/a.txt", "alpha\n");
  WriteText(tmp / "tree/b.txt", std::string(5000, 'b'));
  run({kZip, "-q", "-r", "plain.zip", "tree"}, tmp.Path());
  auto stub = ReadFile("/bin/true");
  auto plain = ReadFile(tmp / "plain.zip");
  ASSERT_TRUE(stub && plain);
  // Here the stored offset still counts from the archive's own start and points into the stub. The
  // walker finds no record signature there and keeps the place it got by counting back from the
  // end record.
  WriteText(tmp / "sfx.zip", *stub + *plain);
  WriteText(tmp / "sfx-adjusted.zip", *stub + *plain);
  run({kZip, "-q", "-A", "sfx-adjusted.zip"}, tmp.Path());
  for (const char* name : {"sfx.zip", "sfx-adjusted.zip"}) {
    SCOPED_TRACE(name);
    const walked w = readZip(tmp / name);
    ASSERT_TRUE(w.status) << w.status.error().Text();
    // The folder entry for tree/ counts beside its two files.
    EXPECT_EQ(w.members.size(), 3u);
    EXPECT_EQ(w.members, pythonList(tmp / name));
  }

  std::vector<rec> many;
  // Each record takes 46 + 6 = 52 bytes, about 3.4 MB together, so the directory spans many
  // 65,536-byte blocks and records straddle their edges. The differing sizes would expose a record
  // read out of step. The count check holds because 65537 & 0xFFFF is 1.
  for (int i = 0; i < 65537; ++i) many.push_back(rec{.name = fmt::format("m{:05d}", i), .size = static_cast<uint32_t>(i)});
  WriteText(tmp / "wrapped.zip", archive(many));  // the count is written as 1
  const walked w = readZip(tmp / "wrapped.zip");
  ASSERT_TRUE(w.status) << w.status.error().Text();
  ASSERT_EQ(w.members.size(), 65537u);
  EXPECT_EQ(w.members, pythonList(tmp / "wrapped.zip"));
}

}  // namespace
}  // namespace qvl::autopsy
