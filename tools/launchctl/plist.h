// A reader of XML property lists, limited to what job descriptions use:
// dict, array, key, string, integer, real, true, false, date and data, with
// the XML declaration, a DOCTYPE without an internal subset, comments,
// CDATA sections and the predefined and numeric character references.
// Anything else (entity declarations, processing instructions inside the
// document, stray text, unknown elements) is refused rather than guessed at.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace qvl::launchctl {

struct Value {
  enum class Kind { String, Integer, Real, Bool, Date, Data, Array, Dict };
  Kind kind = Kind::String;
  std::string text;  // string, date and data: the decoded text; real: as written
  int64_t integer = 0;
  bool boolean = false;
  std::vector<Value> items;                           // array
  std::vector<std::pair<std::string, Value>> fields;  // dict, in file order, keys unique

  // The dict's value for the key, or nullptr.
  const Value* Find(std::string_view key) const;
};

// Larger files are refused: a job description is a few kilobytes.
inline constexpr size_t kMaxPlist = 1 << 20;
// Deeper nesting of arrays and dicts is refused.
inline constexpr int kMaxDepth = 32;

// The property list's one top-level value. Errors say what is wrong and at
// which line.
Result<Value> ParsePlist(std::string_view xml);

// The name of a value's kind, for messages ("string", "integer", ...).
std::string_view KindName(Value::Kind k);

}  // namespace qvl::launchctl
