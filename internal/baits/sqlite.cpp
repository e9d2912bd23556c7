// The SQLite file writer. The layout: page 1 holds the file header and the
// schema, pages 2 onward one table leaf each, then an optional freelist (one
// trunk page and its leaves).

#include "baits/sqlite.h"

#include <algorithm>
#include <cstring>

#include "baits/content.h"
#include "base/hooks.h"

namespace qvl::baits {

namespace {

constexpr uint8_t kTableLeaf = 13;
// The SQLite version the header names as the last writer (3.46.1).
constexpr uint32_t kWriterVersion = 3046001;

void put16(std::span<uint8_t> b, size_t at, uint32_t v) {
  b[at] = static_cast<uint8_t>(v >> 8);
  b[at + 1] = static_cast<uint8_t>(v);
}

void put32(std::span<uint8_t> b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + static_cast<size_t>(i)] = static_cast<uint8_t>(v >> (24 - 8 * i));
}

std::span<uint8_t> pageOf(std::vector<uint8_t>& file, size_t number) {
  return std::span<uint8_t>(file).subspan((number - 1) * kSQLitePage, kSQLitePage);
}

}  // namespace

std::string sqlVarint(uint64_t v) {
  if (v > (uint64_t{1} << 56) - 1) {
    std::string out(9, '\0');
    out[8] = static_cast<char>(v & 0xFF);
    v >>= 8;
    for (int i = 7; i >= 0; --i) {
      out[static_cast<size_t>(i)] = static_cast<char>((v & 0x7F) | 0x80);
      v >>= 7;
    }
    return out;
  }
  std::string groups;  // least significant first
  do {
    groups += static_cast<char>(v & 0x7F);
    v >>= 7;
  } while (v != 0);
  std::string out(groups.rbegin(), groups.rend());
  for (size_t i = 0; i + 1 < out.size(); ++i) out[i] = static_cast<char>(out[i] | 0x80);
  return out;
}

sqlIntForm sqlInt(int64_t v) {
  auto bigEndian = [v](int n) {
    std::string b(static_cast<size_t>(n), '\0');
    const auto u = static_cast<uint64_t>(v);
    for (int i = 0; i < n; ++i) b[static_cast<size_t>(i)] = static_cast<char>(u >> (8 * (n - 1 - i)));
    return b;
  };
  if (v == 0) return {8, ""};
  if (v == 1) return {9, ""};
  if (v >= -128 && v <= 127) return {1, bigEndian(1)};
  if (v >= -32768 && v <= 32767) return {2, bigEndian(2)};
  if (v >= INT32_MIN && v <= INT32_MAX) return {4, bigEndian(4)};
  return {6, bigEndian(8)};
}

std::string sqlRecord(const sqlRow& row) {
  std::string types, body;
  for (const sqlValue& value : row) {
    if (const auto* i = std::get_if<int64_t>(&value)) {
      auto form = sqlInt(*i);
      types += static_cast<char>(form.type);
      body += form.body;
    } else if (const auto* text = std::get_if<std::string>(&value)) {
      types += sqlVarint(2 * text->size() + 13);
      body += *text;
    } else if (const auto* blob = std::get_if<sqlBlob>(&value)) {
      types += sqlVarint(2 * blob->bytes.size() + 12);
      body += blob->bytes;
    } else {
      types += '\0';  // NULL
    }
  }
  // The header size counts its own varint.
  size_t own = 1;
  while (sqlVarint(types.size() + own).size() > own) ++own;
  return sqlVarint(types.size() + own) + types + body;
}

int sqlLeaf(std::span<uint8_t> page, size_t header, const std::vector<sqlRow>& rows) {
  // Signed positions: a cell longer than the space left must compare as not
  // fitting, never wrap around.
  int64_t ptr = static_cast<int64_t>(header) + 8;
  int64_t content = static_cast<int64_t>(kSQLitePage);
  int placed = 0;
  for (size_t j = 0; j < rows.size(); ++j) {
    const std::string record = sqlRecord(rows[j]);
    // A longer record would need an overflow page, which this writer has not.
    if (record.size() > kSQLiteMaxRecord) break;
    const std::string cell = sqlVarint(record.size()) + sqlVarint(j + 1) + record;
    const int64_t start = content - static_cast<int64_t>(cell.size());
    if (start < ptr + 18) break;
    std::memcpy(page.data() + start, cell.data(), cell.size());
    put16(page, static_cast<size_t>(ptr), static_cast<uint32_t>(start));
    ptr += 2;
    content = start;
    ++placed;
  }
  page[header] = kTableLeaf;
  put16(page, header + 1, 0);
  put16(page, header + 3, static_cast<uint32_t>(placed));
  put16(page, header + 5, static_cast<uint32_t>(content));
  page[header + 7] = 0;
  return placed;
}

std::string buildSQLite(const std::vector<sqlTable>& tables, int free_pages) {
  // One trunk page lists at most kSQLiteMaxFree leaves; more would make a
  // file SQLite calls corrupt.
  const uint32_t free = static_cast<uint32_t>(std::clamp(free_pages, 0, kSQLiteMaxFree));

  std::vector<sqlRow> schema;
  for (size_t i = 0; i < tables.size(); ++i)
    schema.push_back(
        {std::string("table"), tables[i].name, tables[i].name, static_cast<int64_t>(i + 2), tables[i].sql});
  // A table whose schema row does not fit page 1 would leave its page unused;
  // such tables are left out before the pages are laid out.
  std::vector<uint8_t> first(kSQLitePage);
  const auto T = static_cast<uint32_t>(sqlLeaf(first, 100, schema));

  const uint32_t pages = T + 1 + (free > 0 ? free + 1 : 0);
  std::vector<uint8_t> file(static_cast<size_t>(pages) * kSQLitePage);
  std::copy(first.begin(), first.end(), file.begin());
  for (uint32_t i = 0; i < T; ++i) sqlLeaf(pageOf(file, i + 2), 0, tables[i].rows);

  auto h = pageOf(file, 1);
  std::memcpy(h.data(), "SQLite format 3", 16);
  put16(h, 16, static_cast<uint32_t>(kSQLitePage));
  h[18] = 1;  // legacy rollback journal
  h[19] = 1;
  h[20] = 0;
  h[21] = 64;
  h[22] = 32;
  h[23] = 32;
  const auto counter = static_cast<uint32_t>(3 + rint(400));
  put32(h, 24, counter);
  put32(h, 28, pages);
  put32(h, 32, free > 0 ? T + 2 : 0);
  put32(h, 36, free > 0 ? free + 1 : 0);
  put32(h, 40, T);  // schema cookie
  put32(h, 44, 4);  // schema format
  put32(h, 56, 1);  // UTF-8
  put32(h, 92, counter);
  put32(h, 96, kWriterVersion);

  if (free > 0) {
    auto trunk = pageOf(file, T + 2);
    put32(trunk, 0, 0);
    put32(trunk, 4, free);
    for (uint32_t k = 0; k < free; ++k) put32(trunk, 8 + 4 * static_cast<size_t>(k), T + 3 + k);
    // The leaves follow the trunk to the end of the file.
    RandomBytes(std::span<uint8_t>(file).subspan(static_cast<size_t>(T + 2) * kSQLitePage));
  }
  return std::string(file.begin(), file.end());
}

}  // namespace qvl::baits
