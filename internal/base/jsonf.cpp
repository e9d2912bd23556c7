/*
 * Turns text into JSON values and back, and builds the errors for failed decoding. Parsing first
 * repairs the bytes, then measures nesting, and only then runs the parser, whose exceptions become
 * ErrSyntax results.
 */
#include "base/jsonf.h"

#include <fmt/format.h>

#include "base/files.h"
#include "base/text.h"

namespace qvl::jsonf {

namespace {

// Deepest nesting of arrays and objects outside strings; stops counting past
// the limit.
int NestingDepth(std::string_view s) {
  int depth = 0, worst = 0;
  bool in_string = false, escaped = false;
  // Brackets inside strings don't count, so ["[["] has depth 1, while [{}] has depth 2. Unbalanced
  // closers can take the depth below zero; the parser refuses such text later.
  for (char c : s) {
    if (in_string) {
      if (escaped)
        escaped = false;
      else if (c == '\\')
        escaped = true;
      else if (c == '"')
        in_string = false;
      continue;
    }
    switch (c) {
      case '"': in_string = true; break;
      case '[': case '{':
        if (++depth > worst && (worst = depth) > kMaxDepth) return worst;
        break;
      case ']': case '}': --depth; break;
      default: break;
    }
  }
  return worst;
}

std::string KindOf(const Json& j) {
  switch (j.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return "bool";
    case Json::value_t::string: return "string";
    case Json::value_t::array: return "array";
    case Json::value_t::object: return "object";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float: return "number " + j.dump();
    default: return "value";
  }
}

}  // namespace

Result<Json> Parse(std::string_view text) {
  const std::string clean = ToValidUTF8(text);
  if (NestingDepth(clean) > kMaxDepth)
    return Fail(Error::Wrapping(fmt::format("exceeded max depth of {} nested values", kMaxDepth), ErrSyntax));
  try {
    return Json::parse(clean);
  } catch (const Json::parse_error& e) {
    // An error placed at the last byte or beyond is reported as truncated text. Empty text has
    // size 0, so its error lands here.
    if (e.byte >= clean.size())
      return Fail(Error::Wrapping("unexpected end of JSON input", ErrSyntax));
    std::string what = e.what();
    // Cuts the library's leading "[json.exception...] " tag from the message.
    if (auto i = what.find("] "); i != std::string::npos) what = what.substr(i + 2);
    return Fail(Error::Wrapping(what, ErrSyntax));
  } catch (const std::exception& e) {
    // Catches what isn't a parse_error, such as the out_of_range thrown for 1e999.
    return Fail(Error::Wrapping(e.what(), ErrSyntax));
  }
}

std::string Dump(const Json& j, int indent) {
  // Non-ASCII text is written as it is, and the replace handler keeps invalid UTF-8 from throwing.
  return j.dump(indent, ' ', false, Json::error_handler_t::replace);
}

Error TypeError(const Json& got, std::string_view where, std::string_view want) {
  return Error::Wrapping(fmt::format("json: cannot unmarshal {} into field {} of type {}", KindOf(got), where, want),
                         ErrType);
}

Status WriteJSONAtomic(const std::string& path, const Json& j) {
  std::string text;
  try {
    // The text is complete before the file is touched, so a failed encoding leaves the path alone.
    text = Dump(j, 2);
  } catch (const std::exception& e) {
    return Fail(Error::New(std::string("json: ") + e.what()));
  }
  return WriteFileAtomic(path, text);
}

}  // namespace qvl::jsonf
