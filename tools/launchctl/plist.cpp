/*
 * Turns the text of an XML property list into a tree of Values by recursive descent, reading
 * straight from the characters with no token list in between. The state is one view of the input
 * and one offset into it: each reader starts at the offset and moves it past what it accepted, so
 * the order of the calls is the grammar itself. Document takes the prolog and the plist wrapper,
 * Parse builds one value and calls itself for what arrays and dicts hold, and the smaller readers
 * take tags, text and references. The first error ends the parse and is passed up.
 */
#include "plist.h"

#include <algorithm>
#include <charconv>

#include <fmt/format.h>

#include "base/text.h"

namespace qvl::launchctl {

// A linear search. Parse refuses a repeated key, so the first match is the only one. The pointer
// leads into `fields` and dies when that vector grows.
const Value* Value::Find(std::string_view key) const {
  for (const auto& [k, v] : fields)
    if (k == key) return &v;
  return nullptr;
}

std::string_view KindName(Value::Kind k) {
  switch (k) {
    case Value::Kind::String: return "string";
    case Value::Kind::Integer: return "integer";
    case Value::Kind::Real: return "real";
    case Value::Kind::Bool: return "boolean";
    case Value::Kind::Date: return "date";
    case Value::Kind::Data: return "data";
    case Value::Kind::Array: return "array";
    case Value::Kind::Dict: return "dictionary";
  }
  // Reached only by a number outside the enumeration.
  return "value";
}

namespace {

// With `empty` set no closing tag follows, so neither Text nor Close may be called for it.
struct Tag {
  std::string name;
  bool empty = false;  // written <name/>
};

// Names are ASCII only, which is narrower than XML's rule but enough for a property list's
// elements.
bool NameStart(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' || c == ':'; }
bool NameChar(char c) { return NameStart(c) || (c >= '0' && c <= '9') || c == '.' || c == '-'; }
// XML's four blanks. Text also uses this to tell them from the control characters it refuses.
bool Space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The characters XML allows in a document.
bool Allowed(uint32_t cp) {
  // Leaves out NUL, the other controls, the surrogates and FFFE and FFFF, so that Reference
  // refuses &#0; and &#xD800;.
  return cp == 0x9 || cp == 0xA || cp == 0xD || (cp >= 0x20 && cp <= 0xD7FF) || (cp >= 0xE000 && cp <= 0xFFFD) ||
         (cp >= 0x10000 && cp <= 0x10FFFF);
}

class Parser {
 public:
  explicit Parser(std::string_view s) : s_(s) {}

  Result<Value> Document() {
    if (s_.starts_with("\xEF\xBB\xBF")) i_ = 3;
    // Looked for before any blank or comment is skipped, since XML allows the declaration only at
    // the very start.
    if (At("<?xml")) {
      const size_t end = s_.find("?>", i_);
      if (end == std::string_view::npos) return Fail(Bad("unterminated XML declaration"));
      i_ = end + 2;
    }
    if (auto st = Misc(); !st) return Fail(st.error());
    if (At("<!DOCTYPE")) {
      // The first '>' is enough to find a subset: in `<!DOCTYPE plist [<!ENTITY a "b">]>` it ends
      // the entity, and the '[' already stands before it.
      const size_t end = s_.find('>', i_);
      if (end == std::string_view::npos) return Fail(Bad("unterminated DOCTYPE"));
      // An internal subset could declare entities; a property list has none.
      if (s_.substr(i_, end - i_).find('[') != std::string_view::npos)
        return Fail(Bad("DOCTYPE with an internal subset"));
      i_ = end + 1;
      if (auto st = Misc(); !st) return Fail(st.error());
    }
    auto root = Open();
    if (!root) return Fail(root.error());
    if (root->name != "plist") return Fail(Bad(fmt::format("expected <plist>, found <{}>", root->name)));
    if (root->empty) return Fail(Bad("the property list holds no value"));
    if (auto st = Misc(); !st) return Fail(st.error());
    // The top-level value is level 1, so 32 levels pass, a leaf at the bottom included, and the
    // 33rd is refused.
    auto v = Parse(1);
    if (!v) return v;
    if (auto st = Misc(); !st) return Fail(st.error());
    // A second top-level value fails here, as its tag isn't the closing one.
    if (auto st = Close("plist"); !st) return Fail(st.error());
    if (auto st = Misc(); !st) return Fail(st.error());
    if (i_ != s_.size()) return Fail(Bad("content after </plist>"));
    return v;
  }

 private:
  std::string_view s_;
  // The next unread byte. It never passes s_.size(), which At relies on: substr throws beyond the
  // end.
  size_t i_ = 0;

  bool At(std::string_view p) const { return s_.substr(i_).starts_with(p); }

  Error Bad(std::string_view what) const {
    const size_t line = 1 + static_cast<size_t>(std::count(s_.begin(), s_.begin() + std::min(i_, s_.size()), '\n'));
    return Error::New(fmt::format("line {}: {}", line, what));
  }

  // White space and comments between elements.
  Status Misc() {
    // Blanks and comments may alternate, so this runs until neither is next. The end of the input
    // counts as success; the caller's next read reports it.
    for (;;) {
      while (i_ < s_.size() && Space(s_[i_])) ++i_;
      if (!At("<!--")) return Ok();
      if (auto st = Comment(); !st) return st;
    }
  }

  Status Comment() {
    // The search starts after the four characters of the opening, so that "<!-->" can't close
    // itself with its own dashes.
    const size_t end = s_.find("-->", i_ + 4);
    if (end == std::string_view::npos) return Fail(Bad("unterminated comment"));
    i_ = end + 3;
    return Ok();
  }

  Result<std::string> Name() {
    const size_t start = i_;
    if (i_ >= s_.size() || !NameStart(s_[i_])) return Fail(Bad("expected a name"));
    while (i_ < s_.size() && NameChar(s_[i_])) ++i_;
    return std::string(s_.substr(start, i_ - start));
  }

  // An opening tag; attributes are read over and not kept.
  Result<Tag> Open() {
    // Comments must have been skipped by Misc before this, or they are refused here.
    if (!At("<") || At("</") || At("<!") || At("<?")) return Fail(Bad("expected an element"));
    ++i_;
    auto name = Name();
    if (!name) return Fail(name.error());
    Tag t{*name, false};
    for (;;) {
      // Kept to see whether a blank came before the next attribute: `<a b="1"c="2">` has none
      // after the first value and is malformed.
      const size_t before = i_;
      while (i_ < s_.size() && Space(s_[i_])) ++i_;
      if (At("/>")) {
        i_ += 2;
        t.empty = true;
        return t;
      }
      if (At(">")) {
        ++i_;
        return t;
      }
      if (i_ == before) return Fail(Bad(fmt::format("malformed <{}> tag", t.name)));
      if (auto attr = Name(); !attr) return Fail(attr.error());
      while (i_ < s_.size() && Space(s_[i_])) ++i_;
      if (!At("=")) return Fail(Bad(fmt::format("malformed attribute in <{}>", t.name)));
      ++i_;
      while (i_ < s_.size() && Space(s_[i_])) ++i_;
      if (i_ >= s_.size() || (s_[i_] != '"' && s_[i_] != '\'')) return Fail(Bad("unquoted attribute value"));
      // The quote that opened the value must close it. A '<' in between is illegal in XML and
      // usually means that the closing quote is missing.
      const size_t end = s_.find(s_[i_], i_ + 1);
      if (end == std::string_view::npos || s_.substr(i_, end - i_).find('<') != std::string_view::npos)
        return Fail(Bad("unterminated attribute value"));
      i_ = end + 1;
    }
  }

  Status Close(std::string_view name) {
    if (!At("</")) return Fail(Bad(fmt::format("expected </{}>", name)));
    i_ += 2;
    auto n = Name();
    if (!n || *n != name) return Fail(Bad(fmt::format("expected </{}>", name)));
    while (i_ < s_.size() && Space(s_[i_])) ++i_;
    if (!At(">")) return Fail(Bad(fmt::format("malformed </{}>", name)));
    ++i_;
    return Ok();
  }

  // Expects the offset on the '&' and appends one decoded character.
  Status Reference(std::string& out) {
    const size_t semi = s_.find(';', i_);
    // The ';' may stand at most 12 bytes after the '&'. "&#x10FFFF;" needs 9, while a bare '&' in
    // a long text fails at once.
    if (semi == std::string_view::npos || semi - i_ > 12) return Fail(Bad("malformed character reference"));
    const std::string_view ref = s_.substr(i_ + 1, semi - i_ - 1);
    i_ = semi + 1;
    static constexpr std::pair<std::string_view, char> kNamed[] = {
        {"lt", '<'}, {"gt", '>'}, {"amp", '&'}, {"quot", '"'}, {"apos", '\''}};
    for (const auto& [name, c] : kNamed)
      if (ref == name) {
        out += c;
        return Ok();
      }
    if (ref.size() < 2 || ref[0] != '#') return Fail(Bad(fmt::format("unknown entity &{};", ref)));
    const bool hex = ref[1] == 'x';
    // "&#x41;" leaves "41" in base 16 and "&#65;" leaves "65" in base 10; both give 'A'. All
    // digits must be consumed, so "&#65z;" is refused, as is a number too large for 32 bits.
    const std::string_view digits = ref.substr(hex ? 2 : 1);
    uint32_t cp = 0;
    auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), cp, hex ? 16 : 10);
    if (digits.empty() || ec != std::errc() || p != digits.data() + digits.size() || !Allowed(cp))
      return Fail(Bad(fmt::format("invalid character reference &{};", ref)));
    AppendRune(out, static_cast<char32_t>(cp));
    return Ok();
  }

  // The decoded text of an element up to its closing tag.
  Result<std::string> Text(std::string_view name) {
    std::string out;
    for (;;) {
      if (i_ >= s_.size()) return Fail(Bad(fmt::format("unterminated <{}>", name)));
      const char c = s_[i_];
      if (c == '<') {
        if (At("</")) {
          if (auto st = Close(name); !st) return Fail(st.error());
          return out;
        }
        // Text on both sides of a comment is joined: "a<!-- x -->b" gives "ab".
        if (At("<!--")) {
          if (auto st = Comment(); !st) return Fail(st.error());
          continue;
        }
        if (At("<![CDATA[")) {
          const size_t end = s_.find("]]>", i_ + 9);
          if (end == std::string_view::npos) return Fail(Bad("unterminated CDATA section"));
          // Taken as it stands, so "&amp;" in here remains five characters. The 9 is the length of
          // the opening "<![CDATA[".
          out.append(s_.substr(i_ + 9, end - i_ - 9));
          i_ = end + 3;
          continue;
        }
        return Fail(Bad(fmt::format("unexpected element inside <{}>", name)));
      }
      if (c == '&') {
        if (auto st = Reference(out); !st) return Fail(st.error());
        continue;
      }
      // The cast matters where char is signed: a UTF-8 byte from 0x80 up would be negative and
      // look like a control character.
      if (static_cast<unsigned char>(c) < 0x20 && !Space(c)) return Fail(Bad("control character in text"));
      out += c;
      ++i_;
    }
  }

  // The text of a leaf element, allowing <name/> for an empty one.
  Result<std::string> Leaf(const Tag& t) {
    if (t.empty) return std::string();
    return Text(t.name);
  }

  Result<Value> Parse(int depth) {
    // Bounds the recursion, and with it the stack a deeply nested file can use.
    if (depth > kMaxDepth) return Fail(Bad("nested too deeply"));
    auto t = Open();
    if (!t) return Fail(t.error());
    Value v;
    if (t->name == "true" || t->name == "false") {
      auto text = Leaf(*t);
      if (!text) return Fail(text.error());
      if (!TrimSpace(*text).empty()) return Fail(Bad(fmt::format("<{}> holds text", t->name)));
      v.kind = Value::Kind::Bool;
      v.boolean = t->name == "true";
      return v;
    }
    if (t->name == "string" || t->name == "date" || t->name == "data" || t->name == "integer" ||
        t->name == "real") {
      auto text = Leaf(*t);
      if (!text) return Fail(text.error());
      v.text = std::move(*text);
      // A string keeps its outer blanks, and its kind is the one a new Value starts with. The
      // other kinds below are trimmed.
      if (t->name == "string") return v;
      v.kind = t->name == "date" ? Value::Kind::Date : t->name == "data" ? Value::Kind::Data
               : t->name == "real" ? Value::Kind::Real : Value::Kind::Integer;
      v.text = std::string(TrimSpace(v.text));
      if (v.kind == Value::Kind::Real && v.text.empty()) return Fail(Bad("empty <real>"));
      if (v.kind != Value::Kind::Integer) return v;
      // from_chars takes a '-' but no '+', hence the strip: "+7" gives 7. "0x10" stops at the 'x'
      // and 9223372036854775808 is one too large for int64_t, so both are refused.
      std::string_view digits = v.text;
      if (digits.starts_with("+")) digits.remove_prefix(1);
      auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v.integer);
      if (digits.empty() || ec != std::errc() || p != digits.data() + digits.size())
        return Fail(Bad(fmt::format("not a whole number: {}", Quote(v.text))));
      return v;
    }
    if (t->name == "array") {
      v.kind = Value::Kind::Array;
      if (t->empty) return v;
      for (;;) {
        if (auto st = Misc(); !st) return Fail(st.error());
        // At the end of the input this is false, and Parse then fails on the missing element, so
        // the loop can't run on.
        if (At("</")) break;
        auto item = Parse(depth + 1);
        if (!item) return item;
        v.items.push_back(std::move(*item));
      }
      if (auto st = Close("array"); !st) return Fail(st.error());
      return v;
    }
    if (t->name == "dict") {
      v.kind = Value::Kind::Dict;
      if (t->empty) return v;
      for (;;) {
        if (auto st = Misc(); !st) return Fail(st.error());
        if (At("</")) break;
        auto k = Open();
        if (!k) return Fail(k.error());
        if (k->name != "key") return Fail(Bad(fmt::format("expected <key>, found <{}>", k->name)));
        auto key = Leaf(*k);
        if (!key) return Fail(key.error());
        // Find would hide the second of two equal keys, so the list is refused instead.
        if (v.Find(*key)) return Fail(Bad(fmt::format("duplicate key {}", Quote(*key))));
        if (auto st = Misc(); !st) return Fail(st.error());
        // Caught here so that the message can name the key.
        if (At("</")) return Fail(Bad(fmt::format("key {} has no value", Quote(*key))));
        auto item = Parse(depth + 1);
        if (!item) return item;
        v.fields.emplace_back(std::move(*key), std::move(*item));
      }
      if (auto st = Close("dict"); !st) return Fail(st.error());
      return v;
    }
    return Fail(Bad(fmt::format("unknown element <{}>", t->name)));
  }
};

}  // namespace

Result<Value> ParsePlist(std::string_view xml) {
  // Exactly 1048576 bytes still pass. The parser only views `xml`, but the Value owns its strings
  // and may outlive it.
  if (xml.size() > kMaxPlist) return Fail(Error::New("the property list is too large"));
  return Parser(xml).Document();
}

}  // namespace qvl::launchctl
