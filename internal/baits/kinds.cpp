// The 23 decoy kinds and where each one puts its files for a person. The
// folder, file and signer names are those of the real apps, since stealers
// look for exactly these.

#include <string>
#include <vector>

#include "baits/browserdb.h"
#include "baits/catalog.h"
#include "baits/content.h"
#include "baits/embedded.h"
#include "baits/internal.h"
#include "base/files.h"
#include "paths/paths.h"

namespace qvl::baits {

using namespace detail;  // the package's own shared pieces

namespace {

using config::UserInfo;

// Pieces joined with "/" and cleaned.
std::string join(std::string_view dir, std::string_view rest) { return paths::Lexical(JoinPath(dir, rest)); }

// The person's Application Support folder.
std::string support(const UserInfo& p, std::string_view rest) { return join(p.RoamingAppData, rest); }
// Everything outside Application Support hangs off this: dot-folders such as .ssh and .aws, and
// the person's own Applications folder.
std::string home(const UserInfo& p, std::string_view rest) { return join(p.Profile, rest); }

// One pass that drops a CR only when an LF follows directly. A lone CR stays, and so does one at
// the very end, because the bound is checked before the next character is read. "a\r\r\nb" becomes
// "a\r\nb": the first CR is followed by another CR and is kept.
std::string crlfToLf(std::string s) {
  std::string out;
  // The output is never longer than the input, so a single allocation is enough.
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i)
    if (!(s[i] == '\r' && i + 1 < s.size() && s[i + 1] == '\n')) out += s[i];
  return out;
}

// Converted here already, so the aws kind passes this generator on without wrapping it in lf.
std::string genAWSBackup(const Gen& g) { return crlfToLf(genAWSCredentials(g)); }
std::string genCurrent(const Gen&) { return std::string(kLevelDBCurrent); }
// For LevelDB's LOCK file, which exists to be locked and holds no data.
std::string genEmpty(const Gen&) { return {}; }
std::string genElectrumConfig(const Gen&) { return electrumConfig(); }
// Firefox's note of when the profile was made; never used since.
std::string genTimesJSON(const Gen&) {
  // The time goes in as a bare number of milliseconds, without quotes, so that the JSON carries it
  // as a number.
  return "{\"created\":" + std::to_string(past(400).UnixMilli()) + ",\"firstUse\":null}";
}

// Two neighbouring bools are easily swapped: audit comes first, then text. In this catalog audit
// is false just for supporting files: Preferences, times.json, LOCK, MANIFEST-000001 and
// Electrum's config. An alt is passed when the name was picked from a pool, so that the pool
// travels with the file.
FileSpec file(std::string path, bool audit, bool text, GenFunc gen, std::optional<Alt> alt = std::nullopt) {
  return {.Path = std::move(path), .Audit = audit, .Text = text, .Gen = std::move(gen), .Alt = std::move(alt)};
}

// A varied file: its last element comes from the pool.
FileSpec varied(std::string_view dir, Alt alt, const UserInfo& p, bool text, GenFunc gen) {
  // The name has to be picked before the next line moves alt into the FileSpec; afterwards the
  // pool would be gone.
  std::string name = vary(alt.What, alt.Pool, p);
  return file(join(dir, name), true, text, std::move(gen), std::move(alt));
}

// The place key ("home", "documents" or "desktop") selects the name and its pool in passwordsName,
// while dir only says where the file goes. The two are independent arguments, so a caller must
// keep them matching.
FileSpec passwordList(std::string_view dir, std::string_view where, const UserInfo& p) {
  auto [name, alt] = passwordsName(where, p);
  return file(join(dir, name), true, true, lf(genPasswordsTxt), std::move(alt));
}

// Each app name stands for its bundle in the system-wide and the person's
// own Applications folder.
PersonList apps(std::vector<std::string> names) {
  // The names are moved into the closure because it outlives this call: it runs later, once a
  // person is known. Each name gives two paths, the system-wide one first, so Discord's three
  // bundles give six.
  return [names = std::move(names)](const UserInfo& p) {
    std::vector<std::string> out;
    for (const auto& n : names) {
      out.push_back(join(ApplicationsRoot(), n + ".app"));
      out.push_back(home(p, "Applications/" + n + ".app"));
    }
    return out;
  };
}

// Gives the folders that hold the executable, not the executable itself; the caller appends that.
// "Arc" gives Arc.app/Contents/MacOS below the system-wide Applications folder, then the same
// below the person's own.
std::vector<std::string> appBinaryDirs(std::string_view app, const UserInfo& p) {
  const std::string inner = std::string(app) + ".app/Contents/MacOS";
  return {join(ApplicationsRoot(), inner), home(p, "Applications/" + inner)};
}

// Defers the join until a person is given. The catalog is built once for everybody, so a spec may
// hold only the relative part of a path.
PersonText inSupport(std::string rest) {
  return [rest = std::move(rest)](const UserInfo& p) { return support(p, rest); };
}
// The counterpart for apps that keep their data straight in the home folder, such as .electrum.
PersonText inHome(std::string rest) {
  return [rest = std::move(rest)](const UserInfo& p) { return home(p, rest); };
}

// A whole made-up Chromium browser in user-data folder f.
std::vector<FileSpec> macChromium(const std::string& f) {
  // f must be the user-data folder itself, since Local State belongs at its top and the profile in
  // Default below it. Cookies lies directly in Default here, whereas the embedded profiles put it
  // under Network.
  return {
      file(join(f, "Local State"), true, false, genLocalState),
      file(join(f, "Default/Login Data"), true, false, genLoginData),
      file(join(f, "Default/Cookies"), true, false, genCookies),
      file(join(f, "Default/Web Data"), true, false, genWebData),
      file(join(f, "Default/Preferences"), false, false, genPreferences),
  };
}

// Every spec starts here, the embedded ones through embedded(). All five arguments are strings, so
// the compiler won't notice a swapped pair. Callers add Files and whatever else the kind needs
// afterwards.
Spec kind(std::string id, std::string name, std::string category, std::string k, std::string description) {
  Spec s;
  s.ID = std::move(id);
  s.Name = std::move(name);
  s.Category = std::move(category);
  s.Kind = std::move(k);
  s.Description = std::move(description);
  // This covers the whole catalog; a kind that should start switched off has to clear it after
  // this call.
  s.Default = true;
  return s;
}

// The genuine app of a kind.
void genuine(Spec& s, PersonText root, std::vector<std::string> markers, std::vector<std::string> exes,
             std::string signer) {
  s.Root = std::move(root);
  // With no markers the field stays unset, instead of holding a function that returns an empty
  // list.
  if (!markers.empty()) s.Markers = apps(std::move(markers));
  s.OwnerExes = std::move(exes);
  s.Signer = std::move(signer);
}

// The template of a fake profile inside a real browser.
Spec embedded(std::string id, const std::string& display, std::string signer, std::string inside, int since) {
  // These kinds don't go through genuine(), so Root and Markers stay unset; Inside names the
  // browser's folder instead.
  Spec s = kind(std::move(id), std::string(kEmbeddedPrefix) + display, "Browsers", "decoy",
                "A fake profile next to your real ones. Stealers take every profile; " + display +
                    " never opens this one.");
  s.Signer = std::move(signer);
  s.Inside = inSupport(std::move(inside));
  s.Since = since;
  return s;
}

// app serves as bundle name, executable name and owner, so it must be spelled exactly as in the
// bundle. No Local State is planted, because the user-data folder belongs to the real browser and
// already has its own.
Spec embeddedProfile(std::string id, const std::string& display, const std::string& app, std::string signer,
                     std::string inside) {
  Spec s = embedded(std::move(id), display, std::move(signer), std::move(inside), 3);
  s.OwnerExes = {app};
  // Full paths of the binary: "Google Chrome" gives Google Chrome.app/Contents/MacOS/Google Chrome
  // in both Applications folders. app is captured by copy, as the closure outlives the reference.
  s.Host = [app](const UserInfo& p) {
    std::vector<std::string> out;
    for (const auto& dir : appBinaryDirs(app, p)) out.push_back(join(dir, app));
    return out;
  };
  // Reads the values back from s because the parameters id and inside were moved from when s was
  // made. Using them here would capture unspecified, probably empty, strings and put the files in
  // the wrong folder.
  s.Files = [inside = s.Inside, id = s.ID](const UserInfo& p) {
    const std::string d = join(inside(p), ProfileFolder(id, p));
    return std::vector<FileSpec>{
        file(join(d, "Login Data"), true, false, genLoginData),
        file(join(d, "Network/Cookies"), true, false, genCookies),
        file(join(d, "Web Data"), true, false, genWebData),
        file(join(d, "Preferences"), false, false, genPreferences),
    };
  };
  return s;
}

// Firefox doesn't fit embeddedProfile: its profiles lie one level deeper, in Profiles, are listed
// in profiles.ini and hold different files.
Spec embeddedFirefox() {
  Spec s = embedded("firefox-profile", "Firefox", "Mozilla", "Firefox", 4);
  s.OwnerExes = {"firefox", "firefox-bin", "firefox-esr", "firefox.exe"};
  // Spelled out because the bundle is "Firefox" but the binary "firefox", while embeddedProfile
  // uses one name for both.
  s.Host = [](const UserInfo& p) {
    return std::vector<std::string>{join(ApplicationsRoot(), "Firefox.app/Contents/MacOS/firefox"),
                                    home(p, "Applications/Firefox.app/Contents/MacOS/firefox")};
  };
  s.Profiles = "profiles.ini";
  // Must stay equal to the "Profiles" part that Files joins below, or the spec would describe
  // another folder than the one planted in.
  s.ProfileDir = "Profiles";
  s.Files = [inside = s.Inside, id = s.ID](const UserInfo& p) {
    const std::string d = join(join(inside(p), "Profiles"), firefoxFolder(id, p));
    // Firefox encrypts logins.json with a key kept in key4.db, so a thief needs both and the two
    // are planted together.
    return std::vector<FileSpec>{
        file(join(d, "logins.json"), true, false, genFirefoxLogins),
        file(join(d, "key4.db"), true, false, genKey4),
        file(join(d, "cookies.sqlite"), true, false, genMozCookies),
        file(join(d, "times.json"), false, false, genTimesJSON),
    };
  };
  return s;
}

// Each kind is built in its own block, so no setting leaks from one spec into the next. The order
// of the push_back calls is the order of the catalog. No person is involved yet; all paths sit
// behind functions.
std::vector<Spec> build() {
  std::vector<Spec> c;
  // Read from the person's own field rather than built from Profile, so that a Documents folder
  // kept elsewhere is still found.
  const auto documents = [](const UserInfo& p) { return p.Documents; };
  const auto desktop = [](const UserInfo& p) { return p.Desktop; };

  {
    // Has no Synced, unlike the kinds in Documents and on the Desktop: the home folder itself is
    // not one of the folders syncedIn is for.
    Spec s = kind("home-passwords", "password list in your home folder", "Files", "file",
                  "Stealers and malicious scripts sweep the home folder.");
    s.Files = [](const UserInfo& p) { return std::vector<FileSpec>{passwordList(p.Profile, "home", p)}; };
    c.push_back(std::move(s));
  }
  {
    Spec s = kind("documents-passwords", "password list in Documents", "Files", "file",
                  "Atomic and its kin have Finder copy documents with names like password, wallet, seed.");
    s.Files = [](const UserInfo& p) { return std::vector<FileSpec>{passwordList(p.Documents, "documents", p)}; };
    s.Synced = syncedIn(documents);
    c.push_back(std::move(s));
  }
  {
    Spec s = kind("desktop-passwords", "password list on the Desktop", "Files", "file",
                  "The Desktop is the first folder file grabbers sweep.");
    s.Files = [](const UserInfo& p) { return std::vector<FileSpec>{passwordList(p.Desktop, "desktop", p)}; };
    s.Synced = syncedIn(desktop);
    c.push_back(std::move(s));
  }
  {
    Spec s = kind("seed-phrase", "wallet recovery phrase (Documents)", "Files", "file",
                  "Crypto stealers look for 'seed', 'wallet', 'recovery'.");
    s.Files = [](const UserInfo& p) {
      // The order matters: by vary's rule the first entry is the name used when there is neither a
      // stored name nor a Variant. Reordering or resizing the pool can also change what the hash
      // picks.
      Alt alt{"seed",
              {"wallet recovery phrase.txt", "seed phrase.txt", "metamask seed.txt", "crypto wallet seed.txt",
               "ledger recovery phrase.txt", "wallet backup seed.txt"}};
      return std::vector<FileSpec>{varied(p.Documents, std::move(alt), p, true, lf(genSeedTxt))};
    };
    s.Synced = syncedIn(documents);
    c.push_back(std::move(s));
  }

  // Whole made-up browsers.
  struct Browser {
    // root is the folder given to genuine(), data the user-data folder the files go into. They
    // differ where the vendor has a folder of its own: "Yandex" against "Yandex/YandexBrowser".
    const char *id, *name, *description, *root, *data, *marker, *exe, *signer;
  };
  // The data paths must match those in BrowserUserData, or the MetaMask decoy would land outside
  // the made-up browser that is to host it.
  const Browser browsers[] = {
      {"vivaldi", "Vivaldi browser profile",
       "Fake saved passwords + cookies. Nothing legit reads them if you don't use Vivaldi.", "Vivaldi", "Vivaldi",
       "Vivaldi", "vivaldi", "Vivaldi"},
      {"yandex", "Yandex browser profile",
       "Fake saved passwords + cookies. A favourite of stealers sold in Russian-speaking markets.", "Yandex",
       "Yandex/YandexBrowser", "Yandex", "yandex", "Yandex"},
      {"brave", "Brave browser profile", "Fake saved passwords + cookies.", "BraveSoftware",
       "BraveSoftware/Brave-Browser", "Brave Browser", "brave browser", "Brave Software"},
  };
  for (const Browser& b : browsers) {
    Spec s = kind(b.id, b.name, "Browsers", "decoy", b.description);
    genuine(s, inSupport(b.root), {b.marker}, {b.exe}, b.signer);
    // Copies the one string it needs; a reference to b would dangle once build() returns.
    s.Files = [data = std::string(b.data)](const UserInfo& p) { return macChromium(support(p, data)); };
    c.push_back(std::move(s));
  }

  // Fake profiles inside the browsers the person uses.
  c.push_back(embeddedProfile("chrome-profile", "Chrome", "Google Chrome", "Google LLC", "Google/Chrome"));
  // Brave and Vivaldi are in the catalog twice, whole and embedded, on the same user-data folder.
  // Their distinct IDs, "brave" and "brave-profile", keep the two kinds apart.
  c.push_back(embeddedProfile("brave-profile", "Brave", "Brave Browser", "Brave Software", "BraveSoftware/Brave-Browser"));
  c.push_back(embeddedProfile("edge-profile", "Edge", "Microsoft Edge", "Microsoft Corporation", "Microsoft Edge"));
  c.push_back(embeddedProfile("vivaldi-profile", "Vivaldi", "Vivaldi", "Vivaldi", "Vivaldi"));
  // Arc keeps its Chromium user-data folder one level down, hence the extra part.
  c.push_back(embeddedProfile("arc-profile", "Arc", "Arc", "The Browser Company", "Arc/User Data"));
  c.push_back(embeddedFirefox());

  {
    Spec s = kind("metamask", "MetaMask wallet (inside a fake browser)", "Wallets", "decoy",
                  "The most targeted wallet extension. Lives inside one of the fake browser profiles.");
    // This kind plants only the extension's storage, no profile around it, so it needs one of the
    // fake browsers as host.
    s.RequiresAny.assign(FakeBrowsers.begin(), FakeBrowsers.end());
    s.Files = [](const UserInfo& p) {
      // The place follows the person's DecoyBrowser at the time of the call, so a changed choice
      // gives other paths.
      const std::string e = join(BrowserUserData(p.DecoyBrowser, p),
                                 "Default/Local Extension Settings/nkbihfbeogaeaoehlefnkodbefgpgknn");
      // Only the log's name varies. CURRENT and the manifest keep theirs, since the text of
      // CURRENT names MANIFEST-000001.
      return std::vector<FileSpec>{
          file(join(e, levelDBName("metamask", "000003.log", ".log", p)), true, false, genMetamaskLog),
          file(join(e, "CURRENT"), true, false, genCurrent),
          file(join(e, "LOCK"), false, false, genEmpty),
          file(join(e, "MANIFEST-000001"), false, false, genLevelDBManifest),
      };
    };
    c.push_back(std::move(s));
  }
  {
    Spec s = kind("exodus", "Exodus wallet", "Wallets", "decoy",
                  "Fake seed.seco + passphrase.json, where every Mac stealer looks.");
    genuine(s, inSupport("Exodus"), {"Exodus"}, {"exodus"}, "Exodus Movement");
    s.Files = [](const UserInfo& p) {
      return std::vector<FileSpec>{
          file(support(p, "Exodus/exodus.wallet/seed.seco"), true, false, genSeco),
          file(support(p, "Exodus/exodus.wallet/passphrase.json"), true, false, genExodusPassphrase),
          file(support(p, "Exodus/exodus.wallet/info.seco"), true, false, genSeco),
      };
    };
    c.push_back(std::move(s));
  }
  {
    Spec s = kind("atomic", "Atomic Wallet", "Wallets", "decoy", "Fake wallet storage.");
    // Three spellings on purpose: the data folder, the bundle and the executable are each named
    // differently.
    genuine(s, inSupport("atomic"), {"Atomic Wallet"}, {"atomic wallet"}, "Atomic");
    s.Files = [](const UserInfo& p) {
      const std::string db = support(p, "atomic/Local Storage/leveldb");
      return std::vector<FileSpec>{
          file(join(db, levelDBName("atomic", "000003.log", ".log", p)), true, false, genAtomicLog),
          file(join(db, "CURRENT"), true, false, genCurrent),
      };
    };
    c.push_back(std::move(s));
  }
  {
    Spec s = kind("electrum", "Electrum wallet", "Wallets", "decoy",
                  "Fake default_wallet file, where every wallet stealer looks.");
    genuine(s, inHome(".electrum"), {"Electrum"}, {"electrum", "run_electrum"}, "Electrum");
    s.Files = [](const UserInfo& p) {
      return std::vector<FileSpec>{
          file(home(p, ".electrum/wallets/default_wallet"), true, false, genElectrumWallet),
          file(home(p, ".electrum/config"), false, false, genElectrumConfig),
      };
    };
    c.push_back(std::move(s));
  }
  {
    Spec s = kind("telegram", "Telegram Desktop session", "Apps", "decoy", "Stolen tdata = logged-in Telegram account.");
    genuine(s, inSupport("Telegram Desktop"), {"Telegram Desktop"}, {"telegram"}, "Telegram");
    s.Files = [](const UserInfo& p) {
      // The folder holding maps and the file beside it share one stem, the file adding an "s";
      // change them together.
      return std::vector<FileSpec>{
          file(support(p, "Telegram Desktop/tdata/key_datas"), true, false, genTDF),
          file(support(p, "Telegram Desktop/tdata/D877F783D5D3EF8C/maps"), true, false, genTDF),
          file(support(p, "Telegram Desktop/tdata/D877F783D5D3EF8Cs"), true, false, genTDF),
      };
    };
    c.push_back(std::move(s));
  }
  {
    Spec s = kind("discord", "Discord token store", "Apps", "decoy", "Token grabbers read Discord's Local Storage.");
    genuine(s, inSupport("discord"), {"Discord", "Discord PTB", "Discord Canary"}, {"discord", "discord helper"},
            "Discord");
    s.Files = [](const UserInfo& p) {
      const std::string db = support(p, "discord/Local Storage/leveldb");
      return std::vector<FileSpec>{
          file(join(db, levelDBName("discord", "000005.ldb", ".ldb", p)), true, false, genDiscordLdb),
          file(join(db, "CURRENT"), true, false, genCurrent),
          file(join(db, "LOCK"), false, false, genEmpty),
      };
    };
    c.push_back(std::move(s));
  }
  {
    Spec s = kind("filezilla", "FileZilla saved servers", "Apps", "decoy", "Saved FTP/SFTP logins.");
    // FileZilla's publisher signs its app under the author's own name.
    genuine(s, inHome(".config/filezilla"), {"FileZilla"}, {"filezilla"}, "Tim Kosse");
    s.Files = [](const UserInfo& p) {
      return std::vector<FileSpec>{
          file(home(p, ".config/filezilla/sitemanager.xml"), true, true, lf(genSiteManager)),
          file(home(p, ".config/filezilla/recentservers.xml"), true, true, lf(genRecentServers)),
      };
    };
    c.push_back(std::move(s));
  }
  {
    Spec s = kind("ssh-key", "spare SSH key (~/.ssh)", "Credentials", "decoy",
                  "A private key under a name ssh never tries by itself. Grabbers copy every key in .ssh.");
    s.Files = [](const UserInfo& p) {
      // No entry may be a name ssh tries by default, such as id_rsa; otherwise the person's own
      // ssh would pick up the decoy key.
      Alt alt{"ssh", {"id_rsa.bak", "id_rsa.old", "id_rsa_backup", "id_rsa.orig", "old_id_rsa", "id_rsa_work",
                      "id_rsa.save"}};
      return std::vector<FileSpec>{varied(home(p, ".ssh"), std::move(alt), p, false, genSSHKey)};
    };
    c.push_back(std::move(s));
  }
  {
    Spec s = kind("git-credentials", "saved git passwords (~/.git-credentials)", "Credentials", "decoy",
                  "Where git keeps passwords in plain text when told to. Yours doesn't use it; stealers always look.");
    // Here Root is the planted file itself, not a folder. Git's store helper looks for this exact
    // name, so there is no pool.
    s.Root = inHome(".git-credentials");
    s.Files = [](const UserInfo& p) {
      return std::vector<FileSpec>{file(home(p, ".git-credentials"), true, true, genGitCredentials)};
    };
    c.push_back(std::move(s));
  }
  {
    Spec s = kind("aws", "AWS credentials backup (~/.aws)", "Credentials", "canary",
                  "A backup copy of AWS keys, which no AWS tool reads. With canary tokens on, the keys email you if "
                  "anyone ever uses them.");
    s.Files = [](const UserInfo& p) {
      // Leaves out plain "credentials", the name AWS tools do read.
      Alt alt{"aws", {"credentials.bak", "credentials.old", "credentials.backup", "credentials.orig", "credentials~",
                      "credentials.save"}};
      return std::vector<FileSpec>{varied(home(p, ".aws"), std::move(alt), p, true, genAWSBackup)};
    };
    c.push_back(std::move(s));
  }
  return c;
}

}  // namespace

const std::vector<Spec>& Catalog() {
  // Built on the first call, with initialization that is thread-safe by the language's rules. The
  // reference stays valid until the program ends.
  static const std::vector<Spec> catalog = build();
  return catalog;
}

namespace detail {
// The comparison is exact, so "Brave" with a capital, or an empty choice, ends up at Vivaldi.
std::string BrowserUserData(std::string_view decoy_browser, const UserInfo& person) {
  if (decoy_browser == "brave") return support(person, "BraveSoftware/Brave-Browser");
  if (decoy_browser == "yandex") return support(person, "Yandex/YandexBrowser");
  return support(person, "Vivaldi");
}

// fallback is returned whole and ext is added only to a derived name, so callers must give a
// fallback that already ends in the same ext.
std::string levelDBName(std::string_view id, std::string_view fallback, std::string_view ext,
                        const UserInfo& person) {
  if (person.Variant.empty()) return std::string(fallback);
  // Six digits in all, as LevelDB numbers its files: derived digits "37" with ".ldb" give
  // "000037.ldb". The empty fallback can't come into play, because an empty Variant has returned
  // above.
  return "0000" + varyChars(id, "", 2, "0123456789", person) + std::string(ext);
}

// The same text for everybody, with sorted keys, four-space indents and no newline at the end.
std::string electrumConfig() {
  return "{\n"
         "    \"auto_connect\": true,\n"
         "    \"check_updates\": false,\n"
         "    \"config_version\": 3,\n"
         "    \"decimal_point\": 8,\n"
         "    \"is_maximized\": false,\n"
         "    \"oneserver\": false\n"
         "}";
}

// g is moved into the closure and runs only when content is generated; the conversion is applied
// to its output each time.
GenFunc lf(GenFunc g) {
  return [g = std::move(g)](const Gen& gen) { return crlfToLf(g(gen)); };
}
}  // namespace detail

}  // namespace qvl::baits
