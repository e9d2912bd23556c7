// Chromium and Firefox databases with a handful of well-known sites, the
// persona's addresses, time stamps spread over past months, encrypted fields
// of the right shape and a random number of free pages.

#include "baits/browserdb.h"

#include <algorithm>
#include <array>
#include <chrono>

#include "baits/content.h"
#include "base/hooks.h"
#include "base/text.h"

namespace qvl::baits {

namespace {

// Starting from int64_t{3600} makes the product 64-bit: 3,600,000,000 would not fit a 32-bit int.
// Later products such as 400 * 24 * kMicrosPerHour stay in 64 bits for the same reason.
constexpr int64_t kMicrosPerHour = int64_t{3600} * 1000000;
constexpr int64_t kSecondsPerDay = 86400;
// Microseconds from 1601-01-01 to 1970-01-01.
constexpr int64_t kWebKitEpochOffset = int64_t{11644473600} * 1000000;

// Names are drawn from here row by row and independently, so one host can hold the same name
// twice. The tests spell the list out again in kinds(), so a name added here must be added there
// too.
constexpr std::array<std::string_view, 12> kChromeCookieNames = {
    "SID",       "HSID", "SSID",        "session",    "sessionid", "auth_token",
    "csrftoken", "_ga",  "remember_me", "LOGIN_INFO", "c_user",    "xs",
};
// These seven names all occur in the Chromium list as well, and they too are repeated literally in
// the tests.
constexpr std::array<std::string_view, 7> kFirefoxCookieNames = {
    "SID", "session", "sessionid", "auth_token", "csrftoken", "remember_me", "c_user",
};

// Marks bytes as a BLOB cell. A plain std::string cell is stored as text, which typeof() in SQLite
// would show.
sqlBlob bytesOf(std::string bytes) { return sqlBlob{std::move(bytes)}; }

// Turns a literal or a string_view into an owned std::string, which makes it a text cell of a row.
std::string s(std::string_view v) { return std::string(v); }

}  // namespace

// Draws indexes at random and rejects those already taken until enough sites are collected. The
// loop ends only because the wanted number is capped at the size of kSites; a larger one could
// never be reached.
std::vector<Site> someSites(int n) {
  // Negative n must become 0 before the cast: -1 turned into size_t would be huge and would then
  // be capped to all 15 sites instead of none.
  const size_t want = std::min(static_cast<size_t>(std::max(n, 0)), kSites.size());
  std::vector<bool> taken(kSites.size());
  std::vector<Site> out;
  while (out.size() < want) {
    const auto i = static_cast<size_t>(rint(static_cast<int64_t>(kSites.size())));
    // A repeated index costs another draw but adds nothing, which is what keeps the result
    // distinct.
    if (taken[i]) continue;
    taken[i] = true;
    out.push_back(kSites[i]);
  }
  return out;
}

// Counts labels only: "store.steampowered.com" has three and gives ".steampowered.com", while
// "github.com" has two and is kept whole. This suits kSites, whose hosts all end in ".com" and
// give 15 different domains, so one cookie per site means one row per domain.
std::string cookieDomain(std::string_view host) {
  const auto labels = Split(host, ".");
  if (labels.size() < 3) return "." + std::string(host);
  return "." + labels[labels.size() - 2] + "." + labels.back();
}

// The numbers are written as decimal text, since both columns are declared LONGVARCHAR; version 40
// gives "40" and "39". Callers put this table first in their list, which gives it the first root
// page after the schema page.
sqlTable sqlMeta(int v) {
  return {"meta",
          "CREATE TABLE meta(key LONGVARCHAR NOT NULL, value LONGVARCHAR)",
          {
              {s("mmap_status"), s("-1")},
              {s("version"), std::to_string(v)},
              {s("last_compatible_version"), std::to_string(v - 1)},
          }};
}

// Works in whole minutes: for d = 3, rint(4320) gives 0 to 4319, so the result lies 1 to 4320
// minutes back. The added minute keeps a row from carrying the very moment the decoy was made.
Time past(int64_t d) { return Now().Add(-std::chrono::minutes(1 + rint(d * 1440))); }

// Only shifts the epoch and keeps the unit: the Unix time 0 becomes 11644473600000000. Chromium's
// login and cookie tables use this scale, whereas the Web Data and Firefox tables here use Unix
// time.
int64_t webkitTime(const Time& t) { return t.UnixMicros() + kWebKitEpochOffset; }

// The blob is n + 3 bytes long, so callers choose n without the prefix: 44 gives 47 bytes.
// Chromium puts such a version tag before encrypted values; here the rest is random and hides no
// plaintext.
sqlBlob chromeBlob(size_t n) { return {"v10" + randBytes(n)}; }

// Fills one row per distinct site, so each signon_realm occurs once, and then adds the side tables
// that go with logins. The persona supplies only the user names.
std::string genLoginData(const Gen& g) {
  // Cells are matched to columns by position, so the CREATE TABLE text and the row below must
  // change together. AUTOINCREMENT in this text is what calls for the sqlite_sequence table
  // further down.
  sqlTable logins{
      "logins",
      "CREATE TABLE logins (origin_url VARCHAR NOT NULL, action_url VARCHAR, username_element VARCHAR, "
      "username_value VARCHAR, password_element VARCHAR, password_value BLOB, submit_element VARCHAR, signon_realm "
      "VARCHAR NOT NULL, date_created INTEGER NOT NULL, blacklisted_by_user INTEGER NOT NULL, scheme INTEGER NOT NULL, "
      "password_type INTEGER, times_used INTEGER, form_data BLOB, display_name VARCHAR, icon_url VARCHAR, "
      "federation_url VARCHAR, skip_zero_click INTEGER, generation_upload_status INTEGER, possible_username_pairs "
      "BLOB, id INTEGER PRIMARY KEY AUTOINCREMENT, date_last_used INTEGER NOT NULL DEFAULT 0, moving_blocked_for "
      "BLOB, date_password_modified INTEGER NOT NULL DEFAULT 0, sender_email VARCHAR, sender_name VARCHAR, "
      "date_received INTEGER, sharing_notification_displayed INTEGER NOT NULL DEFAULT 0, keychain_identifier BLOB, "
      "sender_profile_image_url VARCHAR)",
      {}};
  // Three to seven sites, as rint(5) gives 0 to 4.
  for (const Site& site : someSites(static_cast<int>(3 + rint(5)))) {
    // Drawn once per row and reused, so that the creation and password-change dates agree and the
    // last use, which adds 0 to 1999 whole hours, cannot come before them.
    const int64_t created = webkitTime(past(400));
    // About one row in three logs in with the user name instead of the e-mail address. The
    // password blob has 36 to 49 random bytes, 39 to 52 with its prefix. The id cell is null
    // because an INTEGER PRIMARY KEY is an alias of the rowid, and SQLite reads it from there.
    logins.rows.push_back({
        s(site.login),                                   // origin_url
        s(site.login),                                   // action_url
        s("email"),                                      // username_element
        rint(3) == 0 ? g.User : g.Email,                 // username_value
        s("password"),                                   // password_element
        chromeBlob(static_cast<size_t>(36 + rint(14))),  // password_value
        s(""),                                           // submit_element
        site.origin() + "/",                             // signon_realm
        created,                                         // date_created
        int64_t{0},                                      // blacklisted_by_user
        int64_t{0},                                      // scheme
        int64_t{0},                                      // password_type
        1 + rint(40),                                    // times_used
        sqlNull,                                         // form_data
        s(""),                                           // display_name
        s(""),                                           // icon_url
        s(""),                                           // federation_url
        int64_t{0},                                      // skip_zero_click
        int64_t{0},                                      // generation_upload_status
        sqlNull,                                         // possible_username_pairs
        sqlNull,                                         // id: the rowid
        created + rint(2000) * kMicrosPerHour,           // date_last_used
        sqlNull,                                         // moving_blocked_for
        created,                                         // date_password_modified
        sqlNull,                                         // sender_email
        sqlNull,                                         // sender_name
        int64_t{0},                                      // date_received
        int64_t{0},                                      // sharing_notification_displayed
        sqlNull,                                         // keychain_identifier
        sqlNull,                                         // sender_profile_image_url
    });
  }
  // Must be read before logins is moved into the list below, after which its rows may be gone.
  const auto count = static_cast<int64_t>(logins.rows.size());
  // List order decides the order in the schema and the root pages. The sqlite_sequence row holds
  // the highest id handed out, so it must not be below the row count; adding 0 to 5 looks like
  // logins deleted since, for example 5 rows with seq 7.
  std::vector<sqlTable> tables = {
      sqlMeta(40),
      std::move(logins),
      {"sqlite_sequence", "CREATE TABLE sqlite_sequence(name,seq)", {{s("logins"), count + rint(6)}}},
      {"stats",
       "CREATE TABLE stats (origin_domain VARCHAR NOT NULL, username_value VARCHAR, dismissal_count INTEGER, "
       "update_time INTEGER NOT NULL)",
       {}},
  };
  // Asks for 2 to 15 free pages, so that file sizes vary between draws. The tests find one page
  // more than asked for in the free list.
  return buildSQLite(tables, static_cast<int>(2 + rint(14)));
}

// Gives each of 4 to 8 sites one to three cookies, so 4 to 24 rows in all. The persona is not
// used; the parameter is there to fit the common generator signature.
std::string genCookies(const Gen&) {
  // The schema declares no unique key, so two rows with the same host and name are allowed. As
  // with logins, cells follow the column order.
  sqlTable cookies{
      "cookies",
      "CREATE TABLE cookies(creation_utc INTEGER NOT NULL, host_key TEXT NOT NULL, top_frame_site_key TEXT NOT NULL, "
      "name TEXT NOT NULL, value TEXT NOT NULL, encrypted_value BLOB NOT NULL, path TEXT NOT NULL, expires_utc "
      "INTEGER NOT NULL, is_secure INTEGER NOT NULL, is_httponly INTEGER NOT NULL, last_access_utc INTEGER NOT NULL, "
      "has_expires INTEGER NOT NULL, is_persistent INTEGER NOT NULL, priority INTEGER NOT NULL, samesite INTEGER NOT "
      "NULL, source_scheme INTEGER NOT NULL, source_port INTEGER NOT NULL, last_update_utc INTEGER NOT NULL, "
      "source_type INTEGER NOT NULL, has_cross_site_ancestor INTEGER NOT NULL)",
      {}};
  for (const Site& site : someSites(static_cast<int>(4 + rint(5)))) {
    // The count is drawn once, in the loop's initializer, and then counted down.
    for (int64_t k = 1 + rint(3); k > 0; --k) {
      const int64_t created = webkitTime(past(120));
      // The plain value stays empty because the encrypted one stands in its place, with 48 to 107
      // random bytes plus the prefix. Expiry is exactly 400 days after creation, and samesite is
      // -1, 0 or 1. The secure flag and port 443 belong together, as on an https site.
      cookies.rows.push_back({
          created,                                         // creation_utc
          cookieDomain(site.host),                         // host_key
          s(""),                                           // top_frame_site_key
          s(pick(kChromeCookieNames)),                     // name
          s(""),                                           // value
          chromeBlob(static_cast<size_t>(48 + rint(60))),  // encrypted_value
          s("/"),                                          // path
          created + 400 * 24 * kMicrosPerHour,             // expires_utc
          int64_t{1},                                      // is_secure
          rint(2),                                         // is_httponly
          created + rint(500) * kMicrosPerHour,            // last_access_utc
          int64_t{1},                                      // has_expires
          int64_t{1},                                      // is_persistent
          int64_t{1},                                      // priority
          rint(3) - 1,                                     // samesite
          int64_t{2},                                      // source_scheme
          int64_t{443},                                    // source_port
          created,                                         // last_update_utc
          int64_t{0},                                      // source_type
          int64_t{0},                                      // has_cross_site_ancestor
      });
    }
  }
  return buildSQLite({sqlMeta(24), std::move(cookies)}, static_cast<int>(3 + rint(20)));
}

// Repeats the persona in two places, the autofill entries and the name on the card, so both must
// be built from the same Gen to tell one story.
std::string genWebData(const Gen& g) {
  sqlTable autofill{"autofill",
                    "CREATE TABLE autofill (name VARCHAR, value VARCHAR, value_lower VARCHAR, date_created INTEGER "
                    "DEFAULT 0, date_last_used INTEGER DEFAULT 0, count INTEGER DEFAULT 1)",
                    {}};
  const std::pair<std::string, std::string> fields[] = {
      {"email", g.Email},
      {"username", g.User},
      {"firstname", g.First},
      {"lastname", g.Last},
      {"name", g.First + " " + g.Last},
  };
  // The lower-case column is derived from the value in the same step, so the two cannot drift
  // apart.
  for (const auto& [name, value] : fields) {
    // This database counts in Unix seconds, not WebKit microseconds. The last use follows creation
    // by 0 to 4,999,999 seconds, a little under 58 days.
    const int64_t created = past(300).UnixSec();
    autofill.rows.push_back({name, value, ToLower(value), created, created + rint(5000000), 1 + rint(30)});
  }

  // Groups of 4, 2, 2, 2 and 6 random bytes give the usual 8-4-4-4-12 pattern of hex digits.
  const std::string guid = Hex(randBytes(4)) + "-" + Hex(randBytes(2)) + "-" + Hex(randBytes(2)) + "-" +
                           Hex(randBytes(2)) + "-" + Hex(randBytes(6));
  // The expiry year is the current local year plus 1 to 4, so the card is still valid when the
  // decoy is made: 2023 gives 2024 to 2027. The origin is taken by index from kSites, so
  // reordering that array changes the shop, which the tests expect to be Amazon.
  sqlTable cards{
      "credit_cards",
      "CREATE TABLE credit_cards (guid VARCHAR, name_on_card VARCHAR, expiration_month INTEGER, expiration_year "
      "INTEGER, card_number_encrypted BLOB, date_modified INTEGER NOT NULL DEFAULT 0, origin VARCHAR DEFAULT '', "
      "use_count INTEGER NOT NULL DEFAULT 0, use_date INTEGER NOT NULL DEFAULT 0, billing_address_id VARCHAR, "
      "nickname VARCHAR)",
      {{
          guid,                                       // guid
          g.First + " " + g.Last,                     // name_on_card
          1 + rint(12),                               // expiration_month
          Now().Local().Fields().year + 1 + rint(4),  // expiration_year
          chromeBlob(44),                             // card_number_encrypted
          past(200).UnixSec(),                        // date_modified
          kSites[2].origin() + "/",                   // origin
          1 + rint(9),                                // use_count
          past(60).UnixSec(),                         // use_date
          s(""),                                      // billing_address_id
          s(""),                                      // nickname
      }}};

  // Null ids become 1 and 2 through the rowid. The parts in braces are Chromium's own template
  // placeholders and must reach the file unexpanded.
  sqlTable keywords{
      "keywords",
      "CREATE TABLE keywords (id INTEGER PRIMARY KEY, short_name VARCHAR NOT NULL, keyword VARCHAR NOT NULL, "
      "favicon_url VARCHAR NOT NULL, url VARCHAR NOT NULL, safe_for_autoreplace INTEGER, originating_url VARCHAR, "
      "date_created INTEGER DEFAULT 0, usage_count INTEGER DEFAULT 0)",
      {
          {sqlNull, s("Google"), s("google.com"), s("https://www.google.com/favicon.ico"),
           s("{google:baseURL}search?q={searchTerms}"), int64_t{1}, s(""), int64_t{0}, int64_t{0}},
          {sqlNull, s("Bing"), s("bing.com"), s("https://www.bing.com/sa/simg/bing_p_rr_teal_min.ico"),
           s("https://www.bing.com/search?q={searchTerms}"), int64_t{1}, s(""), int64_t{0}, int64_t{0}},
      }};
  return buildSQLite({sqlMeta(78), std::move(autofill), std::move(cards), std::move(keywords)},
                     static_cast<int>(4 + rint(18)));
}

// Builds one row in each of the two tables, with random bytes wherever a real file would hold
// salts or ciphertext. The s suffix on the literals matters: it keeps zero bytes, where a
// conversion from a C string would stop at the first one.
std::string genKey4(const Gen&) {
  using namespace std::string_literals;
  // The start of a 128-byte DER sequence naming the PKCS #5 PBES2 algorithm.
  const std::string pbes2 = "\x30\x81\x80\x30\x66\x06\x09\x2A\x86\x48\x86\xF7\x0D\x01\x05\x0D"s;
  // The random tails are sized to fit the DER headers. 0x80 announces 128 bytes after a 3-byte
  // header, 131 in all, which is the 16 bytes of pbes2 plus 115. Likewise 0x90 announces 144, so
  // a11 has 147. Changing a header or a tail alone would break the encoding.
  std::vector<sqlTable> tables = {
      {"metaData",
       "CREATE TABLE metaData (id, item1, item2)",
       {{s("password"), bytesOf(randBytes(20)), bytesOf(pbes2 + randBytes(115))}}},
      {"nssPrivate",
       "CREATE TABLE nssPrivate (id INTEGER PRIMARY KEY, a0, a1, a2, a3, a11, a102, a103, a104)",
       {{
           sqlNull,                                    // id: the rowid
           bytesOf("\x00\x00\x00\x04"s),               // a0
           bytesOf("\x01"s),                           // a1
           bytesOf("\x00"s),                           // a2
           sqlNull,                                    // a3
           bytesOf("\x30\x81\x90"s + randBytes(144)),  // a11
           bytesOf(randBytes(16)),                     // a102
           bytesOf("\x01"s),                           // a103
           bytesOf("\x01"s),                           // a104
       }}},
  };
  return buildSQLite(tables, static_cast<int>(60 + rint(12)));
}

// One cookie per site, so each host occurs once. Unlike Chromium's, the value is readable text: 24
// to 63 random bytes become 32 to 84 characters of unpadded, URL-safe base64.
std::string genMozCookies(const Gen&) {
  sqlTable cookies{
      "moz_cookies",
      "CREATE TABLE moz_cookies (id INTEGER PRIMARY KEY, originAttributes TEXT NOT NULL DEFAULT '', name TEXT, value "
      "TEXT, host TEXT, path TEXT, expiry INTEGER, lastAccessed INTEGER, creationTime INTEGER, isSecure INTEGER, "
      "isHttpOnly INTEGER, inBrowserElement INTEGER DEFAULT 0, sameSite INTEGER DEFAULT 0, rawSameSite INTEGER "
      "DEFAULT 0, schemeMap INTEGER DEFAULT 0)",
      {}};
  for (const Site& site : someSites(static_cast<int>(4 + rint(5)))) {
    // One moment feeds three columns in two units: expiry is in seconds, while creation and last
    // access are in microseconds, all from the Unix epoch.
    const Time t = past(120);
    cookies.rows.push_back({
        sqlNull,                                                             // id: the rowid
        s(""),                                                               // originAttributes
        s(pick(kFirefoxCookieNames)),                                        // name
        base64(randBytes(static_cast<size_t>(24 + rint(40))), true, false),  // value
        cookieDomain(site.host),                                             // host
        s("/"),                                                              // path
        t.UnixSec() + 400 * kSecondsPerDay,                                  // expiry
        t.UnixMicros() + rint(500) * kMicrosPerHour,                         // lastAccessed
        t.UnixMicros(),                                                      // creationTime
        int64_t{1},                                                          // isSecure
        rint(2),                                                             // isHttpOnly
        int64_t{0},                                                          // inBrowserElement
        int64_t{0},                                                          // sameSite
        int64_t{0},                                                          // rawSameSite
        int64_t{2},                                                          // schemeMap
    });
  }
  return buildSQLite({std::move(cookies)}, static_cast<int>(20 + rint(100)));
}

}  // namespace qvl::baits
