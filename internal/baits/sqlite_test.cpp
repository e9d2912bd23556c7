/*
 * Tests the SQLite writer from two sides. The first tests compare varints, integers, records, a
 * leaf and a file header with bytes worked out by hand; the later ones have the real SQLite open
 * whole files and compare its answers with what went in. For random files the path runs from
 * fuzzTable, which makes rows together with their expected quote() text, through buildSQLite and
 * WriteAll to one query list per file. Inputs come from random sources, so each run covers
 * different values.
 */
#include "baits/sqlite.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "baits/content.h"
#include "baits/peers_test.h"

namespace qvl::baits {
namespace {

using testing::SQLite;
using testing::WriteAll;

std::string hexOf(std::string_view b) { return Hex(b); }

uint32_t be32(const std::string& f, size_t at) {
  uint32_t v = 0;
  // The cast to uint8_t matters: where char is signed, a byte of 0x80 or more would be
  // sign-extended and overwrite the higher bits.
  for (size_t i = 0; i < 4; ++i) v = (v << 8) | static_cast<uint8_t>(f[at + i]);
  return v;
}
uint32_t be16(const std::string& f, size_t at) {
  return static_cast<uint32_t>(static_cast<uint8_t>(f[at]) << 8 | static_cast<uint8_t>(f[at + 1]));
}

// SQLite's own reading of a varint: value and length.
std::pair<uint64_t, size_t> readVarint(std::string_view b) {
  // The first eight bytes give 7 bits each and a ninth gives all 8, which makes 64. For 82 2c: 2
  // << 7 is 256, plus 0x2c (44) is 300, length 2. The input needs nine bytes unless an earlier one
  // ends the number, as there is no bounds check.
  uint64_t v = 0;
  for (size_t i = 0; i < 8; ++i) {
    const auto c = static_cast<uint8_t>(b[i]);
    v = (v << 7) | (c & 0x7F);
    if (!(c & 0x80)) return {v, i + 1};
  }
  return {(v << 8) | static_cast<uint8_t>(b[8]), 9};
}

TEST(SQLiteWriter, Varint) {
  struct Case {
    uint64_t v;
    std::string hex;
  } cases[] = {
      {0, "00"},
      {127, "7f"},
      {128, "8100"},
      {300, "822c"},
      {16383, "ff7f"},
      {16384, "818000"},
      {(uint64_t{1} << 56) - 1, "ffffffffffffff7f"},
      {uint64_t{1} << 56, "80c080808080808000"},
      {~uint64_t{0}, "ffffffffffffffffff"},
  };
  // The cases sit on the length borders. 2^56 - 1 is the last value in eight bytes; 2^56 takes
  // nine, where the last byte holds the low 8 bits and the rest, 2^48, falls into the second group
  // as 0x40, or c0 with its continuation bit.
  for (const auto& c : cases) EXPECT_EQ(hexOf(sqlVarint(c.v)), c.hex) << c.v;
  // Shortest form, and read back the way SQLite reads it, over random values of
  // every length.
  for (int bits = 1; bits <= 64; ++bits) {
    // Leaves at most `bits` bits, so short lengths come up as often as the loop asks for them. The
    // shift runs from 63 down to 0 and never reaches 64, which would be undefined.
    const uint64_t v = RandomUint64() >> (64 - bits);
    const std::string b = sqlVarint(v);
    // Counts 7-bit groups, capped at nine. For 300, 300 >> 7 is 2 and 300 >> 14 is 0, so two bytes
    // are wanted.
    size_t want = 1;
    while (want < 9 && v >> (7 * want) != 0) ++want;
    EXPECT_EQ(b.size(), want) << v;
    // The zero padding satisfies readVarint's need for nine bytes; comparing the length as well
    // shows that it stopped before the padding.
    EXPECT_EQ(readVarint(b + std::string(9, '\0')), std::make_pair(v, b.size())) << v;
  }
}

TEST(SQLiteWriter, IntSerialTypes) {
  struct Case {
    int64_t v;
    int type;
    std::string hex;
  } cases[] = {
      {0, 8, ""},
      {1, 9, ""},
      {-1, 1, "ff"},
      {127, 1, "7f"},
      {-128, 1, "80"},
      {128, 2, "0080"},
      {300, 2, "012c"},
      {-32768, 2, "8000"},
      {32768, 4, "00008000"},
      {70000, 4, "00011170"},
      {INT32_MIN, 4, "80000000"},
      {int64_t{1} << 40, 6, "0000010000000000"},
      {INT64_MIN, 6, "8000000000000000"},
  };
  // 0 and 1 are stored in the type alone, with no body. The 3-byte and 6-byte widths of the format
  // are not used by the writer: 32768 goes straight to four bytes and 2^40 to eight.
  for (const auto& c : cases) {
    auto form = sqlInt(c.v);
    EXPECT_EQ(form.type, c.type) << c.v;
    EXPECT_EQ(hexOf(form.body), c.hex) << c.v;
  }
}

TEST(SQLiteWriter, Records) {
  // Header 05 counts itself and four types: 00 for NULL, 09 for the integer 1, 13 for text (2*3 +
  // 13 = 19) and 12 for the blob (2*3 + 12 = 18). The integer adds nothing to the body, so abc and
  // xyz follow directly.
  EXPECT_EQ(hexOf(sqlRecord({sqlNull, int64_t{1}, std::string("abc"), sqlBlob{"xyz"}})), "050009131261626378797a");
  // 127 serial-type bytes: the header size no longer fits one byte and
  // counts its own two.
  sqlRow nulls(127, sqlNull);
  const std::string rec = sqlRecord(nulls);
  // 127 + 2 is 129, written 81 01. NULLs have no body, so the whole record is 129 bytes too.
  EXPECT_EQ(hexOf(rec.substr(0, 2)), "8101");
  EXPECT_EQ(rec.size(), 129u);
  sqlRow short_row(125, sqlNull);
  EXPECT_EQ(static_cast<uint8_t>(sqlRecord(short_row)[0]), 126);
}

TEST(SQLiteWriter, EmptyLeafAndFileLayout) {
  // Filled with 0xEE so that a header byte the writer forgot to set would show. The expected
  // header says type 13, no cells, and content starting at 0x1000 (4096), the end of the page.
  std::vector<uint8_t> page(kSQLitePage, 0xEE);
  EXPECT_EQ(sqlLeaf(page, 0, {}), 0);
  EXPECT_EQ(hexOf(std::string(page.begin(), page.begin() + 8)), "0d00000000100000");

  const sqlTable t{"t", "CREATE TABLE t (a)", {{int64_t{5}}}};
  EXPECT_EQ(buildSQLite({t}, 0).size(), 8192u);
  EXPECT_EQ(buildSQLite({t}, -3).size(), 8192u);
  const std::string f = buildSQLite({t}, 5);
  // One schema page, one table page, one trunk and five leaves make eight. A negative count above
  // is clamped to none and leaves two pages.
  ASSERT_EQ(f.size(), 4096u * 8);

  EXPECT_EQ(f.substr(0, 16), std::string("SQLite format 3\0", 16));
  EXPECT_EQ(be16(f, 16), 4096u);
  EXPECT_EQ(hexOf(f.substr(18, 6)), "010100402020");
  const uint32_t counter = be32(f, 24);
  EXPECT_GE(counter, 3u);
  EXPECT_LE(counter, 402u);
  // SQLite relies on the page count at offset 28 only while the numbers at 24 and 92 agree, so
  // they must be written as a pair.
  EXPECT_EQ(be32(f, 92), counter);
  struct Field {
    size_t at;
    uint32_t want;
  } fields[] = {{28, 8}, {32, 3}, {36, 6}, {40, 1}, {44, 4}, {48, 0},
                {52, 0}, {56, 1}, {60, 0}, {64, 0}, {68, 0}, {96, 3046001}};
  // The trunk is page 3, after the schema and the one table. The free count at 36 is 6 because it
  // includes the trunk itself.
  for (const auto& x : fields) EXPECT_EQ(be32(f, x.at), x.want) << "offset " << x.at;
  EXPECT_EQ(f.substr(72, 20), std::string(20, '\0'));
  // Schema leaf at 100 on page 1, table leaf at the start of page 2.
  EXPECT_EQ(f[100], 13);
  EXPECT_EQ(be16(f, 103), 1u);
  EXPECT_EQ(f[4096], 13);
  EXPECT_EQ(be16(f, 4096 + 3), 1u);
  // The trunk lists the five leaves in order.
  const size_t trunk = 2 * 4096;
  EXPECT_EQ(be32(f, trunk), 0u);
  EXPECT_EQ(be32(f, trunk + 4), 5u);
  for (uint32_t k = 0; k < 5; ++k) EXPECT_EQ(be32(f, trunk + 8 + 4 * k), 4 + k);
  // The list ends at 8 + 4*5 = 28; from there to the end of the trunk page it must stay zero.
  EXPECT_EQ(f.substr(trunk + 28, 4096 - 28), std::string(4096 - 28, '\0'));
}

// A table of random rows, and the quote() text SQLite should give back for
// each row.
struct Fuzzed {
  sqlTable table;
  std::vector<std::string> quoted;
};

Fuzzed fuzzTable(int index) {
  const int columns = 1 + static_cast<int>(rint(6));
  Fuzzed out;
  out.table.name = "t" + std::to_string(index);
  std::vector<std::string> names;
  for (int c = 0; c < columns; ++c) names.push_back("c" + std::to_string(c));
  // The test recovers the number of columns by counting commas in this statement, so column names
  // and types must not contain one.
  out.table.sql = "CREATE TABLE " + out.table.name + " (" + JoinStrings(names, ", ") + ")";
  const int rows = static_cast<int>(rint(12));
  for (int r = 0; r < rows; ++r) {
    sqlRow row;
    std::vector<std::string> q;
    for (int c = 0; c < columns; ++c) {
      switch (rint(4)) {
        case 0:
          row.push_back(sqlNull);
          q.push_back("NULL");
          break;
        // The signed shift keeps the sign and narrows the value by 0 to 63 bits, down to 0 or -1
        // at the far end.
        case 1: {
          // Every serial-type width, negative numbers included.
          const int64_t v = static_cast<int64_t>(RandomUint64()) >> rint(64);
          row.push_back(v);
          q.push_back(std::to_string(v));
          break;
        }
        case 2: {
          // The added quote character exercises escaping, and é takes two bytes in UTF-8, so a
          // text length counted in characters would give a wrong serial type.
          const std::string text = randAlnum(static_cast<size_t>(rint(70)), kLettersDigits) + "'é";
          row.push_back(text);
          std::string esc;
          for (char ch : text) esc += ch == '\'' ? "''" : std::string(1, ch);
          q.push_back("'" + esc + "'");
          break;
        }
        default: {
          const std::string bytes = randBytes(static_cast<size_t>(rint(90)));
          // The alternative is named because a plain std::string would be stored as text, not as a
          // blob.
          row.emplace_back(std::in_place_type<sqlBlob>, bytes);
          q.push_back("X'" + ToUpper(Hex(bytes)) + "'");
        }
      }
    }
    out.table.rows.push_back(std::move(row));
    out.quoted.push_back(JoinStrings(q, ","));
  }
  return out;
}

std::string quoteAll(const sqlTable& t, int columns) {
  // For two columns of t0 this gives SELECT rowid || ':' || quote(c0) || ',' || quote(c1) FROM t0
  // ORDER BY rowid. quote() turns NULL into the word NULL; a bare NULL would make the whole joined
  // row NULL.
  std::vector<std::string> parts;
  for (int c = 0; c < columns; ++c) parts.push_back("quote(c" + std::to_string(c) + ")");
  return "SELECT rowid || ':' || " + JoinStrings(parts, " || ',' || ") + " FROM " + t.name + " ORDER BY rowid";
}

// Random tables of every value kind, read back by the real sqlite3: the file
// is sound, the schema lists the tables in order with root pages 2, 3, ...,
// and every row comes back whole with rowids from 1.
TEST(SQLiteWriter, RealSQLiteReadsRandomFiles) {
  testutil::TempDir dir;
  constexpr int kFiles = 30;
  std::vector<std::vector<Fuzzed>> sets;
  std::vector<std::string> files;
  std::vector<int> frees;
  for (int i = 0; i < kFiles; ++i) {
    std::vector<Fuzzed> set;
    std::vector<sqlTable> tables;
    for (int t = 0, n = 1 + static_cast<int>(rint(4)); t < n; ++t) {
      set.push_back(fuzzTable(t));
      tables.push_back(set.back().table);
    }
    frees.push_back(static_cast<int>(rint(4)) * 3);
    files.push_back(buildSQLite(tables, frees.back()));
    sets.push_back(std::move(set));
  }
  const auto paths = WriteAll(dir, "fuzz", files);
  std::vector<std::vector<std::string>> queries;
  for (const auto& set : sets) {
    // These six come first for every file, so their answers are got[0] to got[5] and table t
    // answers at got[6 + t]. Adding a query here shifts that base.
    queries.push_back({"PRAGMA integrity_check", "PRAGMA page_size", "PRAGMA freelist_count", "PRAGMA schema_version",
                       "PRAGMA page_count", "SELECT type, name, tbl_name, rootpage FROM sqlite_master ORDER BY rowid"});
    for (const auto& fz : set) {
      const int columns = static_cast<int>(std::count(fz.table.sql.begin(), fz.table.sql.end(), ',')) + 1;
      queries.back().push_back(quoteAll(fz.table, columns));
    }
  }
  const auto all = testing::SQLiteEach(paths, queries);
  for (size_t i = 0; i < paths.size(); ++i) {
    const auto& got = all[i];
    const size_t T = sets[i].size();
    SCOPED_TRACE(paths[i]);
    EXPECT_EQ(got[0], std::vector<std::string>{"ok"});
    EXPECT_EQ(got[1], std::vector<std::string>{"4096"});
    EXPECT_EQ(got[2], std::vector<std::string>{std::to_string(frees[i] > 0 ? frees[i] + 1 : 0)});
    // The writer uses the number of tables as schema cookie, which is what schema_version reports.
    EXPECT_EQ(got[3], std::vector<std::string>{std::to_string(T)});
    EXPECT_EQ(got[4], std::vector<std::string>{std::to_string(files[i].size() / 4096)});
    std::vector<std::string> master;
    for (size_t t = 0; t < T; ++t) master.push_back(fmt::format("table|t{}|t{}|{}", t, t, t + 2));
    EXPECT_EQ(got[5], master);
    for (size_t t = 0; t < T; ++t) {
      std::vector<std::string> want;
      for (size_t r = 0; r < sets[i][t].quoted.size(); ++r)
        want.push_back(std::to_string(r + 1) + ":" + sets[i][t].quoted[r]);
      EXPECT_EQ(got[6 + t], want) << "table " << t;
    }
  }
}

// What the writer cannot hold is left out, and the file stays sound: a free
// list longer than one trunk lists, a row whose record would overflow, a cell
// longer than the whole page, rows past a full page, and a table whose schema
// row does not fit page 1.
TEST(SQLiteWriter, OversizedInputStaysSound) {
  const std::string small_sql = "CREATE TABLE t (a)";
  auto blobRow = [](size_t n) { return sqlRow{sqlBlob{std::string(n, 'x')}}; };
  // A blob of n bytes (n >= 64) makes a record of n + 3 bytes.
  ASSERT_EQ(sqlRecord(blobRow(4062)).size(), 4065u);
  std::vector<sqlRow> many;
  for (int i = 0; i < 200; ++i) many.push_back(blobRow(100));
  std::vector<std::string> wide_cols;
  for (int i = 0; i < 900; ++i) wide_cols.push_back("column_" + std::to_string(i));

  // want_free is what freelist_count reports, with the trunk included: 5000 is clamped to 1022
  // leaves and comes back as 1023. want_counts is the number of rows left in t.
  struct Case {
    const char* what;
    std::vector<sqlTable> tables;
    int free;
    int want_free;
    std::vector<std::string> want_tables;
    std::vector<std::string> want_counts;
  } cases[] = {
      {"freelist clamped", {{"t", small_sql, {}}}, 5000, 1023, {"t"}, {"0"}},
      {"freelist at the limit", {{"t", small_sql, {}}}, 1022, 1023, {"t"}, {"0"}},
      {"record needing overflow", {{"t", small_sql, {blobRow(4062), blobRow(1)}}}, 0, 0, {"t"}, {"0"}},
      {"record needing overflow later",
       {{"t", small_sql, {blobRow(1), blobRow(4062), blobRow(1)}}},
       0,
       0,
       {"t"},
       {"1"}},
      {"record at the limit", {{"t", small_sql, {blobRow(4058)}}}, 0, 0, {"t"}, {"1"}},
      {"cell longer than a page", {{"t", small_sql, {blobRow(10000), blobRow(1)}}}, 0, 0, {"t"}, {"0"}},
      {"page full", {{"t", small_sql, many}}, 2, 3, {"t"}, {"38"}},
      {"big row after a full page",
       {{"t", small_sql,
         [&] {
           // Thirty cells of 105 bytes leave the content at 4096 - 3150 = 946, so the cell of 3906
           // bytes would start below zero. The small row after it would fit but is dropped too,
           // which keeps the stored rows a prefix of the input.
           std::vector<sqlRow> rows(many.begin(), many.begin() + 30);
           rows.push_back(blobRow(3900));
           rows.push_back(blobRow(1));
           return rows;
         }()}},
       0,
       0,
       {"t"},
       {"30"}},
      {"schema row too long",
       {{"t", small_sql, {blobRow(1)}},
        {"wide", "CREATE TABLE wide (" + JoinStrings(wide_cols, ", ") + ")", {}},
        {"u", "CREATE TABLE u (a)", {}}},
       1,
       2,
       {"t"},
       {"1"}},
  };
  testutil::TempDir dir;
  std::vector<std::string> contents;
  // For the full page, a cell is 105 bytes and 38 of them reach down to offset 106. A 39th would
  // start at 1, inside the header and pointer array, hence the count of 38.
  for (const auto& c : cases) contents.push_back(buildSQLite(c.tables, c.free));
  const auto paths = WriteAll(dir, "big", contents);
  const auto got =
      SQLite(paths, {"PRAGMA integrity_check", "PRAGMA freelist_count", "SELECT name FROM sqlite_master ORDER BY rowid",
                     "SELECT count(*) FROM t", "SELECT count(*) FROM t WHERE rowid > (SELECT count(*) FROM t)"});
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].what);
    EXPECT_EQ(got[i][0], std::vector<std::string>{"ok"});
    EXPECT_EQ(got[i][1], std::vector<std::string>{std::to_string(cases[i].want_free)});
    EXPECT_EQ(got[i][2], cases[i].want_tables);
    EXPECT_EQ(got[i][3], cases[i].want_counts);
    // No rowid above the row count means that the kept rows are numbered from 1 without a gap.
    EXPECT_EQ(got[i][4], std::vector<std::string>{"0"});
  }
  // Placed directly: a single oversized row gives an empty, valid leaf.
  std::vector<uint8_t> page(kSQLitePage);
  EXPECT_EQ(sqlLeaf(page, 0, {blobRow(5000)}), 0);
  EXPECT_EQ(be16(std::string(page.begin(), page.end()), 5), 4096u);
}

}  // namespace
}  // namespace qvl::baits
