/*
 * Exercises the field tables end to end with one record nested in another. The tests cover writing
 * by mode, lenient and strict reading, the split between syntax and type errors, and extreme
 * input. The inner record's table has to be specialised before the outer one's, because building a
 * field for a nested record needs its codec.
 */
#include "base/jsonf.h"

#include <gtest/gtest.h>

namespace qvl::jsonf {

struct Inner {
  std::string Name;
  int Count = 0;
};
// Several members come in pairs of one type, such as List and Maybe or In and Opt, so that the
// tables can give each a different mode. Small is unsigned to test the refusal of negative
// numbers.
struct Rec {
  int Version = 0;
  std::string Text;
  std::vector<std::string> List;
  std::vector<std::string> Maybe;
  std::map<std::string, std::vector<std::string>> Map;
  Time When;
  Time Later;
  bool Flag = false;
  Inner In;
  Inner Opt;
  uint32_t Small = 0;
};

template <>
struct TableOf<Inner> {
  static constexpr const char* kName = "Inner";
  static const Table<Inner>& Get() {
    static const Table<Inner> t = {F("name", &Inner::Name), F("count", &Inner::Count, Mode::OmitEmpty)};
    return t;
  }
};
template <>
struct TableOf<Rec> {
  static constexpr const char* kName = "Rec";
  static const Table<Rec>& Get() {
    // The order of these rows, not that of the struct's members, decides the order of the written
    // keys.
    static const Table<Rec> t = {
        F("version", &Rec::Version),
        F("text", &Rec::Text),
        F("list", &Rec::List),
        F("maybe", &Rec::Maybe, Mode::OmitEmpty),
        F("map", &Rec::Map, Mode::AlwaysSet),
        F("when", &Rec::When),
        F("later", &Rec::Later, Mode::OmitEmpty),
        F("flag", &Rec::Flag, Mode::OmitEmpty),
        F("in", &Rec::In),
        F("opt", &Rec::Opt, Mode::OmitEmpty),
        F("small", &Rec::Small, Mode::OmitEmpty),
    };
    return t;
  }
};

namespace {

TEST(JSONFields, WritesKeysInTableOrderWithTheirRules) {
  Rec r;
  // Shows the modes on an empty record: "list" is null under Always, "map" is {} under AlwaysSet,
  // and the OmitEmpty fields are missing. "in" is written although all its fields are empty, but
  // its own zero count is left out.
  EXPECT_EQ(Marshal(r),
            "{\n"
            "  \"version\": 0,\n"
            "  \"text\": \"\",\n"
            "  \"list\": null,\n"
            "  \"map\": {},\n"
            "  \"when\": \"0001-01-01T00:00:00Z\",\n"
            "  \"in\": {\n"
            "    \"name\": \"\"\n"
            "  }\n"
            "}");
  r.Maybe = {"a"};
  r.Map = {{"warn", {}}, {"critical", {"freeze"}}};
  r.Later = Time::Date(2026, 1, 2, 3, 4, 5, 0, -5 * 3600);
  // One non-empty field is enough to have the whole nested record written, including its empty
  // name.
  r.Opt.Count = 2;
  r.Text = "bad \xff";
  const std::string out = Marshal(r);
  EXPECT_NE(out.find("\"maybe\": [\n    \"a\"\n  ]"), std::string::npos) << out;
  // std::map sorts its keys, so "critical" precedes "warn" whatever order they were given in. The
  // empty list inside the map is [], since null for empty applies to a record's own fields only.
  EXPECT_NE(out.find("\"critical\": [\n      \"freeze\"\n    ],\n    \"warn\": []"), std::string::npos) << out;
  EXPECT_NE(out.find("\"later\": \"2026-01-02T03:04:05-05:00\""), std::string::npos) << out;
  EXPECT_NE(out.find("\"opt\": {\n    \"name\": \"\",\n    \"count\": 2\n  }"), std::string::npos) << out;
  EXPECT_NE(out.find("\"text\": \"bad \xef\xbf\xbd\""), std::string::npos) << out;
  EXPECT_NE(out.back(), '\n');
}

TEST(JSONFields, ReadsLikeTheStoredFilesAreRead) {
  Rec r;
  r.Text = "kept";
  r.Version = 7;
  ASSERT_TRUE(Unmarshal(R"({"VERSION": 3, "version": 5, "Text": null, "unknown": [1, {"x": 2}],
                            "list": ["a", null, "b"], "when": "2026-12-16T02:42:44.5+01:00",
                            "in": {"NAME": "n"}, "map": {"warn": ["freeze"]}})",
                        r));
  // "VERSION" matches without regard to case and sets 3, then "version" sets 5.
  EXPECT_EQ(r.Version, 5);  // later keys win, as they come
  EXPECT_EQ(r.Text, "kept");  // null leaves the field alone
  // A null element becomes an empty string and isn't dropped, so the later elements keep their
  // positions.
  EXPECT_EQ(r.List, (std::vector<std::string>{"a", "", "b"}));
  EXPECT_EQ(r.When.RFC3339(), "2026-12-16T02:42:44.5+01:00");
  EXPECT_EQ(r.In.Name, "n");
  EXPECT_EQ(r.Map["warn"], std::vector<std::string>{"freeze"});

  // Keys that match a field only without regard to case still fill it, in
  // the order they come.
  Rec e;
  ASSERT_TRUE(Unmarshal(R"({"text": "exact", "TEXT": "folded"})", e));
  // An exact match earlier in the text has no precedence over a later folded one.
  EXPECT_EQ(e.Text, "folded");
  Rec f;
  ASSERT_TRUE(Unmarshal("{\"T\xc3\xa9xt\": \"x\", \"Text\": \"y\"}", f));
  EXPECT_EQ(f.Text, "y");
}

TEST(JSONFields, UnknownKeysAreRefusedAtEveryDepthOnlyWhileAsked) {
  const std::string nested = R"({"text": "t", "in": {"name": "n", "nmae": "typo"}})";
  Rec lenient;
  ASSERT_TRUE(Unmarshal(nested, lenient));
  {
    // The flag belongs to the thread, so the decoding of nested records sees it too; leaving this
    // block restores the old value.
    RefuseUnknownKeys strict;
    struct Case {
      std::string text;
      std::string err;  // empty: accepted
    };
    // An unknown key is refused even when its value is null, because that check comes before nulls
    // are skipped. Map keys are never looked up in a table, so any name passes there.
    const Case cases[] = {
        {nested, "unknown field \"nmae\""},
        {R"({"text": "t", "extra": null})", "unknown field \"extra\""},
        {R"({"in": {"NAME": "n", "Count": 2}, "TEXT": "t"})", ""},  // known keys in any letter case
        {R"({"map": {"any key": ["x"]}, "opt": {}})", ""},            // a map's keys are its own
        {R"({"opt": {"name": "n", "deep": {"x": 1}}})", "unknown field \"deep\""},
    };
    for (const auto& c : cases) {
      // Decoding writes straight into the record and keeps what it set before an error, so each
      // case starts with a fresh one.
      Rec r;
      auto st = Unmarshal(c.text, r);
      if (c.err.empty()) {
        EXPECT_TRUE(st) << c.text << ": " << st.error().Text();
      } else {
        ASSERT_FALSE(st) << c.text;
        EXPECT_EQ(st.error().Text(), c.err);
      }
    }
  }
  Rec again;
  EXPECT_TRUE(Unmarshal(nested, again));  // the guard is gone: lenient again
}

TEST(JSONFields, SyntaxErrorsAreToldApartFromWrongTypes) {
  // The syntax cases fail in Parse; the others are valid JSON that a codec refuses. 99999999999,
  // for example, parses as a number but is above the largest int, and 7.5 is no integer.
  struct Case {
    std::string text;
    bool syntax;
  } cases[] = {
      {"", true},
      {"   ", true},
      {R"({"version": 7)", true},
      {R"({"version": 7,})", true},
      {R"({"version": 7} x)", true},
      {"\xff\xfe", true},
      {R"({"version": "7"})", false},
      {R"({"version": 7.5})", false},
      {R"({"version": 99999999999})", false},
      {R"({"small": -1})", false},
      {R"({"flag": "true"})", false},
      {R"({"list": "a"})", false},
      {R"({"list": [1]})", false},
      {R"({"when": "yesterday"})", false},
      {R"({"in": []})", false},
      {R"([])", false},
  };
  for (const auto& c : cases) {
    Rec r;
    Status s = Unmarshal(c.text, r);
    ASSERT_FALSE(s) << c.text;
    // The two checks together require each failure to be exactly one of the two kinds.
    EXPECT_EQ(Is(s.error(), ErrSyntax), c.syntax) << c.text << ": " << s.error().Text();
    EXPECT_EQ(Is(s.error(), ErrType), !c.syntax) << c.text << ": " << s.error().Text();
  }
  Rec r;
  EXPECT_EQ(Unmarshal("", r).error().Text(), "unexpected end of JSON input");
  EXPECT_EQ(Unmarshal(R"({"version": 7)", r).error().Text(), "unexpected end of JSON input");
}

TEST(JSONFields, HostileInputNeverCrashes) {
  Rec r;
  // 200000 levels exceed kMaxDepth, so the text is refused before the parser runs.
  EXPECT_FALSE(Unmarshal(std::string(200000, '[') + std::string(200000, ']'), r));
  // 900 arrays inside one object make 901 levels, within the limit of 1000, and the unknown key is
  // then ignored.
  std::string nested = "{\"extra\": " + std::string(900, '[') + std::string(900, ']') + "}";
  EXPECT_TRUE(Unmarshal(nested, r));
  // Invalid UTF-8 inside a string reads as U+FFFD.
  ASSERT_TRUE(Unmarshal("{\"text\": \"a\xc3(b\"}", r));
  // The byte c3 opens a two-byte sequence that "(" can't continue, so only c3 is replaced and "("
  // stays.
  EXPECT_EQ(r.Text, "a\xef\xbf\xbd(b");
  // The limit is on nesting, not length: a string of 8388608 bytes is read whole.
  std::string big = "{\"text\": \"" + std::string(8 << 20, 'x') + "\"}";
  ASSERT_TRUE(Unmarshal(big, r));
  EXPECT_EQ(r.Text.size(), 8u << 20);
}

}  // namespace
}  // namespace qvl::jsonf
