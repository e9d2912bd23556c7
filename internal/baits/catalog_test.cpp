/*
 * Checks the catalog's kinds, names and plan against fixed tables and against homes built in
 * temporary folders. The table tests use a made-up person at /Users/p and mostly just compute
 * paths and contents. The Home tests build a real folder tree and replace two hooks,
 * ApplicationsRoot and signedBy, so that installed apps and signature verdicts come from the
 * fixture. Settle changes the person it is given, so within one test the order of calls matters;
 * Plan must leave the person unchanged. One test runs the plan in a child process without root's
 * rights, because root can read every folder.
 */
#include "baits/catalog.h"

#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "baits/content.h"
#include "base/hooks.h"
#include "baits/home_test.h"
#include "baits/internal.h"
#include "base/testutil.h"
#include "paths/paths.h"
#include "platform/platform.h"
#include "provenance/provenance.h"

namespace qvl::baits {

using namespace detail;  // the package's own shared pieces
namespace {

using config::UserInfo;
using testutil::TempDir;
using testutil::WriteText;

// This person has no Variant, so the file names are the pools' first entries until a test sets
// Variant, Names or Embedded.
UserInfo personAt(const std::string& home) { return PersonAt(home, "501", "p"); }

std::vector<std::string> idsOf(const std::vector<Spec>& specs) {
  std::vector<std::string> out;
  for (const auto& s : specs) out.push_back(s.ID);
  return out;
}

// Calls Files without testing it, so it suits only kinds that have files, as all catalog kinds do.
std::vector<std::string> pathsOf(const Spec& s, const UserInfo& p) {
  std::vector<std::string> out;
  for (const auto& f : s.Files(p)) out.push_back(f.Path);
  return out;
}

// Gives a reference into the catalog itself, which stays valid because the catalog is never
// changed after it is built. A mistyped ID throws and fails the test instead of passing quietly.
const Spec& entry(std::string_view id) {
  for (const auto& s : Catalog())
    if (s.ID == id) return s;
  throw std::runtime_error("no catalog entry " + std::string(id));
}

// Makes missing parents as well and accepts a folder that is already there.
void mkdirs(const std::string& path) { std::filesystem::create_directories(path); }

// ---- The kinds ---------------------------------------------------------------

TEST(Catalog, TheKindsInOrderWithTheirTexts) {
  // A row with only two values leaves the other pointers null. A null category marks a fake
  // profile, whose name then holds just the browser's display name.
  struct Row {
    const char *id, *name, *category, *kind, *description;
  };
  const std::string profile = "A fake profile next to your real ones. Stealers take every profile; ";
  const std::vector<Row> rows = {
      {"home-passwords", "password list in your home folder", "Files", "file",
       "Stealers and malicious scripts sweep the home folder."},
      {"documents-passwords", "password list in Documents", "Files", "file",
       "Atomic and its kin have Finder copy documents with names like password, wallet, seed."},
      {"desktop-passwords", "password list on the Desktop", "Files", "file",
       "The Desktop is the first folder file grabbers sweep."},
      {"seed-phrase", "wallet recovery phrase (Documents)", "Files", "file",
       "Crypto stealers look for 'seed', 'wallet', 'recovery'."},
      {"vivaldi", "Vivaldi browser profile", "Browsers", "decoy",
       "Fake saved passwords + cookies. Nothing legit reads them if you don't use Vivaldi."},
      {"yandex", "Yandex browser profile", "Browsers", "decoy",
       "Fake saved passwords + cookies. A favourite of stealers sold in Russian-speaking markets."},
      {"brave", "Brave browser profile", "Browsers", "decoy", "Fake saved passwords + cookies."},
      {"chrome-profile", "Chrome"},
      {"brave-profile", "Brave"},
      {"edge-profile", "Edge"},
      {"vivaldi-profile", "Vivaldi"},
      {"arc-profile", "Arc"},
      {"firefox-profile", "Firefox"},
      {"metamask", "MetaMask wallet (inside a fake browser)", "Wallets", "decoy",
       "The most targeted wallet extension. Lives inside one of the fake browser profiles."},
      {"exodus", "Exodus wallet", "Wallets", "decoy", "Fake seed.seco + passphrase.json, where every Mac stealer looks."},
      {"atomic", "Atomic Wallet", "Wallets", "decoy", "Fake wallet storage."},
      {"electrum", "Electrum wallet", "Wallets", "decoy", "Fake default_wallet file, where every wallet stealer looks."},
      {"telegram", "Telegram Desktop session", "Apps", "decoy", "Stolen tdata = logged-in Telegram account."},
      {"discord", "Discord token store", "Apps", "decoy", "Token grabbers read Discord's Local Storage."},
      {"filezilla", "FileZilla saved servers", "Apps", "decoy", "Saved FTP/SFTP logins."},
      {"ssh-key", "spare SSH key (~/.ssh)", "Credentials", "decoy",
       "A private key under a name ssh never tries by itself. Grabbers copy every key in .ssh."},
      {"git-credentials", "saved git passwords (~/.git-credentials)", "Credentials", "decoy",
       "Where git keeps passwords in plain text when told to. Yours doesn't use it; stealers always look."},
      {"aws", "AWS credentials backup (~/.aws)", "Credentials", "canary",
       "A backup copy of AWS keys, which no AWS tool reads. With canary tokens on, the keys email you if anyone "
       "ever uses them."},
  };
  const auto& cat = Catalog();
  // An ASSERT, because the loop below reads the catalog by the position of the row.
  ASSERT_EQ(cat.size(), 23u);
  for (size_t i = 0; i < rows.size(); ++i) {
    const Spec& s = cat[i];
    SCOPED_TRACE(s.ID);
    EXPECT_EQ(s.ID, rows[i].id);
    if (rows[i].category) {
      EXPECT_EQ(s.Name, rows[i].name);
      EXPECT_EQ(s.Category, rows[i].category);
      EXPECT_EQ(s.Kind, rows[i].kind);
      EXPECT_EQ(s.Description, rows[i].description);
    } else {  // a fake profile inside a real browser
      EXPECT_EQ(s.Name, "extra profile inside your " + std::string(rows[i].name));
      EXPECT_EQ(s.Category, "Browsers");
      EXPECT_EQ(s.Kind, "decoy");
      EXPECT_EQ(s.Description, profile + rows[i].name + " never opens this one.");
      // These kinds depend on a real browser being in use, so they carry Inside and Host and none
      // of the fields that rule a kind out because its app is there.
      EXPECT_TRUE(s.Inside && s.Host);
      EXPECT_FALSE(s.Root || s.Markers);
    }
    EXPECT_TRUE(s.Default);
    EXPECT_EQ(s.Caveat, "");
    EXPECT_FALSE(s.SharedSDK);
    EXPECT_FALSE(s.Adopt);
    EXPECT_TRUE(s.Files);
    const bool synced = s.ID == "documents-passwords" || s.ID == "desktop-passwords" || s.ID == "seed-phrase";
    EXPECT_EQ(bool(s.Synced), synced);
    // Gives 4 for Firefox, 3 for the five other fake profiles and 0 for all the rest.
    EXPECT_EQ(s.Since, s.ID == "firefox-profile" ? 4 : s.Inside ? 3 : 0);
    // The order counts too, since the plan's refusal text lists these IDs as they stand here.
    const std::vector<std::string> requires_any =
        s.ID == "metamask" ? std::vector<std::string>{"vivaldi", "yandex", "brave"} : std::vector<std::string>{};
    EXPECT_EQ(s.RequiresAny, requires_any);
    EXPECT_EQ(s.profilesFile(), s.ID == "firefox-profile" ? "profiles.ini" : "Local State");
    EXPECT_EQ(s.ProfileDir, s.ID == "firefox-profile" ? "Profiles" : "");
  }
  EXPECT_EQ(ByID("aws")->Kind, "canary");
  // IDs are compared exactly, so another case finds nothing.
  EXPECT_FALSE(ByID("AWS"));
  EXPECT_FALSE(ByID("nope"));
}

// Compares what each kind knows about its genuine app: data folder, app bundles, program names and
// signer. Fake profiles have no bundles in the table, as they find their browser through Host.
TEST(Catalog, GenuineApps) {
  const UserInfo p = personAt("/Users/p");
  const std::string AS = "/Users/p/Library/Application Support";
  struct Row {
    std::string id, root;
    std::vector<std::string> apps, exes;
    std::string signer;
  };
  const std::vector<Row> rows = {
      {"vivaldi", AS + "/Vivaldi", {"Vivaldi"}, {"vivaldi"}, "Vivaldi"},
      {"yandex", AS + "/Yandex", {"Yandex"}, {"yandex"}, "Yandex"},
      {"brave", AS + "/BraveSoftware", {"Brave Browser"}, {"brave browser"}, "Brave Software"},
      {"exodus", AS + "/Exodus", {"Exodus"}, {"exodus"}, "Exodus Movement"},
      {"atomic", AS + "/atomic", {"Atomic Wallet"}, {"atomic wallet"}, "Atomic"},
      {"electrum", "/Users/p/.electrum", {"Electrum"}, {"electrum", "run_electrum"}, "Electrum"},
      {"telegram", AS + "/Telegram Desktop", {"Telegram Desktop"}, {"telegram"}, "Telegram"},
      {"discord", AS + "/discord", {"Discord", "Discord PTB", "Discord Canary"}, {"discord", "discord helper"},
       "Discord"},
      {"filezilla", "/Users/p/.config/filezilla", {"FileZilla"}, {"filezilla"}, "Tim Kosse"},
      {"git-credentials", "/Users/p/.git-credentials", {}, {}, ""},
      {"chrome-profile", "", {}, {"Google Chrome"}, "Google LLC"},
      {"brave-profile", "", {}, {"Brave Browser"}, "Brave Software"},
      {"edge-profile", "", {}, {"Microsoft Edge"}, "Microsoft Corporation"},
      {"vivaldi-profile", "", {}, {"Vivaldi"}, "Vivaldi"},
      {"arc-profile", "", {}, {"Arc"}, "The Browser Company"},
      {"firefox-profile", "", {}, {"firefox", "firefox-bin", "firefox-esr", "firefox.exe"}, "Mozilla"},
  };
  for (const auto& s : Catalog()) {
    SCOPED_TRACE(s.ID);
    // A kind without a row, such as "ssh-key" or "metamask", keeps this empty one and so must have
    // no data folder, markers, programs or signer.
    Row want{s.ID};
    for (const auto& r : rows)
      if (r.id == s.ID) want = r;
    EXPECT_EQ(s.Root ? s.Root(p) : "", want.root);
    std::vector<std::string> markers;
    // For each app the system-wide copy comes before the person's own, and both come before the
    // next app's. Installed goes through the markers in this order.
    for (const auto& a : want.apps) {
      markers.push_back("/Applications/" + a + ".app");
      markers.push_back("/Users/p/Applications/" + a + ".app");
    }
    EXPECT_EQ(s.Markers ? s.Markers(p) : std::vector<std::string>{}, markers);
    EXPECT_EQ(s.OwnerExes, want.exes);
    EXPECT_EQ(s.Signer, want.signer);
  }
  // Three app names in two folders each.
  EXPECT_EQ(entry("discord").Markers(p).size(), 6u);
  // A host entry is the program inside the bundle, not the bundle itself, so an empty bundle
  // folder isn't enough to count as a browser.
  EXPECT_EQ(entry("chrome-profile").Host(p),
            (std::vector<std::string>{"/Applications/Google Chrome.app/Contents/MacOS/Google Chrome",
                                      "/Users/p/Applications/Google Chrome.app/Contents/MacOS/Google Chrome"}));
  EXPECT_EQ(entry("firefox-profile").Host(p),
            (std::vector<std::string>{"/Applications/Firefox.app/Contents/MacOS/firefox",
                                      "/Users/p/Applications/Firefox.app/Contents/MacOS/firefox"}));
  // Arc's profiles lie one folder deeper than its data folder, which is why Inside ends in "User
  // Data".
  EXPECT_EQ(entry("arc-profile").Inside(p), AS + "/Arc/User Data");
}

// Every kind's files for a person with no Variant: "A" audited, "T" text.
TEST(Catalog, LayoutsWithoutVariant) {
  const UserInfo p = personAt("/Users/p");
  const std::string ext = "AS/Vivaldi/Default/Local Extension Settings/nkbihfbeogaeaoehlefnkodbefgpgknn/";
  // The files of one fake profile. There is no "Local State" among them, because that index
  // belongs to the real browser around the profile.
  auto chromium = [](const std::string& d) {
    return std::vector<std::string>{"A- " + d + "Login Data", "A- " + d + "Network/Cookies", "A- " + d + "Web Data",
                                    "-- " + d + "Preferences"};
  };
  // A whole made-up browser brings its own "Local State", and its cookies lie directly in
  // "Default", not in "Network" as in the profile above.
  auto browser = [](const std::string& f) {
    return std::vector<std::string>{"A- " + f + "Local State", "A- " + f + "Default/Login Data",
                                    "A- " + f + "Default/Cookies", "A- " + f + "Default/Web Data",
                                    "-- " + f + "Default/Preferences"};
  };
  const std::string ff = "AS/Firefox/Profiles/w7d2kq9p.default-release-1/";
  // The profile numbers follow from the digest of "|" and the kind's ID. For "chrome-profile" the
  // remainder is 8, and 8 + 21 = 29.
  const std::map<std::string, std::vector<std::string>> want = {
      {"home-passwords", {"AT ~/passwords.txt"}},
      {"documents-passwords", {"AT ~/Documents/passwords.txt"}},
      {"desktop-passwords", {"AT ~/Desktop/passwords.txt"}},
      {"seed-phrase", {"AT ~/Documents/wallet recovery phrase.txt"}},
      {"vivaldi", browser("AS/Vivaldi/")},
      {"yandex", browser("AS/Yandex/YandexBrowser/")},
      {"brave", browser("AS/BraveSoftware/Brave-Browser/")},
      {"chrome-profile", chromium("AS/Google/Chrome/Profile 29/")},
      {"brave-profile", chromium("AS/BraveSoftware/Brave-Browser/Profile 38/")},
      {"edge-profile", chromium("AS/Microsoft Edge/Profile 36/")},
      {"vivaldi-profile", chromium("AS/Vivaldi/Profile 26/")},
      {"arc-profile", chromium("AS/Arc/User Data/Profile 34/")},
      {"firefox-profile",
       {"A- " + ff + "logins.json", "A- " + ff + "key4.db", "A- " + ff + "cookies.sqlite", "-- " + ff + "times.json"}},
      {"metamask", {"A- " + ext + "000003.log", "A- " + ext + "CURRENT", "-- " + ext + "LOCK", "-- " + ext + "MANIFEST-000001"}},
      {"exodus",
       {"A- AS/Exodus/exodus.wallet/seed.seco", "A- AS/Exodus/exodus.wallet/passphrase.json",
        "A- AS/Exodus/exodus.wallet/info.seco"}},
      {"atomic", {"A- AS/atomic/Local Storage/leveldb/000003.log", "A- AS/atomic/Local Storage/leveldb/CURRENT"}},
      {"electrum", {"A- ~/.electrum/wallets/default_wallet", "-- ~/.electrum/config"}},
      {"telegram",
       {"A- AS/Telegram Desktop/tdata/key_datas", "A- AS/Telegram Desktop/tdata/D877F783D5D3EF8C/maps",
        "A- AS/Telegram Desktop/tdata/D877F783D5D3EF8Cs"}},
      {"discord",
       {"A- AS/discord/Local Storage/leveldb/000005.ldb", "A- AS/discord/Local Storage/leveldb/CURRENT",
        "-- AS/discord/Local Storage/leveldb/LOCK"}},
      {"filezilla", {"AT ~/.config/filezilla/sitemanager.xml", "AT ~/.config/filezilla/recentservers.xml"}},
      {"ssh-key", {"A- ~/.ssh/id_rsa.bak"}},
      {"git-credentials", {"AT ~/.git-credentials"}},
      {"aws", {"AT ~/.aws/credentials.bak"}},
  };
  for (const auto& s : Catalog()) {
    SCOPED_TRACE(s.ID);
    std::vector<std::string> got;
    for (const auto& f : s.Files(p)) {
      std::string path = f.Path;
      // The longer prefix has to come first: "/Users/p/" also begins every Application Support
      // path and would turn it into "~/Library". Once shortened to "AS/", a path no longer matches
      // the second prefix.
      for (auto [prefix, short_] : {std::pair{"/Users/p/Library/Application Support/", "AS/"},
                                    std::pair{"/Users/p/", "~/"}})
        if (path.starts_with(prefix)) path = short_ + path.substr(std::string(prefix).size());
      got.push_back(std::string(f.Audit ? "A" : "-") + (f.Text ? "T" : "-") + " " + path);
      EXPECT_TRUE(f.Gen);
    }
    // A kind without a row makes at() throw, so a new kind can't slip past this test.
    EXPECT_EQ(got, want.at(s.ID));
  }
}

// An empty DecoyBrowser and an unknown one, here "opera", both fall back to the Vivaldi folder.
// The path that the kind gives must agree with BrowserUserData, or the wallet would land outside
// the fake browser.
TEST(Catalog, WalletExtensionFollowsTheDecoyBrowser) {
  UserInfo p = personAt("/Users/p");
  const std::string AS = "/Users/p/Library/Application Support/";
  for (auto [browser, folder] : std::vector<std::pair<std::string, std::string>>{
           {"", "Vivaldi"}, {"vivaldi", "Vivaldi"}, {"brave", "BraveSoftware/Brave-Browser"},
           {"yandex", "Yandex/YandexBrowser"}, {"opera", "Vivaldi"}}) {
    p.DecoyBrowser = browser;
    EXPECT_EQ(BrowserUserData(browser, p), AS + folder);
    EXPECT_TRUE(entry("metamask").Files(p)[0].Path.starts_with(AS + folder + "/Default/Local Extension Settings/"))
        << browser;
  }
}

TEST(Catalog, FixedContents) {
  const Gen g = NewGen();
  const auto discord = entry("discord").Files(personAt("/Users/p"));
  // Positions follow the layout above: 1 is CURRENT and 2 is LOCK, which is an empty file.
  EXPECT_EQ(discord[1].Gen(g), "MANIFEST-000001\n");
  EXPECT_EQ(discord[2].Gen(g), "");

  const std::string electrum = entry("electrum").Files(personAt("/Users/p"))[1].Gen(g);
  // Size and last byte pin down the spacing and the missing final newline, which the parsed
  // comparison below can't see.
  EXPECT_EQ(electrum.size(), 156u);
  EXPECT_EQ(electrum.back(), '}');
  // ordered_json keeps the keys in the order of the text, so the comparison also fails when two
  // keys change places.
  const auto json = nlohmann::ordered_json::parse(electrum);
  EXPECT_EQ(json.dump(), R"({"auto_connect":true,"check_updates":false,"config_version":3,"decimal_point":8,)"
                         R"("is_maximized":false,"oneserver":false})");

  // Firefox's times.json names a moment at most 400 days back.
  const std::string times = entry("firefox-profile").Files(personAt("/Users/p"))[3].Gen(g);
  ASSERT_TRUE(times.starts_with("{\"created\":")) << times;
  ASSERT_TRUE(times.ends_with(",\"firstUse\":null}")) << times;
  // The opening, brace, quoted key and colon, is 11 characters long; stoll then reads the digits
  // and stops at the comma.
  const int64_t ms = std::stoll(times.substr(11));
  const int64_t now = Now().UnixMilli();
  // The moment must lie at least a minute back. One second of slack is allowed here and at the
  // lower limit, because the clock is read again after the content was made.
  EXPECT_LE(ms, now - 60 * 1000 + 1000);
  // 400 days are 34,560,000,000 ms, more than 32 bits hold, hence the LL.
  EXPECT_GE(ms, now - 400LL * 86400 * 1000 - 1000);
}

// Text the catalog plants carries no CR byte; a custom decoy keeps the
// password list's CR LF line ends.
TEST(Catalog, LineEnds) {
  const Gen g = NewGen();
  const UserInfo p = personAt("/Users/p");
  // The SSH key and Electrum's config aren't marked as text in the layout, so the condition below
  // names them separately.
  for (const auto& s : Catalog())
    for (const auto& f : s.Files(p))
      if (f.Text || s.ID == "ssh-key" || f.Path.ends_with("/.electrum/config")) {
        const std::string bytes = f.Gen(g);
        // Empty content would pass the CR check without proving anything.
        EXPECT_FALSE(bytes.empty()) << f.Path;
        EXPECT_EQ(bytes.find('\r'), std::string::npos) << f.Path;
      }
  const Spec custom = CustomSpec("custom-1", "/Users/p/notes.txt");
  const std::string text = custom.Files(p)[0].Gen(g);
  EXPECT_NE(text.find("\r\n"), std::string::npos);
  // The same generator wrapped in lf has no CR left; this is the difference between the catalog's
  // lists and a custom one.
  EXPECT_EQ(lf(genPasswordsTxt)(g).find('\r'), std::string::npos);
}

// ---- Names -------------------------------------------------------------------

TEST(Names, WithoutVariantThePoolsFirstEntries) {
  const UserInfo p = personAt("/Users/p");
  EXPECT_EQ(passwordsName("home", p).first, "passwords.txt");
  // This key is where Settle records a new name and where vary looks for it, so the two must
  // agree.
  EXPECT_EQ(passwordsName("home", p).second.What, "passwords-home");
  EXPECT_EQ(passwordsName("home", p).second.Pool.size(), 8u);
  // The fallback has 8 characters although 4 were asked for: without a Variant it isn't cut to
  // length.
  EXPECT_EQ(varyChars("x", "fallback", 4, "ab", p), "fallback");
  EXPECT_EQ(levelDBName("discord", "000005.ldb", ".ldb", p), "000005.ldb");
  EXPECT_EQ(firefoxFolder("firefox-profile", p), "w7d2kq9p.default-release-1");
  // The profile folder still varies with the kind.
  EXPECT_EQ(ProfileFolder("chrome-profile", p), "Profile 29");
  EXPECT_EQ(ProfileFolder("edge-profile", p), "Profile 36");
}

// Fixes the derived names to known values. Any change to the digest's input, to the byte order or
// to a pool shows up here, and would also rename decoys whose names aren't stored.
TEST(Names, VaryPerInstallationAndStayStable) {
  struct Row {
    // The last two fields are the numbers in the names of Discord's .ldb file and the wallet
    // extension's .log file.
    std::string variant, home, desktop, profile, firefox, table, log;
  };
  // Worked out independently from SHA-256 of variant + "|" + key.
  const std::vector<Row> rows = {
      {"0123456789abcdef", "accounts and passwords.txt", "passwords backup.txt", "Profile 21", "fgn4nu3v", "000006",
       "000016"},
      {"fedcba9876543210", "pass.txt", "passwords backup.txt", "Profile 25", "0ac5x5qq", "000050", "000077"},
      {"00000000deadbeef", "passwords backup.txt", "logins and passwords.txt", "Profile 29", "juhe07z0", "000017",
       "000012"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.variant);
    UserInfo p = personAt("/Users/p");
    p.Variant = r.variant;
    // The second round shows that asking for a name leaves nothing behind that changes the next
    // answer.
    for (int twice = 0; twice < 2; ++twice) {
      EXPECT_EQ(BaseName(entry("home-passwords").Files(p)[0].Path), r.home);
      // Same Variant, another key: in the first row the home list takes position 6 of the pool and
      // the Desktop list position 7.
      EXPECT_EQ(BaseName(entry("desktop-passwords").Files(p)[0].Path), r.desktop);
      // The three rows give 21, 25 and 29, which are remainders 0, 4 and 8 plus 21.
      EXPECT_EQ(ProfileFolder("chrome-profile", p), r.profile);
      EXPECT_EQ(firefoxFolder("firefox-profile", p), r.firefox + ".default-release-1");
      EXPECT_EQ(BaseName(entry("discord").Files(p)[0].Path), r.table + ".ldb");
      EXPECT_EQ(BaseName(entry("metamask").Files(p)[0].Path), r.log + ".log");
    }
  }
}

TEST(Names, StoredNamesWin) {
  UserInfo p = personAt("/Users/p");
  p.Variant = "0123456789abcdef";
  // One name lies outside the pool and must still be used; the other is empty and must be passed
  // over in favour of the derived one.
  p.Names = {{"passwords-home", "zz not in the pool.txt"}, {"ssh", ""}};
  p.Embedded = {{"chrome-profile", "Profile 99"}, {"firefox-profile", "abc.default"}};
  EXPECT_EQ(entry("home-passwords").Files(p)[0].Path, "/Users/p/zz not in the pool.txt");
  UserInfo unnamed = p;
  unnamed.Names.clear();
  EXPECT_EQ(pathsOf(entry("ssh-key"), p), pathsOf(entry("ssh-key"), unnamed));  // an empty name doesn't count
  // 99 lies outside the derived range of 21 to 38: a stored folder is taken as it is.
  EXPECT_EQ(ProfileFolder("chrome-profile", p), "Profile 99");
  EXPECT_EQ(firefoxFolder("firefox-profile", p), "abc.default");
  // The stored folder reaches the full paths of the kind's files, not just the function that names
  // it.
  EXPECT_EQ(pathsOf(entry("chrome-profile"), p)[0], "/Users/p/Library/Application Support/Google/Chrome/Profile 99/Login Data");
}

TEST(Names, ProfileFolderStaysWithin21To38) {
  UserInfo p;
  std::set<std::string> seen;
  // With 300 random Variants over 18 numbers, the chance that one number never turns up is below
  // one in a million.
  for (int i = 0; i < 300; ++i) {
    p.Variant = RandomHex(8);
    const std::string name = ProfileFolder("chrome-profile", p);
    // "Profile " is 8 characters long, so the number starts there.
    const int n = std::stoi(name.substr(8));
    ASSERT_TRUE(name.starts_with("Profile ") && n >= 21 && n <= 38) << name;
    seen.insert(name);
  }
  // 21 to 38 are 18 numbers, and each must turn up, both ends included.
  EXPECT_EQ(seen.size(), 18u);
}

// ---- Fixture homes -----------------------------------------------------------

class Home : public ::testing::Test {
 protected:
  // The order of the fields matters: each path is built from the ones above it. The hooks come
  // last, so they are destroyed first, while the fields their lambdas use still exist.
  TempDir tmp;
  std::string apps = tmp / "Applications";
  std::string h = tmp / "home/p";
  std::string AS = h + "/Library/Application Support";
  UserInfo person = personAt(h);
  std::set<std::string> signedPaths;  // what the signature check accepts
  std::vector<std::string> checked;   // what it was asked about
  Override<std::function<std::string()>> appsHook{ApplicationsRoot, [this] { return apps; }};
  // Ignores which signer is asked for and decides by path alone. Each question is noted, so tests
  // can see when no signature was needed and in which order copies were examined.
  Override<std::function<bool(const std::string&, const std::string&)>> signHook{
      signedBy, [this](const std::string& path, const std::string&) {
        checked.push_back(path);
        return signedPaths.contains(path);
      }};

  void SetUp() override {
    // Only these two folders exist at the start. Documents and Desktop are missing until a test
    // makes them, which the plan notices.
    mkdirs(apps);
    mkdirs(AS);
    // A home in root's own temporary folder would count as a root-only place;
    // give it to another account so that the person's apps need a signature.
    if (geteuid() == 0) {
      ASSERT_EQ(chown(h.c_str(), 1000, 1000), 0);
    }
  }
  // Callers count on missing parent folders being made, for example Documents or the inside of an
  // app bundle.
  void file(const std::string& path, const std::string& text = "mine") { WriteText(path, text); }
  // The target needn't exist; the tests use this to make dangling links.
  void link(const std::string& target, const std::string& at) {
    mkdirs(std::string(DirName(at)));
    ASSERT_EQ(symlink(target.c_str(), at.c_str()), 0);
  }
};

// Settle is asked with no files of our own, so the person's "passwords.txt" blocks the first name
// and the second in the pool is free.
TEST_F(Home, SettleMovesToTheNextFreeName) {
  const Spec& s = entry("home-passwords");
  file(h + "/passwords.txt");
  EXPECT_TRUE(Settle(person, {}, s).empty());
  EXPECT_EQ(person.Names.at("passwords-home"), "my passwords.txt");
  // The kind itself hasn't changed: its Files reads the new entry in person.Names and gives the
  // moved path.
  EXPECT_EQ(pathsOf(s, person)[0], h + "/my passwords.txt");

  // Settled already: nothing is taken, nothing changes.
  EXPECT_TRUE(Settle(person, {}, s).empty());
  EXPECT_EQ(person.Names.at("passwords-home"), "my passwords.txt");
}

// Covers twins that an exact look-up misses where file names are case-sensitive. The first three
// pool names each have one, so the fourth is chosen.
TEST_F(Home, SettleCountsNamesThatDifferOnlyInCaseAsTaken) {
  const Spec& s = entry("home-passwords");
  file(h + "/PASSWORDS.TXT");
  file(h + "/My Passwords.txt");
  // "Passwords.txt", next in the pool, is the twin of the first file.
  EXPECT_TRUE(Settle(person, {}, s).empty());
  EXPECT_EQ(person.Names.at("passwords-home"), "password list.txt");
}

TEST_F(Home, SettleTreatsLinksAndFailedLookUpsAsTaken) {
  // The link leads nowhere, but its name is occupied, and writing there would go through the link.
  // taken therefore uses lstat, which sees the link itself.
  link("/nowhere", h + "/.ssh/id_rsa.bak");  // dangling
  // Looking below a plain file fails with ENOTDIR, not ENOENT, so each name in the pool counts as
  // taken and none can be chosen.
  file(h + "/.aws");                          // a file where the folder should be
  EXPECT_TRUE(Settle(person, {}, entry("ssh-key")).empty());
  EXPECT_EQ(person.Names.at("ssh"), "id_rsa.old");
  EXPECT_EQ(Settle(person, {}, entry("aws")), std::vector<std::string>{h + "/.aws/credentials.bak"});
  // Nothing is recorded for a file that found no free name.
  EXPECT_FALSE(person.Names.contains("aws"));
  // This kind has no other name to move to, so one occupied path is enough to leave it stuck.
  link("/nowhere", h + "/.git-credentials");
  EXPECT_EQ(Settle(person, {}, entry("git-credentials")), std::vector<std::string>{h + "/.git-credentials"});
}

TEST_F(Home, SettleListsPathsWithoutAFreeName) {
  const Spec& s = entry("seed-phrase");
  const std::vector<std::string> pool = s.Files(person)[0].Alt->Pool;
  // Fills the whole pool, so the search goes once round without finding a free name.
  for (const auto& name : pool) file(h + "/Documents/" + name);
  person.Names = {{"other", "x"}};
  // Reports the path the kind has now, not the last name tried.
  EXPECT_EQ(Settle(person, {}, s), std::vector<std::string>{h + "/Documents/wallet recovery phrase.txt"});
  // The unrelated entry shows that a failed search neither adds to Names nor clears it.
  EXPECT_EQ(person.Names, (std::map<std::string, std::string>{{"other", "x"}}));
}

// The search goes on from the current position instead of starting over: "id_rsa.bak", first in
// the pool, is free here and still isn't chosen.
TEST_F(Home, SettleStartsAfterTheCurrentName) {
  const Spec& s = entry("ssh-key");
  person.Names = {{"ssh", "id_rsa.orig"}};  // position 3
  file(h + "/.ssh/id_rsa.orig");
  EXPECT_TRUE(Settle(person, {}, s).empty());
  EXPECT_EQ(person.Names.at("ssh"), "old_id_rsa");

  // An unknown name leaves the start at position 0, so the first candidate is position 1,
  // "id_rsa.old".
  person.Names = {{"ssh", "my_key"}};  // not in the pool: counts as the first
  file(h + "/.ssh/my_key");
  EXPECT_TRUE(Settle(person, {}, s).empty());
  EXPECT_EQ(person.Names.at("ssh"), "id_rsa.old");
}

TEST_F(Home, SettleLeavesOwnFilesAndSomeKindsAlone) {
  file(h + "/passwords.txt");
  file(h + "/Passwords.TXT");  // the person's twin beside our decoy
  // The set holds cleaned paths, and the doubled slash is gone after Clean. Our own file is
  // recognised before the folder is searched, so the person's twin beside it doesn't count.
  EXPECT_TRUE(Settle(person, {paths::Clean(h + "//passwords.txt")}, entry("home-passwords")).empty());
  EXPECT_TRUE(person.Names.empty());

  // This occupies a path the kind would use, yet fake profiles are left out of settling.
  file(AS + "/Google/Chrome/Profile 29/Login Data");
  EXPECT_TRUE(Settle(person, {}, entry("chrome-profile")).empty());
  // A custom kind takes over the existing file, so it must not be moved away from it.
  EXPECT_TRUE(Settle(person, {}, CustomSpec("c", h + "/passwords.txt")).empty());
  // Calling an empty std::function would throw, so Settle has to return before it asks for the
  // files.
  EXPECT_TRUE(Settle(person, {}, Spec{.ID = "bare"}).empty());
  EXPECT_TRUE(person.Names.empty());
}

// Walks through Discord's six markers: none there, then two unsigned copies, then one of them
// signed. The fixture's home isn't a root-only place, so the copies in it depend on the signature
// hook.
TEST_F(Home, Installed) {
  const Spec& s = entry("discord");
  EXPECT_EQ(Installed(s, person), (InstalledApp{std::string(), false}));
  EXPECT_EQ(InstalledMarker(s, person), "");

  // Copies in the person's own folder: reported, trusted only when signed.
  mkdirs(h + "/Applications/Discord PTB.app");
  mkdirs(h + "/Applications/Discord Canary.app");
  link("/nowhere", apps + "/Discord.app");  // a dangling link is no app
  EXPECT_EQ(Installed(s, person), (InstalledApp{h + "/Applications/Discord PTB.app", false}));
  // The unsigned first copy doesn't end the search, so the second is asked about too. The dangling
  // link isn't in the list, because it doesn't exist as an app.
  EXPECT_EQ(checked, (std::vector<std::string>{h + "/Applications/Discord PTB.app", h + "/Applications/Discord Canary.app"}));
  EXPECT_EQ(InstalledMarker(s, person), h + "/Applications/Discord PTB.app");
  signedPaths = {h + "/Applications/Discord Canary.app"};
  // The signed copy comes later in the order but wins over the unsigned one before it.
  EXPECT_EQ(Installed(s, person), (InstalledApp{h + "/Applications/Discord Canary.app", true}));

  // A kind without markers gives the empty answer without looking anywhere.
  EXPECT_EQ(Installed(entry("ssh-key"), person), (InstalledApp{std::string(), false}));
  EXPECT_EQ(InstalledMarker(entry("ssh-key"), person), "");
}

TEST_F(Home, InstalledInARootOnlyPlaceNeedsNoSignature) {
  // The folders belong to whoever runs the test, so only as root do they count as a place that
  // root alone can change.
  if (geteuid() != 0) GTEST_SKIP() << "needs root to own the folders";
  mkdirs(apps + "/Vivaldi.app");
  EXPECT_EQ(Installed(entry("vivaldi"), person), (InstalledApp{apps + "/Vivaldi.app", true}));
  // The root-only test comes first in Installed, so the signature hook is never reached.
  EXPECT_TRUE(checked.empty());
}

TEST_F(Home, InstalledWithGlobMarkers) {
  Spec s{.ID = "globbed"};
  s.Markers = [this](const UserInfo&) {
    return std::vector<std::string>{h + "/Applications/Foo*.app", h + "/Applications/Bar.app"};
  };
  // Made in the order B, A, so that finding FooA first shows the sorting and not the order of
  // creation.
  mkdirs(h + "/Applications/FooB.app");
  mkdirs(h + "/Applications/FooA.app");
  mkdirs(h + "/Applications/Bar.app");
  EXPECT_EQ(InstalledMarker(s, person), h + "/Applications/FooA.app");
  // All three copies are unsigned, so the first match of the first marker is reported.
  EXPECT_EQ(Installed(s, person), (InstalledApp{h + "/Applications/FooA.app", false}));
  signedPaths = {h + "/Applications/FooB.app"};
  // Each match of a glob is tried, not just the first: FooB is the second match and is the signed
  // one.
  EXPECT_EQ(Installed(s, person), (InstalledApp{h + "/Applications/FooB.app", true}));
}

TEST(OwnerDirs, MarkersThenHostsWithoutGlobsOrCaseRepeats) {
  const UserInfo p = personAt("/Users/p");
  // Six markers lie in just two folders, which are listed once each in the order first seen.
  EXPECT_EQ(OwnerDirs(entry("discord"), p), (std::vector<std::string>{"/Applications", "/Users/p/Applications"}));
  // With no markers the folders come from the host programs, deep inside the bundles.
  EXPECT_EQ(OwnerDirs(entry("chrome-profile"), p),
            (std::vector<std::string>{"/Applications/Google Chrome.app/Contents/MacOS",
                                      "/Users/p/Applications/Google Chrome.app/Contents/MacOS"}));
  EXPECT_TRUE(OwnerDirs(entry("ssh-key"), p).empty());
  Spec s;
  s.Markers = [](const UserInfo&) { return std::vector<std::string>{"/Apps/A.app", "/x/*/B.app", "/apps/C.app"}; };
  s.Host = [](const UserInfo&) { return std::vector<std::string>{"/APPS/D", "/opt/e/E"}; };
  EXPECT_EQ(OwnerDirs(s, p), (std::vector<std::string>{"/Apps", "/opt/e"}));
}

// ---- The plan ----------------------------------------------------------------

struct Line {
  // A plan line reduced to what can be compared; the Spec inside an Availability holds
  // std::function fields, which have no equality.
  std::string id;
  bool available;
  std::string reason;
  friend bool operator==(const Line&, const Line&) = default;
  // Lets a failed comparison print the lines in words.
  friend std::ostream& operator<<(std::ostream& os, const Line& l) {
    return os << l.id << (l.available ? " available" : " unavailable: " + l.reason);
  }
};

std::vector<Line> linesOf(const std::vector<Availability>& plan) {
  std::vector<Line> out;
  for (const auto& a : plan) out.push_back({a.Spec.ID, a.Available, a.Reason});
  return out;
}

// Sets up one home in which each reason for refusal occurs, then compares the whole plan. The
// second half asks again with some kinds already planted, in the same home.
TEST_F(Home, PlanForAFixtureHome) {
  // Installed apps: Vivaldi system-wide (signed), an unsigned Brave and a
  // Discord copy in the person's folder.
  mkdirs(apps + "/Vivaldi.app/Contents/MacOS");
  // Serves two kinds: the bundle marks the genuine app and rules out "vivaldi", while the program
  // inside is the host that "vivaldi-profile" needs.
  file(apps + "/Vivaldi.app/Contents/MacOS/Vivaldi");
  signedPaths = {apps + "/Vivaldi.app"};
  // Unsigned, but still enough to refuse a kind that isn't planted yet.
  mkdirs(h + "/Applications/Brave Browser.app");
  mkdirs(h + "/Applications/Discord PTB.app");
  // Data folders of apps the person uses or used.
  mkdirs(AS + "/Yandex");
  mkdirs(AS + "/Exodus");
  mkdirs(h + "/.config/filezilla");
  // Real browsers: Chrome and Vivaldi with their profile index, Edge without,
  // Firefox in the person's Applications folder.
  file(h + "/Applications/Google Chrome.app/Contents/MacOS/Google Chrome");
  file(AS + "/Google/Chrome/Local State", "{}");
  file(AS + "/Vivaldi/Local State", "{}");
  // The program exists but no "Local State" does, so the browser counts as unused.
  file(apps + "/Microsoft Edge.app/Contents/MacOS/Microsoft Edge");
  file(h + "/Applications/Firefox.app/Contents/MacOS/firefox");
  // Firefox's index has its own name, "profiles.ini", and no "Local State" is needed for it.
  file(AS + "/Firefox/profiles.ini");
  // The person's own files: one name clash that settles, one that can't; the
  // Desktop is missing.
  file(h + "/passwords.txt");
  const std::vector<std::string> pool = passwordsName("documents", person).second.Pool;
  // All 8 names are occupied in Documents, while the home folder has only one of them taken.
  for (const auto& name : pool) file(h + "/Documents/" + name);
  // Occupies the first name in the key's pool. The kind stays available, since the plan finds the
  // next one.
  file(h + "/.ssh/id_rsa.bak");

  const std::string apw = "you have it installed (";
  const std::string data = "its data folder already exists (you use or used it)";
  const std::string clash = "you already have a file there with that name (";
  // "metamask" fails although nothing of its own is in the way: each of its three browsers was
  // refused above, two as installed and one for its data folder.
  const std::vector<Line> want = {
      {"home-passwords", true, ""},
      {"documents-passwords", false, clash + h + "/Documents/passwords.txt)"},
      {"desktop-passwords", false, "folder " + h + "/Desktop doesn't exist"},
      {"seed-phrase", true, ""},
      {"vivaldi", false, apw + apps + "/Vivaldi.app)"},
      {"yandex", false, data},
      {"brave", false, apw + h + "/Applications/Brave Browser.app)"},
      {"chrome-profile", true, ""},
      {"brave-profile", false, "you don't use it"},
      {"edge-profile", false, "you don't use it"},
      {"vivaldi-profile", true, ""},
      {"arc-profile", false, "you don't use it"},
      {"firefox-profile", true, ""},
      {"metamask", false, "needs one of the fake browsers (vivaldi, yandex, brave), and you use all of them"},
      {"exodus", false, data},
      {"atomic", true, ""},
      {"electrum", true, ""},
      {"telegram", true, ""},
      {"discord", false, apw + h + "/Applications/Discord PTB.app)"},
      {"filezilla", false, data},
      {"ssh-key", true, ""},
      {"git-credentials", true, ""},
      {"aws", true, ""},
  };
  EXPECT_EQ(linesOf(Plan({}, person)), want);
  EXPECT_TRUE(person.Names.empty());  // the plan settles on a copy

  // Kinds already planted stay available despite their own files, their data
  // folder and an unsigned copy of the app; a verified app still wins.
  file(h + "/.config/filezilla/sitemanager.xml");
  // "vivaldi" is listed as planted too, but its app is verified, so it stays refused. "metamask"
  // therefore still finds no fake browser.
  const auto mine = linesOf(Plan({"filezilla", "discord", "vivaldi", "exodus", "documents-passwords", "desktop-passwords"}, person));
  std::vector<Line> expect = want;
  // Only the five planted kinds without a verified app change; all other lines must stay as they
  // were.
  for (auto& l : expect)
    if (l.id == "filezilla" || l.id == "discord" || l.id == "exodus" || l.id == "documents-passwords" ||
        l.id == "desktop-passwords")
      l = {l.id, true, ""};
  EXPECT_EQ(mine, expect);
}

TEST_F(Home, PlanForAnEmptyHome) {
  // No real browser, none of the fake ones in use: everything but the fake
  // profiles can go in, the wallet extension included.
  mkdirs(person.Desktop);
  mkdirs(person.Documents);
  const auto plan = Plan({}, person);
  ASSERT_EQ(plan.size(), 23u);
  // The expected line follows from Inside alone. With no browser in the home, exactly the fake
  // profiles are refused.
  for (const auto& a : plan)
    EXPECT_EQ(Line(a.Spec.ID, a.Available, a.Reason), Line(a.Spec.ID, !a.Spec.Inside, a.Spec.Inside ? "you don't use it" : ""));
}

TEST(Plan, AlwaysTwentyThreeLines) {
  TempDir tmp;
  // Points the look-up at an empty folder, so apps on the machine running the test can't change
  // the plan.
  Override hook(ApplicationsRoot, [&] { return tmp.Path(); });
  Override sign(signedBy, [](const std::string&, const std::string&) { return false; });
  // An ID the catalog doesn't know adds no line and does no harm. The empty person makes the paths
  // relative.
  const auto plan = Plan({"nope"}, UserInfo{});
  ASSERT_EQ(plan.size(), 23u);
  std::vector<std::string> ids;
  for (const auto& a : plan) ids.push_back(a.Spec.ID);
  EXPECT_EQ(ids, idsOf(Catalog()));
  // Without folders nothing lands in the working folder.
  EXPECT_EQ(plan[0].Reason, "folder . doesn't exist");
  // This kind isn't of the "file" sort and skips the folder check; it is refused because taken
  // counts a relative path as occupied.
  EXPECT_FALSE(plan[20].Available);  // ssh-key
}

// Runs fn in a child process as nobody (when this process is root, which
// reads every folder) and gives back what it printed.
std::string asNobody(const std::function<std::string()>& fn) {
  // The text comes back through a pipe, because the child's memory is separate and nothing it
  // stores reaches the parent.
  int fds[2];
  if (pipe(fds) != 0) return "pipe failed";
  const pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    // Groups go first, then the group ID, then the user ID: once the user ID is given up, the
    // process may no longer change the others.
    if (geteuid() == 0 && (setgroups(0, nullptr) != 0 || setresgid(65534, 65534, 65534) != 0 ||
                           setresuid(65534, 65534, 65534) != 0))
      _exit(2);
    // Runs only after the rights are dropped. When the test isn't root the child stays the same
    // user, for whom the folder modes hold anyway.
    const std::string out = fn();
    ssize_t n = write(fds[1], out.data(), out.size());
    // _exit skips destructors and exit handlers, which would otherwise run in the child as well,
    // on the parent's fixture. A short write ends in status 3.
    _exit(n == ssize_t(out.size()) ? 0 : 3);
  }
  // The parent's copy of the writing end has to go, or read would wait for more text even after
  // the child has ended.
  close(fds[1]);
  std::string out;
  char buf[4096];
  // Reads to the end before waiting. The other way round, a child with more text than the pipe
  // holds would block while the parent waits for it.
  for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, size_t(n));
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  // Both a signal and a nonzero status discard the text, so half an answer can't pass for a plan.
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? out : "child failed";
}

TEST_F(Home, PlanWithUnreadableFolders) {
  // The child must be able to get through every folder above the ones tested; otherwise each
  // look-up would fail and the differences between the kinds would vanish.
  ASSERT_EQ(chmod(tmp.Path().c_str(), 0755), 0);
  for (const std::string& d : {tmp / "home", h, h + "/Library"}) ASSERT_EQ(chmod(d.c_str(), 0755), 0);
  mkdirs(person.Documents);
  mkdirs(person.Desktop);
  ASSERT_EQ(chmod(person.Documents.c_str(), 0), 0);     // not even searchable
  // Here lstat can tell that the name is absent, but the folder can't be listed, so a twin can't
  // be ruled out and the name counts as taken.
  ASSERT_EQ(chmod(person.Desktop.c_str(), 0311), 0);    // searchable, not listable
  // Look-ups below this folder fail. The data folders then seem absent, but settling treats the
  // same failure as a taken name, so the kinds are still refused.
  ASSERT_EQ(chmod(AS.c_str(), 0), 0);
  mkdirs(h + "/.aws");
  // Twins of the backup names in all sorts of case. None matches exactly, yet together they leave
  // the "aws" kind no free name.
  for (const char* name : {"CREDENTIALS.BAK", "Credentials.Old", "credentials.BACKUP", "credentials.ORIG",
                           "Credentials~", "CREDENTIALS.save"})
    file(h + "/.aws/" + name);
  // The lambda gives the plan back as text, one line for each kind with an empty reason when it is
  // available.
  const std::string got = asNobody([&] {
    std::string out;
    for (const auto& a : Plan({}, person)) out += a.Spec.ID + ": " + a.Reason + "\n";
    return out;
  });
  const std::string clash = "you already have a file there with that name (";
  // Kinds outside the closed folders stay available. "metamask" reports the name clash and not the
  // missing browsers, because the browser check runs only while a kind is still available.
  const std::string want =
      "home-passwords: \n"
      "documents-passwords: " + clash + h + "/Documents/passwords.txt)\n"
      "desktop-passwords: " + clash + h + "/Desktop/passwords.txt)\n"
      "seed-phrase: " + clash + h + "/Documents/wallet recovery phrase.txt)\n"
      "vivaldi: " + clash + AS + "/Vivaldi/Local State)\n"
      "yandex: " + clash + AS + "/Yandex/YandexBrowser/Local State)\n"
      "brave: " + clash + AS + "/BraveSoftware/Brave-Browser/Local State)\n"
      "chrome-profile: you don't use it\n"
      "brave-profile: you don't use it\n"
      "edge-profile: you don't use it\n"
      "vivaldi-profile: you don't use it\n"
      "arc-profile: you don't use it\n"
      "firefox-profile: you don't use it\n"
      "metamask: " + clash + AS + "/Vivaldi/Default/Local Extension Settings/nkbihfbeogaeaoehlefnkodbefgpgknn/000003.log)\n"
      "exodus: " + clash + AS + "/Exodus/exodus.wallet/seed.seco)\n"
      "atomic: " + clash + AS + "/atomic/Local Storage/leveldb/000003.log)\n"
      "electrum: \n"
      "telegram: " + clash + AS + "/Telegram Desktop/tdata/key_datas)\n"
      "discord: " + clash + AS + "/discord/Local Storage/leveldb/000005.ldb)\n"
      "filezilla: \n"
      "ssh-key: \n"
      "git-credentials: \n"
      "aws: " + clash + h + "/.aws/credentials.bak)\n";
  EXPECT_EQ(got, want);
}

// ---- Look-ups and small services -----------------------------------------------

TEST(Lookups, SpecForAndSpecByID) {
  const std::optional<Spec> found = SpecFor("custom-7", "/Users/p/Documents/bank logins.txt");
  ASSERT_TRUE(found);
  const Spec& custom = *found;
  EXPECT_EQ(custom.ID, "custom-7");
  EXPECT_EQ(custom.Name, "bank logins.txt (custom)");
  EXPECT_EQ(custom.Category, "Custom");
  EXPECT_EQ(custom.Kind, "file");
  EXPECT_TRUE(custom.Adopt);
  EXPECT_FALSE(custom.Default);
  EXPECT_FALSE(custom.Root || custom.Markers || custom.Inside || custom.Host || custom.Synced);
  // An empty person will do, since a custom kind's path doesn't depend on one.
  const auto files = custom.Files(UserInfo{});
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0].Path, "/Users/p/Documents/bank logins.txt");
  // Without an Alt there is no pool, so the file keeps the name the person gave it.
  EXPECT_TRUE(files[0].Audit && files[0].Text && !files[0].Alt);

  EXPECT_EQ(SpecFor("aws", "")->Name, "AWS credentials backup (~/.aws)");
  // Without a path only the catalog is left, and it has no such ID.
  EXPECT_FALSE(SpecFor("custom-7", ""));

  config::Config cfg;
  // The same ID twice, first with a path and then without. The first entry must decide, so "aws"
  // becomes a custom kind.
  cfg.Baits = {{"aws", "/Users/p/aws.txt"}, {"aws", ""}, {"ssh-key", ""}};
  EXPECT_EQ(SpecByID(cfg, "aws")->Name, "aws.txt (custom)");
  EXPECT_EQ(SpecByID(cfg, "ssh-key")->Name, "spare SSH key (~/.ssh)");
  // Not in the settings at all, so the catalog answers.
  EXPECT_EQ(SpecByID(cfg, "brave")->Name, "Brave browser profile");
  EXPECT_FALSE(SpecByID(cfg, "custom-9"));
}

TEST(Moved, ComparesCleanedPaths) {
  UserInfo p = personAt("/Users/p");
  const Spec& s = entry("filezilla");
  config::BaitState record;
  // The record starts out as exactly what the kind gives now, so each later difference is the one
  // made by the test.
  for (const auto& f : s.Files(p)) record.Files.push_back({.Path = f.Path});
  EXPECT_FALSE(Moved(record, s, p));
  const std::string was = record.Files[0].Path;
  record.Files[0].Path = "/Users/p/.config//filezilla/./sitemanager.xml";
  // Doubled slashes and "." disappear in Clean, so this is still the same file.
  EXPECT_FALSE(Moved(record, s, p));
  // Another folder here, though it differs only in case.
  record.Files[0].Path = "/users/P/.config/filezilla/sitemanager.xml";
  // Settle ignores case when it looks for clashes; this comparison doesn't.
  EXPECT_TRUE(Moved(record, s, p));
  // Put back first, so that the missing file is the only difference left and the count alone gives
  // the answer.
  record.Files[0].Path = was;
  record.Files.pop_back();
  EXPECT_TRUE(Moved(record, s, p));

  const Spec& ssh = entry("ssh-key");
  config::BaitState key{.Files = {{.Path = ssh.Files(p)[0].Path}}};
  EXPECT_FALSE(Moved(key, ssh, p));
  // A new entry in Names changes the path that the kind gives, so the decoy planted under the old
  // name no longer matches.
  p.Names["ssh"] = "id_rsa.old";
  EXPECT_TRUE(Moved(key, ssh, p));
}

TEST(Sync, NoteForFoldersAFileProviderSyncs) {
  TempDir tmp;
  const UserInfo p = personAt(tmp.Path());
  mkdirs(p.Documents);
  mkdirs(p.Desktop);
  // Puts the attribute on Documents only, under the name the platform uses for it. The value is of
  // no account, since syncedIn asks only whether it is there.
  auto out = qvl::Run({.argv = {"/usr/bin/setfattr", "-n", platform::Xattr(kFileProviderAttr), "-v", "iCloud.Drive",
                           p.Documents}});
  ASSERT_TRUE(out && out->Success()) << (out ? out->err : out.error().Text());

  EXPECT_EQ(entry("seed-phrase").Synced(p), kSyncedNote);
  EXPECT_EQ(entry("desktop-passwords").Synced(p), "");
  // An empty folder gives no note and isn't looked up.
  EXPECT_EQ(syncedIn([](const UserInfo&) { return std::string(); })(p), "");

  std::vector<Availability> plan;
  // One kind is made unavailable here to show that being chosen isn't enough.
  for (const auto& s : Catalog()) plan.push_back({s, s.ID != "documents-passwords", ""});
  // Of the four chosen, one is unavailable, one has a folder that doesn't sync and "vivaldi" has
  // no Synced at all. Just "seed-phrase" is left.
  auto [note, ids] = SyncNote(plan, {"documents-passwords", "desktop-passwords", "seed-phrase", "vivaldi"}, p);
  EXPECT_EQ(note, kSyncedNote);
  EXPECT_EQ(ids, std::vector<std::string>{"seed-phrase"});
  // Position 1 is "documents-passwords". Now both kinds in Documents count, and their IDs come in
  // plan order.
  plan[1].Available = true;
  EXPECT_EQ(SyncNote(plan, {"documents-passwords", "seed-phrase"}, p).second,
            (std::vector<std::string>{"documents-passwords", "seed-phrase"}));
  // A chosen kind that never syncs gives an empty note and an empty list.
  EXPECT_EQ(SyncNote(plan, {"vivaldi"}, p), std::make_pair(std::string(), std::vector<std::string>{}));
}

// The default signature check asks the code-signing tool, here a small
// stand-in script that signs paths containing "good" for one developer.
TEST(Signer, DefaultCheckUsesTheSignatureVerdict) {
  TempDir tmp;
  const std::string tool = tmp / "codesign";
  // The loop leaves the last argument, the path, in $last. Details name the same developer for
  // every path; only --verify tells good from bad.
  WriteText(tool,
            "#!/bin/sh\n"
            "for last; do :; done\n"
            "case \"$1\" in\n"
            "  -dv) echo 'Identifier=com.example.app'; echo 'Authority=Developer ID Application: Brave Software, "
            "Inc. (KL8N8XSYF4)'; exit 0;;\n"
            "  --verify) case \"$last\" in *good*) exit 0;; *) echo \"$last: invalid signature\" >&2; exit 1;; esac;;\n"
            "esac\n");
  ASSERT_EQ(chmod(tool.c_str(), 0755), 0);
  // Copies the whole table and changes one entry, so the other programs stay as they are.
  auto programs = platform::Programs;
  programs["/usr/bin/codesign"] = tool;
  Override guard(platform::Programs, programs);
  // Verdicts remembered from earlier would answer in place of the script; the call at the end
  // keeps the script's verdicts from outliving it.
  provenance::forgetCache();
  WriteText(tmp / "good-app", "x");
  WriteText(tmp / "bad-app", "x");

  // Lower case and only part of the signer's full name: the check looks for the text anywhere
  // inside it.
  EXPECT_TRUE(verifySigner(tmp / "good-app", "brave software"));
  // An empty signer accepts whoever signed, as long as the signature is valid.
  EXPECT_TRUE(verifySigner(tmp / "good-app", ""));
  EXPECT_FALSE(verifySigner(tmp / "good-app", "Vivaldi"));
  // The script names the right developer for this file too, but the signature is invalid, and that
  // is decided first.
  EXPECT_FALSE(verifySigner(tmp / "bad-app", "Brave Software"));
  // The file was never written, so even the check that accepts any signer must fail.
  EXPECT_FALSE(verifySigner(tmp / "missing-app", ""));
  provenance::forgetCache();
}

}  // namespace
}  // namespace qvl::baits
