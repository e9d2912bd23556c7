/*
 * Checks the browser databases in two ways: the small helpers directly, and the finished files
 * through the real sqlite3. The table returned by kinds() pairs each generator with its expected
 * tables, free-page range and SQL queries. The main test draws many files per kind, collects every
 * query, runs them in one batch and then matches the answers by position. Generators and
 * expectations must see the same clock, kNow, because the time limits in the queries are computed
 * from it.
 */
#include "baits/browserdb.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <functional>
#include <regex>
#include <set>

#include "baits/content.h"
#include "baits/peers_test.h"

namespace qvl::baits {
namespace {

using testing::QueryLines;

// A moment in mid-November 2023, far enough from New Year that the local year is 2023 in every
// time zone; the card expiry years 2024 to 2027 rest on that.
const Time kNow = Time::Unix(1700000000);
// In microseconds, the unit of the WebKit and Firefox time columns. The Web Data queries count in
// seconds and use 86400 instead.
constexpr int64_t kHour = int64_t{3600} * 1000000;
constexpr int64_t kDay = 24 * kHour;

// Lets persona texts be compared through hex(), so that a quote in a name cannot end the SQL
// literal. Upper case is needed because SQLite's hex() writes upper-case digits.
std::string sqlHex(std::string_view s) { return "'" + ToUpper(Hex(s)) + "'"; }

// Tests the building blocks on their own, since the expectations for whole files reuse
// cookieDomain and webkitTime and would not notice a mistake shared by both sides.
TEST(BrowserDB, Helpers) {
  struct Case {
    const char* host;
    const char* domain;
  } cases[] = {
      {"github.com", ".github.com"},         {"localhost", ".localhost"},
      {"www.paypal.com", ".paypal.com"},     {"store.steampowered.com", ".steampowered.com"},
      {"a.b.c.example.org", ".example.org"},
  };
  for (const auto& c : cases) EXPECT_EQ(cookieDomain(c.host), c.domain) << c.host;

  // Covers none, some, exactly all and more than all sites: 40 must give 15. The set of hosts is
  // as large as the result only if no site was drawn twice.
  for (int n : {0, 1, 3, 8, 15, 40}) {
    const auto sites = someSites(n);
    EXPECT_EQ(sites.size(), static_cast<size_t>(std::min(n, 15))) << n;
    std::set<std::string_view> hosts;
    for (const auto& s : sites) hosts.insert(s.host);
    EXPECT_EQ(hosts.size(), sites.size()) << n;
  }

  // Fixes the epoch shift from both ends: the Unix epoch gives the full offset, and the first day
  // of 1601 gives zero.
  EXPECT_EQ(webkitTime(Time::Unix(0)), int64_t{11644473600000000});
  EXPECT_EQ(webkitTime(Time::Date(1601, 1, 1, 0, 0, 0)), 0);
  Override clock(hooks::Now, [] { return kNow; });
  // Repeated because the result is random. With d = 3 each draw must lie 60 to 259200 seconds back
  // and a whole number of minutes away.
  for (int i = 0; i < 200; ++i) {
    const Time t = past(3);
    EXPECT_LE(t.UnixSec(), kNow.UnixSec() - 60);
    EXPECT_GE(t.UnixSec(), kNow.UnixSec() - 3 * 86400);
    EXPECT_EQ((kNow.UnixSec() - t.UnixSec()) % 60, 0);
  }

  const sqlTable meta = sqlMeta(40);
  EXPECT_EQ(meta.name, "meta");
  ASSERT_EQ(meta.rows.size(), 3u);
  EXPECT_EQ(meta.rows[1], (sqlRow{std::string("version"), std::string("40")}));
  EXPECT_EQ(meta.rows[2], (sqlRow{std::string("last_compatible_version"), std::string("39")}));
  const sqlBlob blob = chromeBlob(5);
  // Three bytes of prefix plus the five asked for.
  EXPECT_EQ(blob.bytes.size(), 8u);
  EXPECT_EQ(blob.bytes.substr(0, 3), "v10");
}

// One kind of browser database and what the real sqlite3 must read in it.
struct Check {
  std::string query;
  // Gets one line per result row, with the columns joined by "|".
  std::function<void(const QueryLines&)> want;
};
// Everything the main test needs to know about one database, so a new generator is covered by
// adding one entry to kinds().
struct Kind {
  const char* name;
  std::string (*gen)(const Gen&);
  // In file order: the test expects the entry at index t to have root page t + 2.
  std::vector<std::string> tables;
  // The range of the free-page count the generator passes to buildSQLite, not of the free list
  // itself, which is one page longer.
  int min_free, max_free;
  // Per persona: queries counting the rows that break a rule (each must
  // answer 0), and queries with their own checks.
  std::function<std::vector<std::string>(const Gen&)> broken;
  std::function<std::vector<Check>(const Gen&)> checks;
};

// Gives ('a','b') for use after IN. Names are quoted without escaping, so they must not contain a
// single quote.
std::string inList(const std::vector<std::string>& names) {
  std::vector<std::string> q;
  for (const auto& n : names) q.push_back("'" + n + "'");
  return "(" + JoinStrings(q, ",") + ")";
}

// Uses the same cookieDomain as the generators, so it shows only that hosts come from kSites; the
// rule itself is covered by the Helpers test.
std::vector<std::string> siteDomains() {
  std::vector<std::string> out;
  for (const auto& s : kSites) out.push_back(cookieDomain(s.host));
  return out;
}

// For queries with exactly one known answer line. The line is captured by value because the check
// runs long after this call, once the whole batch has been answered.
Check one(std::string query, std::string line) {
  return {std::move(query), [line](const QueryLines& got) { EXPECT_EQ(got, QueryLines{line}); }};
}

// Also asks for typeof, since the version numbers must be stored as text, which the printed value
// alone would not show.
Check metaRows(int version) {
  return {"SELECT key, value, typeof(value) FROM meta ORDER BY rowid", [version](const QueryLines& got) {
            EXPECT_EQ(got, (QueryLines{"mmap_status|-1|text", fmt::format("version|{}|text", version),
                                       fmt::format("last_compatible_version|{}|text", version - 1)}));
          }};
}

// Rows counted, all distinct in `key`, rowids 1..n; n within [lo, hi].
Check rowsDistinct(const std::string& table, const std::string& key, int lo, int hi) {
  // Four numbers settle it at once: for 5 rows the answer must be "5|5|1|5", that is, no key
  // repeated and rowids running from 1 without a gap.
  return {fmt::format("SELECT count(*), count(DISTINCT {}), min(rowid), max(rowid) FROM {}", key, table),
          [lo, hi](const QueryLines& got) {
            // Guards got[0] below; on failure it leaves only this lambda, so the other checks
            // still run.
            ASSERT_EQ(got.size(), 1u);
            const auto f = Split(got[0], "|");
            const int n = std::stoi(f[0]);
            EXPECT_GE(n, lo) << got[0];
            EXPECT_LE(n, hi) << got[0];
            EXPECT_EQ(f, (std::vector<std::string>{f[0], f[0], "1", f[0]}));
          }};
}

// Limits are computed here from kNow, so the files must be generated while the clock is overridden
// with it. The lambdas that use these locals capture them by copy, as they outlive this function.
std::vector<Kind> kinds() {
  const int64_t wk = webkitTime(kNow);
  const int64_t unix_s = kNow.UnixSec();
  const int64_t unix_us = kNow.UnixMicros();
  // Written out instead of read from the generator's constants, so that a change to those lists
  // shows up as a failure here.
  const std::string chrome_names = inList({"SID", "HSID", "SSID", "session", "sessionid", "auth_token", "csrftoken",
                                           "_ga", "remember_me", "LOGIN_INFO", "c_user", "xs"});
  const std::string firefox_names =
      inList({"SID", "session", "sessionid", "auth_token", "csrftoken", "remember_me", "c_user"});
  const std::string domains = inList(siteDomains());
  return {
      {"Login Data",
       genLoginData,
       {"meta", "logins", "sqlite_sequence", "stats"},
       2,
       15,
       [=](const Gen& g) {
         // Each query joins the ways a row can be wrong with OR and counts the matches. 763130 is
         // "v10" in hex, and 39 to 52 bytes is that prefix plus 36 to 49. The modulo test shows
         // that last use is a whole number of hours after creation.
         return std::vector<std::string>{
             "SELECT count(*) FROM logins WHERE typeof(password_value) != 'blob' OR "
             "hex(substr(password_value, 1, 3)) != '763130' OR length(password_value) NOT BETWEEN 39 AND 52",
             fmt::format("SELECT count(*) FROM logins WHERE date_created > {0} - 60000000 OR date_created < {0} - {1} "
                         "OR date_last_used < date_created OR date_last_used - date_created > 1999 * {2} OR "
                         "(date_last_used - date_created) % {2} != 0 OR date_password_modified != date_created",
                         wk, 400 * kDay, kHour),
             "SELECT count(*) FROM logins WHERE hex(username_value) NOT IN (" + sqlHex(g.Email) + ", " +
                 sqlHex(g.User) + ")",
             "SELECT count(*) FROM logins WHERE origin_url != action_url OR username_element != 'email' OR "
             "password_element != 'password' OR submit_element != '' OR blacklisted_by_user != 0 OR scheme != 0 OR "
             "password_type != 0 OR times_used NOT BETWEEN 1 AND 40 OR form_data IS NOT NULL OR display_name != '' "
             "OR icon_url != '' OR federation_url != '' OR skip_zero_click != 0 OR generation_upload_status != 0 OR "
             "possible_username_pairs IS NOT NULL OR id != rowid OR moving_blocked_for IS NOT NULL OR sender_email "
             "IS NOT NULL OR sender_name IS NOT NULL OR date_received != 0 OR sharing_notification_displayed != 0 "
             "OR keychain_identifier IS NOT NULL OR sender_profile_image_url IS NOT NULL",
         };
       },
       [](const Gen&) {
         return std::vector<Check>{
             metaRows(40),
             rowsDistinct("logins", "signon_realm", 3, 7),
             {"SELECT signon_realm, origin_url FROM logins",
              [](const QueryLines& got) {
                // Realm and sign-in address must belong to the same site, so they are compared as
                // a pair and not each against its own list.
                for (const auto& line : got) {
                  bool found = false;
                  for (const auto& s : kSites) found |= line == s.origin() + "/|" + std::string(s.login);
                  EXPECT_TRUE(found) << line;
                }
              }},
             {"SELECT name, seq - (SELECT count(*) FROM logins) FROM sqlite_sequence",
              [](const QueryLines& got) {
                ASSERT_EQ(got.size(), 1u);
                // The stored sequence may run 0 to 5 ahead of the row count but never behind it.
                EXPECT_TRUE(std::regex_match(got[0], std::regex("logins\\|[0-5]"))) << got[0];
              }},
             one("SELECT count(*) FROM stats", "0"),
         };
       }},
      {"Cookies",
       genCookies,
       {"meta", "cookies"},
       3,
       22,
       [=](const Gen&) {
         // The length range is the 3-byte prefix plus 48 to 107 random bytes. Expiry has no
         // tolerance: it must be creation plus exactly 400 days.
         return std::vector<std::string>{
             "SELECT count(*) FROM cookies WHERE typeof(encrypted_value) != 'blob' OR "
             "hex(substr(encrypted_value, 1, 3)) != '763130' OR length(encrypted_value) NOT BETWEEN 51 AND 110",
             fmt::format("SELECT count(*) FROM cookies WHERE creation_utc > {0} - 60000000 OR creation_utc < {0} - {1} "
                         "OR expires_utc != creation_utc + {2} OR last_access_utc < creation_utc OR "
                         "last_access_utc - creation_utc > 499 * {3} OR (last_access_utc - creation_utc) % {3} != 0 "
                         "OR last_update_utc != creation_utc",
                         wk, 120 * kDay, 400 * kDay, kHour),
             "SELECT count(*) FROM cookies WHERE host_key NOT IN " + domains + " OR name NOT IN " + chrome_names +
                 " OR top_frame_site_key != '' OR value != '' OR path != '/' OR is_secure != 1 OR is_httponly NOT "
                 "IN (0, 1) OR has_expires != 1 OR is_persistent != 1 OR priority != 1 OR samesite NOT IN (-1, 0, 1) "
                 "OR source_scheme != 2 OR source_port != 443 OR source_type != 0 OR has_cross_site_ancestor != 0",
         };
       },
       [](const Gen&) {
         return std::vector<Check>{
             metaRows(24),
             {"SELECT count(*), count(DISTINCT host_key), max(rowid) FROM cookies",
              [](const QueryLines& got) {
                ASSERT_EQ(got.size(), 1u);
                const auto f = Split(got[0], "|");
                EXPECT_GE(std::stoi(f[0]), 4);
                // From 4 sites with one cookie each to 8 sites with three each; the distinct
                // domains are therefore at most 8.
                EXPECT_LE(std::stoi(f[0]), 24);
                EXPECT_LE(std::stoi(f[1]), 8);
                EXPECT_EQ(f[2], f[0]);
              }},
         };
       }},
      {"Web Data",
       genWebData,
       {"meta", "autofill", "credit_cards", "keywords"},
       4,
       21,
       [=](const Gen&) {
         // The first query works on Unix seconds, with 60 as the minimum age of one minute. The
         // card query fixes the blob at 47 bytes, 3 of prefix and 44 random, and allows
         // modification and use dates up to 200 and 60 days back.
         return std::vector<std::string>{
             fmt::format("SELECT count(*) FROM autofill WHERE date_created > {0} - 60 OR date_created < {0} - {1} OR "
                         "date_last_used - date_created NOT BETWEEN 0 AND 4999999 OR count NOT BETWEEN 1 AND 30",
                         unix_s, 300 * 86400),
             fmt::format("SELECT count(*) FROM credit_cards WHERE expiration_month NOT BETWEEN 1 AND 12 OR "
                         "expiration_year NOT BETWEEN 2024 AND 2027 OR hex(substr(card_number_encrypted, 1, 3)) != "
                         "'763130' OR length(card_number_encrypted) != 47 OR date_modified NOT BETWEEN {0} - {1} AND "
                         "{0} - 60 OR origin != 'https://www.amazon.com/' OR use_count NOT BETWEEN 1 AND 9 OR use_date "
                         "NOT BETWEEN {0} - {2} AND {0} - 60 OR billing_address_id != '' OR nickname != ''",
                         unix_s, 200 * 86400, 60 * 86400),
         };
       },
       [](const Gen& g) {
         // Expected rows in the order in which the generator adds them, compared in hex so that
         // quotes and non-ASCII letters in the persona cannot upset the comparison.
         std::vector<std::string> autofill;
         for (const auto& [name, value] :
              std::vector<std::pair<std::string, std::string>>{{"email", g.Email},
                                                               {"username", g.User},
                                                               {"firstname", g.First},
                                                               {"lastname", g.Last},
                                                               {"name", g.First + " " + g.Last}})
           autofill.push_back(name + "|" + ToUpper(Hex(value)) + "|" + ToUpper(Hex(ToLower(value))));
         return std::vector<Check>{
             metaRows(78),
             {"SELECT name, hex(value), hex(value_lower) FROM autofill ORDER BY rowid",
              [autofill](const QueryLines& got) { EXPECT_EQ(got, autofill); }},
             {"SELECT guid, hex(name_on_card) FROM credit_cards",
              [name = ToUpper(Hex(g.First + " " + g.Last))](const QueryLines& got) {
                ASSERT_EQ(got.size(), 1u);
                // The name can be appended to the pattern unescaped because it is hex text, which
                // holds no regex metacharacters.
                EXPECT_TRUE(std::regex_match(
                    got[0], std::regex("[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}\\|" + name)))
                    << got[0];
              }},
             {"SELECT rowid, id, short_name, keyword, favicon_url, url, safe_for_autoreplace, originating_url, "
              "date_created, usage_count FROM keywords",
              [](const QueryLines& got) {
                EXPECT_EQ(got,
                          (QueryLines{"1|1|Google|google.com|https://www.google.com/favicon.ico|{google:baseURL}"
                                      "search?q={searchTerms}|1||0|0",
                                      "2|2|Bing|bing.com|https://www.bing.com/sa/simg/"
                                      "bing_p_rr_teal_min.ico|https://www.bing.com/search?q={searchTerms}|1||0|0"}));
              }},
         };
       }},
      {"key4.db",
       genKey4,
       {"metaData", "nssPrivate"},
       60,
       71,
       [](const Gen&) { return std::vector<std::string>{}; },
       [](const Gen&) {
         // One exact line per table is enough, as only the random bytes vary, and of those just
         // lengths and types are read. 131 is 16 fixed bytes plus 115 random, and 147 is 3 plus
         // 144.
         return std::vector<Check>{
             one("SELECT rowid, id, typeof(item1), length(item1), length(item2), hex(substr(item2, 1, 16)) FROM "
                 "metaData",
                 "1|password|blob|20|131|308180306606092A864886F70D01050D"),
             one("SELECT rowid, id, hex(a0), hex(a1), hex(a2), a3 IS NULL, length(a11), hex(substr(a11, 1, 3)), "
                 "length(a102), hex(a103), hex(a104), typeof(a102) FROM nssPrivate",
                 "1|1|00000004|01|00|1|147|308190|16|01|01|blob"),
         };
       }},
      {"cookies.sqlite",
       genMozCookies,
       {"moz_cookies"},
       20,
       119,
       [=](const Gen&) {
         // Expiry in seconds can be compared exactly with creation in microseconds because kNow is
         // a whole second and past() moves by whole minutes. The GLOB pattern finds characters
         // outside the URL-safe base64 alphabet, padding included.
         return std::vector<std::string>{
             fmt::format(
                 "SELECT count(*) FROM moz_cookies WHERE creationTime > {0} - 60000000 OR creationTime < {0} - "
                 "{1} OR expiry * 1000000 != creationTime + {2} OR lastAccessed < creationTime OR lastAccessed - "
                 "creationTime > 499 * {3} OR (lastAccessed - creationTime) % {3} != 0",
                 unix_us, 120 * kDay, 400 * kDay, kHour),
             "SELECT count(*) FROM moz_cookies WHERE id != rowid OR originAttributes != '' OR name NOT IN " +
                 firefox_names + " OR host NOT IN " + domains +
                 " OR path != '/' OR isSecure != 1 OR isHttpOnly NOT IN (0, 1) OR inBrowserElement != 0 OR sameSite "
                 "!= 0 OR rawSameSite != 0 OR schemeMap != 2 OR length(value) NOT BETWEEN 32 AND 84 OR value GLOB "
                 "'*[^A-Za-z0-9_-]*'",
         };
       },
       [](const Gen&) { return std::vector<Check>{rowsDistinct("moz_cookies", "host", 4, 8)}; }},
  };
}

// Many draws of every browser database, read by the real sqlite3: sound
// files of the documented page counts, the schema in order with root pages
// 2, 3, ..., and rows that keep every rule of their columns.
TEST(BrowserDB, RealSQLiteReadsEveryDraw) {
  // In force before the first file is generated, as the limits in kinds() assume this moment.
  Override clock(hooks::Now, [] { return kNow; });
  testutil::TempDir dir;
  constexpr int kDraws = 30;
  // The first persona carries quotes of both kinds and a non-ASCII letter, to show that texts
  // reach the file unchanged; the second is an ordinary random one. Draws alternate between them,
  // so each gets 15 files per kind.
  const std::vector<Gen> people = {[] {
                                     Gen g = NewGen();
                                     g.First = "Zoë \"Q\" 'x'";
                                     g.Email = "o'brien@x";
                                     return g;
                                   }(),
                                   NewGen()};
  // files, queries and expects grow in step, and index i means the same draw in all three.
  std::vector<std::string> files;
  std::vector<std::vector<std::string>> queries;
  struct Expect {
    const Kind* kind;
    const Gen* persona;
    std::vector<Check> checks;
    size_t size;
  };
  // Its entries point into people and the vector from kinds(), so both must stay unchanged until
  // the answers are checked.
  std::vector<Expect> expects;
  const auto all = kinds();
  for (const Kind& kind : all) {
    for (int i = 0; i < kDraws; ++i) {
      const Gen& g = people[static_cast<size_t>(i) % people.size()];
      const std::string content = kind.gen(g);
      files.push_back(dir / fmt::format("{}-{}", kind.name, i));
      testutil::WriteText(files.back(), content);
      // These six come first for every file, so their answers sit at 0 to 5 and the rule queries
      // start at 6. Adding one here means shifting the offsets below.
      std::vector<std::string> q = {
          "PRAGMA integrity_check", "PRAGMA page_size",
          "PRAGMA freelist_count",  "PRAGMA schema_version",
          "PRAGMA page_count",      "SELECT type, name, tbl_name, rootpage FROM sqlite_master ORDER BY rowid"};
      for (const auto& b : kind.broken(g)) q.push_back(b);
      // The size is taken from the generated bytes, to be compared later with the page count
      // sqlite3 reports.
      Expect e{&kind, &g, kind.checks(g), content.size()};
      for (const auto& c : e.checks) q.push_back(c.query);
      queries.push_back(std::move(q));
      expects.push_back(std::move(e));
    }
  }
  const auto got = testing::SQLiteEach(files, queries);
  for (size_t i = 0; i < files.size(); ++i) {
    const Kind& kind = *expects[i].kind;
    const auto& answers = got[i];
    SCOPED_TRACE(files[i]);
    const size_t T = kind.tables.size();
    EXPECT_EQ(answers[0], QueryLines{"ok"});
    EXPECT_EQ(answers[1], QueryLines{"4096"});
    ASSERT_EQ(answers[2].size(), 1u);
    const int free = std::stoi(answers[2][0]);
    // One more than the range in Kind, because the finished file's free list has one page beyond
    // the number asked for.
    EXPECT_GE(free, kind.min_free + 1);
    EXPECT_LE(free, kind.max_free + 1);
    // The schema version is expected to equal the number of tables, as if each had been created by
    // one statement.
    EXPECT_EQ(answers[3], QueryLines{std::to_string(T)});
    // One schema page, one page per table and the free pages make up the file, so each table must
    // fit in its root page. With 4 tables and 3 free pages that is 8 pages, or 32768 bytes.
    EXPECT_EQ(answers[4], QueryLines{std::to_string(T + 1 + static_cast<size_t>(free))});
    EXPECT_EQ(expects[i].size, (T + 1 + static_cast<size_t>(free)) * 4096);
    QueryLines master;
    // Page 1 holds the schema, so the first table's root is page 2.
    for (size_t t = 0; t < T; ++t) master.push_back(fmt::format("table|{0}|{0}|{1}", kind.tables[t], t + 2));
    EXPECT_EQ(answers[5], master);
    // Built again only for its length, which separates the rule answers from the check answers; it
    // must therefore give the same number of queries on each call.
    const size_t nbroken = kind.broken(*expects[i].persona).size();
    for (size_t b = 0; b < nbroken; ++b) EXPECT_EQ(answers[6 + b], QueryLines{"0"}) << queries[i][6 + b];
    // The checks were queued after the rule queries, so check c finds its answer at 6 + nbroken +
    // c.
    for (size_t c = 0; c < expects[i].checks.size(); ++c) {
      SCOPED_TRACE(expects[i].checks[c].query);
      expects[i].checks[c].want(answers[6 + nbroken + c]);
    }
  }
}

}  // namespace
}  // namespace qvl::baits
