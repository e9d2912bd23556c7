// A writer of small SQLite 3 database files, byte by byte and without a
// database library (package-internal). Every table lives in one leaf page;
// there are no interior, overflow, index or pointer-map pages and no log.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <variant>
#include <vector>

namespace qvl::baits {

inline constexpr size_t kSQLitePage = 4096;
// The largest record a table leaf of this page size holds without overflow.
inline constexpr size_t kSQLiteMaxRecord = kSQLitePage - 35;
// What one freelist trunk page can list.
inline constexpr int kSQLiteMaxFree = 1022;

struct sqlBlob {
  std::string bytes;
  friend bool operator==(const sqlBlob&, const sqlBlob&) = default;
};
// One value: SQL NULL, a 64-bit integer, UTF-8 text, or a BLOB.
using sqlValue = std::variant<std::monostate, int64_t, std::string, sqlBlob>;
using sqlRow = std::vector<sqlValue>;
inline const sqlValue sqlNull{};

// One table to write. A column declared INTEGER PRIMARY KEY gets NULL in its
// rows: the rowid stands for it.
struct sqlTable {
  std::string name;  // both the name and the table name of its schema row
  std::string sql;   // the CREATE TABLE statement, stored verbatim
  std::vector<sqlRow> rows;
};

// The SQLite variable-length integer.
std::string sqlVarint(uint64_t v);

// An integer's record serial type and its big-endian body.
struct sqlIntForm {
  uint8_t type;
  std::string body;
};
sqlIntForm sqlInt(int64_t v);

// A row's record: header (its own size, then the serial types) and body.
std::string sqlRecord(const sqlRow& row);

// Fills a page as a table leaf whose header starts at `header` (0, or 100 on
// page 1). Rows take rowids 1, 2, ...; the first row that does not fit (or
// whose record would need an overflow page) and every later one are left out.
// Answers the number of cells placed.
int sqlLeaf(std::span<uint8_t> page, size_t header, const std::vector<sqlRow>& rows);

// A complete database file: the schema on page 1, one leaf page per table in
// the order given, then `free_pages` free pages (0 or less for none, at most
// what one trunk page lists) filled with random bytes. Tables whose schema row
// does not fit page 1 are left out together with every later one.
std::string buildSQLite(const std::vector<sqlTable>& tables, int free_pages);

}  // namespace qvl::baits
