// The field-table layer over nlohmann-json that every stored record uses.
//
// One table per record type lists its fields in stored order with the JSON
// key and when the key is written. Writing follows the table exactly; reading
// ignores unknown keys, matches keys exactly and then without regard to case,
// leaves a field alone when its value is null, and tells a syntax error
// (ErrSyntax) apart from a value of the wrong type (ErrType).
//
// Include this from .cpp files only: it brings in nlohmann/json.hpp.
//
// Example:
//   struct Note { std::string Text; bool Seen = false; };
//   template <> struct jsonf::TableOf<Note> {
//     static constexpr const char* kName = "Note";
//     static const Table<Note>& Get() {
//       static const Table<Note> t = {F("text", &Note::Text), F("seen", &Note::Seen, Mode::OmitEmpty)};
//       return t;
//     }
//   };
//   std::string text = jsonf::Marshal(note);         // {"text": "…"}, "seen" left out while false
//   Note back;
//   if (auto st = jsonf::Unmarshal(text, back); !st && Is(st.error(), jsonf::ErrSyntax)) ...
#pragma once

#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "base/text.h"
#include "base/timeval.h"

namespace qvl::jsonf {

using Json = nlohmann::ordered_json;

// Identities of the two kinds of decoding failure.
inline const Error ErrSyntax = Error::Sentinel("invalid JSON");
inline const Error ErrType = Error::Sentinel("JSON value of the wrong type");

// Objects and arrays nested deeper than this are refused as a syntax error,
// so hostile files cannot exhaust the stack when they are written back.
inline constexpr int kMaxDepth = 1000;

// Parses JSON text. Invalid UTF-8 inside the text is read as U+FFFD. Errors
// answer as ErrSyntax: "unexpected end of JSON input" for empty or truncated
// text, otherwise the parser's account of what it found.
Result<Json> Parse(std::string_view text);

// JSON text indented by `indent` blanks (compact when negative), with no
// newline at the end; invalid UTF-8 in strings is written as U+FFFD.
std::string Dump(const Json& j, int indent = 2);

// The wrong-type error for the field `where` ("Record.key").
Error TypeError(const Json& got, std::string_view where, std::string_view want);

// A JSON value kept as it was read (compact text) and written back unchanged.
struct RawJSON {
  std::string text;
  friend bool operator==(const RawJSON&, const RawJSON&) = default;
};

enum class Mode {
  Always,     // always written; an empty list or map is written as null
  AlwaysSet,  // always written; an empty list or map is written as [] or {}
  OmitEmpty,  // left out when empty, false, zero or (for records) all fields empty
};

template <class R>
struct Field {
  std::string key;
  Mode mode;
  bool nullable;  // a list or map: written as null when empty under Mode::Always
  std::function<bool(const R&)> empty;
  std::function<Json(const R&)> put;
  std::function<Status(const Json&, R&, std::string_view where)> get;
};

template <class R>
using Table = std::vector<Field<R>>;

// Specialise for each record type: static const Table<R>& Get(); and
// static constexpr const char* kName.
template <class R>
struct TableOf;

template <class T>
concept HasTable = requires { TableOf<T>::Get(); };

template <class T, class = void>
struct Codec;

template <>
struct Codec<bool> {
  static constexpr const char* kWant = "bool";
  static constexpr bool kNullable = false;
  static bool Empty(bool v) { return !v; }
  static Json Put(bool v) { return v; }
  static Status Get(const Json& j, bool& v, std::string_view where) {
    if (!j.is_boolean()) return Fail(TypeError(j, where, kWant));
    v = j.get<bool>();
    return Ok();
  }
};

template <>
struct Codec<std::string> {
  static constexpr const char* kWant = "string";
  static constexpr bool kNullable = false;
  static bool Empty(const std::string& v) { return v.empty(); }
  static Json Put(const std::string& v) { return v; }
  static Status Get(const Json& j, std::string& v, std::string_view where) {
    if (!j.is_string()) return Fail(TypeError(j, where, kWant));
    v = j.get<std::string>();
    return Ok();
  }
};

template <class T>
struct Codec<T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool>>> {
  static constexpr const char* kWant = "number";
  static constexpr bool kNullable = false;
  static bool Empty(T v) { return v == 0; }
  static Json Put(T v) { return v; }
  static Status Get(const Json& j, T& v, std::string_view where) {
    if (j.is_number_unsigned()) {
      const auto u = j.get<uint64_t>();
      if (u > static_cast<uint64_t>(std::numeric_limits<T>::max())) return Fail(TypeError(j, where, kWant));
      v = static_cast<T>(u);
      return Ok();
    }
    if (j.is_number_integer()) {
      const auto i = j.get<int64_t>();
      if constexpr (std::is_unsigned_v<T>) {
        if (i < 0) return Fail(TypeError(j, where, kWant));
        if (static_cast<uint64_t>(i) > static_cast<uint64_t>(std::numeric_limits<T>::max()))
          return Fail(TypeError(j, where, kWant));
      } else {
        if (i < static_cast<int64_t>(std::numeric_limits<T>::min()) ||
            i > static_cast<int64_t>(std::numeric_limits<T>::max()))
          return Fail(TypeError(j, where, kWant));
      }
      v = static_cast<T>(i);
      return Ok();
    }
    return Fail(TypeError(j, where, kWant));
  }
};

template <>
struct Codec<double> {
  static constexpr const char* kWant = "number";
  static constexpr bool kNullable = false;
  static bool Empty(double v) { return v == 0; }
  static Json Put(double v) { return v; }
  static Status Get(const Json& j, double& v, std::string_view where) {
    if (!j.is_number()) return Fail(TypeError(j, where, kWant));
    v = j.get<double>();
    return Ok();
  }
};

template <>
struct Codec<Time> {
  static constexpr const char* kWant = "time";
  static constexpr bool kNullable = false;
  static bool Empty(const Time& v) { return v.IsZero(); }
  static Json Put(const Time& v) { return v.RFC3339(); }
  static Status Get(const Json& j, Time& v, std::string_view where) {
    if (!j.is_string()) return Fail(TypeError(j, where, kWant));
    auto t = Time::ParseRFC3339(j.get_ref<const std::string&>());
    if (!t) return Fail(Error::Wrapping(std::string(where) + ": " + t.error().Text(), ErrType));
    v = *t;
    return Ok();
  }
};

template <>
struct Codec<RawJSON> {
  static constexpr const char* kWant = "value";
  static constexpr bool kNullable = false;
  static bool Empty(const RawJSON& v) { return v.text.empty(); }
  static Json Put(const RawJSON& v) {
    auto j = Parse(v.text);
    return j ? *j : Json();
  }
  static Status Get(const Json& j, RawJSON& v, std::string_view) {
    v.text = Dump(j, -1);
    return Ok();
  }
};

template <class T>
struct Codec<std::vector<T>> {
  static constexpr const char* kWant = "array";
  static constexpr bool kNullable = true;
  static bool Empty(const std::vector<T>& v) { return v.empty(); }
  static Json Put(const std::vector<T>& v) {
    Json a = Json::array();
    for (const T& x : v) a.push_back(Codec<T>::Put(x));
    return a;
  }
  static Status Get(const Json& j, std::vector<T>& v, std::string_view where) {
    if (!j.is_array()) return Fail(TypeError(j, where, kWant));
    std::vector<T> out;
    out.reserve(j.size());
    for (const Json& e : j) {
      T x{};
      if (!e.is_null())
        if (auto s = Codec<T>::Get(e, x, where); !s) return s;
      out.push_back(std::move(x));
    }
    v = std::move(out);
    return Ok();
  }
};

template <class T>
struct Codec<std::map<std::string, T>> {
  static constexpr const char* kWant = "object";
  static constexpr bool kNullable = true;
  static bool Empty(const std::map<std::string, T>& v) { return v.empty(); }
  static Json Put(const std::map<std::string, T>& v) {
    Json o = Json::object();
    for (const auto& [k, x] : v) o[k] = Codec<T>::Put(x);
    return o;
  }
  static Status Get(const Json& j, std::map<std::string, T>& v, std::string_view where) {
    if (!j.is_object()) return Fail(TypeError(j, where, kWant));
    // Like a decoder filling an existing map: keys read replace, others stay.
    for (const auto& [k, e] : j.items()) {
      T x{};
      if (!e.is_null())
        if (auto s = Codec<T>::Get(e, x, where); !s) return s;
      v[k] = std::move(x);
    }
    return Ok();
  }
};

template <class R>
Json Encode(const R& r);
template <class R>
Status DecodeInto(const Json& j, R& r);

namespace detail {
inline thread_local bool refuse_unknown = false;
}  // namespace detail

// While one lives, decoding on this thread refuses a key that a record's
// table doesn't have, at every depth ("unknown field \"k\""), instead of
// ignoring it: for settings a person or a program hands in, where a misspelt
// key deep inside must not pass as if it had been given. Stored files keep
// the lenient reading.
class RefuseUnknownKeys {
 public:
  RefuseUnknownKeys() : was_(detail::refuse_unknown) { detail::refuse_unknown = true; }
  ~RefuseUnknownKeys() { detail::refuse_unknown = was_; }
  RefuseUnknownKeys(const RefuseUnknownKeys&) = delete;
  RefuseUnknownKeys& operator=(const RefuseUnknownKeys&) = delete;

 private:
  bool was_;
};

template <HasTable R>
struct Codec<R> {
  static constexpr const char* kWant = "object";
  static constexpr bool kNullable = false;
  static bool Empty(const R& r) {
    for (const auto& f : TableOf<R>::Get())
      if (!f.empty(r)) return false;
    return true;
  }
  static Json Put(const R& r) { return Encode(r); }
  static Status Get(const Json& j, R& r, std::string_view) { return DecodeInto(j, r); }
};

// A field stored in member `m`.
template <class R, class T>
Field<R> F(std::string key, T R::*m, Mode mode = Mode::Always) {
  std::string where = std::string(TableOf<R>::kName) + "." + key;
  return Field<R>{
      std::move(key),
      mode,
      Codec<T>::kNullable,
      [m](const R& r) { return Codec<T>::Empty(r.*m); },
      [m](const R& r) { return Codec<T>::Put(r.*m); },
      [m, where](const Json& j, R& r, std::string_view) { return Codec<T>::Get(j, r.*m, where); },
  };
}

template <class R>
Json Encode(const R& r) {
  Json o = Json::object();
  for (const auto& f : TableOf<R>::Get()) {
    const bool empty = f.empty(r);
    if (f.mode == Mode::OmitEmpty && empty) continue;
    if (f.mode == Mode::Always && f.nullable && empty)
      o[f.key] = nullptr;
    else
      o[f.key] = f.put(r);
  }
  return o;
}

template <class R>
Status DecodeInto(const Json& j, R& r) {
  if (j.is_null()) return Ok();
  if (!j.is_object()) return Fail(TypeError(j, TableOf<R>::kName, "object"));
  const auto& table = TableOf<R>::Get();
  for (const auto& [key, val] : j.items()) {
    const Field<R>* field = nullptr;
    for (const auto& f : table)
      if (f.key == key) {
        field = &f;
        break;
      }
    if (!field)
      for (const auto& f : table)
        if (EqualFold(f.key, key)) {
          field = &f;
          break;
        }
    if (!field && detail::refuse_unknown) return Fail(Error::New("unknown field " + Quote(key)));
    if (!field || val.is_null()) continue;
    if (auto s = field->get(val, r, field->key); !s) return s;
  }
  return Ok();
}

// Parses `text` and decodes it over `r` (fields the text lacks keep their
// values).
template <class R>
Status Unmarshal(std::string_view text, R& r) {
  auto j = Parse(text);
  if (!j) return Fail(j.error());
  return DecodeInto(*j, r);
}

// The record as stored: indented by two blanks, no newline at the end.
template <class R>
std::string Marshal(const R& r) {
  return Dump(Encode(r), 2);
}

// Encodes `j` (two-blank indent, no final newline) and writes it atomically.
Status WriteJSONAtomic(const std::string& path, const Json& j);

}  // namespace qvl::jsonf
