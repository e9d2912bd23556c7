#include "baits/content.h"

#include <gtest/gtest.h>

#include <regex>

#include "baits/browserdb.h"
#include "baits/peers_test.h"

namespace qvl::baits {
namespace {

using namespace std::string_literals;
using testing::RunPeer;
using testing::WriteAll;

const Time kNow = Time::Unix(1700000000);

Gen alex() {
  Gen g;
  g.First = "Alex";
  g.Last = "Miller";
  g.Email = "alex.miller1987@gmail.com";
  g.User = "amiller87";
  g.Year = 1987;
  return g;
}

// A persona as a hand-edited state file might hold it: quotes, backslashes,
// markup, control characters and non-ASCII letters.
Gen junk() {
  Gen g;
  g.First = "Zoë \"Q\" \\ <b>&amp;";
  g.Last = "O'Brien & <Sons>\t\x01\xff";
  g.Email = "z@x\ny\"";
  g.User = "a b@c:d/é<&>";
  g.Year = 1;
  return g;
}

// Draws: mostly fresh personas, one fixed and one junk.
std::vector<Gen> personas(int n) {
  std::vector<Gen> out = {alex(), junk()};
  while (static_cast<int>(out.size()) < n) out.push_back(NewGen());
  return out;
}

std::string unbase64(std::string_view s) {
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  for (char c : s) {
    const size_t v = kBase64Chars.find(c);
    if (v == std::string_view::npos) continue;  // padding
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xFF);
    }
  }
  return out;
}

bool matches(const std::string& text, const char* pattern) { return std::regex_match(text, std::regex(pattern)); }

struct Named {
  const char* name;
  std::string (*gen)(const Gen&);
};
const Named kGenerators[] = {
    {"passwords", genPasswordsTxt},
    {"seed", genSeedTxt},
    {"local state", genLocalState},
    {"preferences", genPreferences},
    {"metamask", genMetamaskLog},
    {"manifest", genLevelDBManifest},
    {"atomic", genAtomicLog},
    {"seco", genSeco},
    {"exodus", genExodusPassphrase},
    {"electrum", genElectrumWallet},
    {"tdf", genTDF},
    {"discord", genDiscordLdb},
    {"site manager", genSiteManager},
    {"recent servers", genRecentServers},
    {"ssh", genSSHKey},
    {"git", genGitCredentials},
    {"aws", genAWSCredentials},
    {"firefox logins", genFirefoxLogins},
    {"login data", genLoginData},
    {"cookies", genCookies},
    {"web data", genWebData},
    {"key4", genKey4},
    {"moz cookies", genMozCookies},
};

TEST(Content, Base64) {
  const char* plain[] = {"", "f", "fo", "foo", "foob", "fooba", "foobar"};
  const char* std64[] = {"", "Zg==", "Zm8=", "Zm9v", "Zm9vYg==", "Zm9vYmE=", "Zm9vYmFy"};
  for (size_t i = 0; i < std::size(plain); ++i) EXPECT_EQ(base64(plain[i]), std64[i]);
  EXPECT_EQ(base64("\xfb\xff\xbf"s), "+/+/");
  EXPECT_EQ(base64("\xfb\xff\xbf\xfb"s, true, false), "-_-_-w");
  EXPECT_EQ(base64("fo", false, false), "Zm8");
}

// A repeatable stand-in for the random source.
struct SeededRandom {
  uint64_t state;
  void operator()(std::span<uint8_t> out) {
    for (auto& b : out) {
      state ^= state << 13;
      state ^= state >> 7;
      state ^= state << 17;
      b = static_cast<uint8_t>(state);
    }
  }
};

// Every random byte comes from the hook: with a repeatable source and a fixed
// clock each generator gives the same bytes twice; with the real source two
// calls differ (the LevelDB manifest alone is fixed).
TEST(Content, AllRandomnessThroughTheHook) {
  const Gen g = alex();
  {
    Override clock(hooks::Now, [] { return kNow; });
    for (const auto& n : kGenerators) {
      std::string first;
      {
        Override src(hooks::RandomBytes, SeededRandom{0x9E3779B97F4A7C15});
        first = n.gen(g);
      }
      Override src(hooks::RandomBytes, SeededRandom{0x9E3779B97F4A7C15});
      EXPECT_EQ(n.gen(g), first) << n.name;
    }
  }
  for (const auto& n : kGenerators) {
    if (n.gen == genLevelDBManifest || n.gen == genPreferences) {
      // Nothing random in them: the manifest is the same for everyone, the
      // profile preferences the same for one persona.
      EXPECT_EQ(n.gen(g), n.gen(g)) << n.name;
    } else {
      EXPECT_NE(n.gen(g), n.gen(g)) << n.name;
    }
  }
}

// The templates byte for byte, with zeros for random bytes (every rint draw
// is then 0 and every password "Summer2015!").
TEST(Content, ExactTemplates) {
  Override clock(hooks::Now, [] { return kNow; });
  Override zeros(hooks::RandomBytes, [](std::span<uint8_t> out) { std::fill(out.begin(), out.end(), 0); });
  Gen g = alex();
  const std::string a20(20, 'a'), z40(40, '0'), z64(64, '0');

  EXPECT_EQ(genPasswordsTxt(g),
            "# keep this private!!\r\n\r\n"
            "email          alex.miller1987@gmail.com            / Summer2015!\r\n"
            "bank           amiller87                            / Summer2015!\r\n"
            "amazon         alex.miller1987@gmail.com            / Summer2015!\r\n"
            "paypal         alex.miller1987@gmail.com            / Summer2015!\r\n"
            "router admin   admin                                / Summer2015!\r\n"
            "work vpn       amiller                              / Summer2015!\r\n"
            "steam          amiller87_gg                         / Summer2015!\r\n"
            "\r\ncrypto wallet seed is in the other file\r\n");
  EXPECT_EQ(genSeedTxt(g),
            "MetaMask recovery phrase - DO NOT LOSE\r\n\r\nabandon abandon abandon abandon\r\n"
            "abandon abandon abandon abandon\r\nabandon abandon abandon abandon\r\n\r\nwallet address: 0x" +
                z40 + "\r\n");
  EXPECT_EQ(
      genLocalState(g),
      R"({"browser":{"enabled_labs_experiments":[],"last_redirect_origin":""},"os_crypt":{"audit_enabled":true,"encrypted_key":")" +
          base64("DPAPI" + std::string(226, '\0')) +
          R"("},"profile":{"info_cache":{"Default":{"active_time":1699827200.0,"name":"Alex","user_name":"alex.miller1987@gmail.com"}},"last_used":"Default"}})");
  EXPECT_EQ(
      genPreferences(g),
      R"({"account_info":[{"email":"alex.miller1987@gmail.com","full_name":"Alex Miller"}],"profile":{"name":"Alex"}})");
  EXPECT_EQ(genExodusPassphrase(g), R"({"passphrase":")" + z64 + R"("})");
  const std::string twelve =
      "abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon";
  EXPECT_EQ(genElectrumWallet(g),
            R"({"addr_history":{},"keystore":{"seed":")" + twelve + R"(","type":"bip32","xprv":"xprv9s21ZrQH143K)" +
                std::string(95, '1') + R"(","xpub":"xpub661MyMwAqRbc)" + std::string(95, '1') +
                R"("},"seed_type":"segwit","seed_version":18,"use_encryption":false,"wallet_type":"standard"})");
  const std::string pass64 = base64("Summer2015!");
  EXPECT_EQ(genSiteManager(g),
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
            "<FileZilla3 version=\"3.67.1\" platform=\"windows\">\n"
            "\t<Servers>\n\t\t<Server>\n"
            "\t\t\t<Host>ftp.miller-studio.com</Host>\n"
            "\t\t\t<Port>21</Port>\n\t\t\t<Protocol>0</Protocol>\n\t\t\t<Type>0</Type>\n"
            "\t\t\t<User>amiller87</User>\n"
            "\t\t\t<Pass encoding=\"base64\">" +
                pass64 +
                "</Pass>\n"
                "\t\t\t<Logontype>1</Logontype>\n\t\t\t<Name>website</Name>\n"
                "\t\t</Server>\n\t</Servers>\n</FileZilla3>\n");
  EXPECT_EQ(genRecentServers(g),
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
            "<FileZilla3 version=\"3.67.1\" platform=\"windows\">\n"
            "\t<RecentServers>\n\t\t<Server>\n"
            "\t\t\t<Host>45.0.0.1</Host>\n\t\t\t<Port>22</Port>\n\t\t\t<Protocol>1</Protocol>\n"
            "\t\t\t<User>root</User>\n"
            "\t\t\t<Pass encoding=\"base64\">" +
                pass64 +
                "</Pass>\n"
                "\t\t</Server>\n\t</RecentServers>\n</FileZilla3>\n");
  EXPECT_EQ(genGitCredentials(g), "https://amiller87:glpat-" + a20 + "@gitlab.internal.miller-consulting.com\n" +
                                      "https://deploy:" + z40 + "@git.internal.miller-consulting.com\n");
  EXPECT_EQ(genAWSCredentials(g), "[default]\r\naws_access_key_id = AKIA" + std::string(16, 'A') +
                                      "\r\naws_secret_access_key = " + std::string(40, 'A') + "\r\n");
  const std::string moz = base64("\x30\x7A\x04\x10"s + std::string(118, '\0'));
  EXPECT_EQ(genFirefoxLogins(g),
            R"({"nextId":3,"logins":[{"id":1,"hostname":"https://accounts.google.com","encryptedUsername":")" + moz +
                R"(","encryptedPassword":")" + moz +
                R"(","encType":1,"timesUsed":14},{"id":2,"hostname":"https://www.paypal.com","encryptedUsername":")" +
                moz + R"(","encryptedPassword":")" + moz + R"(","encType":1,"timesUsed":3}],"version":3})");
  EXPECT_EQ(genAtomicLog(g), std::string(7, '\0') + "_file://\x00\x01general_mnemonic\x01\""s +
                                 base64(std::string(180, '\0')) + "\"" + std::string(32, '\0'));
  EXPECT_EQ(genDiscordLdb(g), std::string(40, '\0') + "_https://discord.com\x00\x01token\x01\""s +
                                  base64("100000000000000000") + ".aaaaaa." + std::string(38, 'a') + "\"" +
                                  std::string(120, '\0'));

  // With canary tokens: the backup line and the token's key pair.
  g.Canary["web"]["url"] = "https://canary.test/t/abc";
  g.Canary["aws_keys"] = {{"id", "AKIACANARY"}, {"secret", "s3cr3t"}, {"region", "us-east-2"}};
  EXPECT_NE(genPasswordsTxt(g).find(
                "/ Summer2015!\r\n\r\npassword manager backup: https://canary.test/t/abc\r\n\r\ncrypto wallet seed"),
            std::string::npos);
  EXPECT_EQ(genAWSCredentials(g), "[default]\r\naws_access_key_id = AKIACANARY\r\naws_secret_access_key = s3cr3t\r\n");
  g.Canary["aws_keys"].erase("id");
  EXPECT_NE(genAWSCredentials(g).find("AKIAAAAA"), std::string::npos);
}

TEST(Content, FixedAndBinaryFiles) {
  const Gen g = NewGen();
  EXPECT_EQ(Hex(genLevelDBManifest(g)), "568a2e1b1c0001011a" + Hex("leveldb.BytewiseComparator"));
  EXPECT_EQ(genLevelDBManifest(g).size(), 35u);
  for (int i = 0; i < 60; ++i) {
    const std::string seco = genSeco(g), tdf = genTDF(g);
    EXPECT_EQ(seco.substr(0, 8), "SECO\0\0\0\0"s);
    EXPECT_GE(seco.size(), 908u);
    EXPECT_LE(seco.size(), 1507u);
    EXPECT_EQ(tdf.substr(0, 8), "TDF$\x8A\x5C\x3F\x00"s);
    EXPECT_GE(tdf.size(), 308u);
    EXPECT_LE(tdf.size(), 807u);

    const std::string atomic = genAtomicLog(g);
    ASSERT_EQ(atomic.size(), 308u);
    EXPECT_EQ(atomic.substr(7, 28), "_file://\x00\x01general_mnemonic\x01\""s);
    EXPECT_EQ(unbase64(atomic.substr(35, 240)).size(), 180u);
    EXPECT_EQ(atomic[275], '"');

    const std::string discord = genDiscordLdb(g);
    ASSERT_EQ(discord.size(), 260u);
    EXPECT_EQ(discord.substr(40, 29), "_https://discord.com\x00\x01token\x01\""s);
    const std::string token = discord.substr(69, 70);
    EXPECT_TRUE(matches(token, "[A-Za-z0-9+/]{24}\\.[A-Za-z0-9]{6}\\.[A-Za-z0-9_-]{38}")) << token;
    const std::string id = unbase64(token.substr(0, 24));
    EXPECT_TRUE(matches(id, "[1-9][0-9]{17}")) << id;
    EXPECT_EQ(discord[139], '"');

    const std::string seed = genSeedTxt(g);
    std::smatch m;
    ASSERT_TRUE(std::regex_match(seed, m,
                                 std::regex("MetaMask recovery phrase - DO NOT LOSE\r\n\r\n([a-z]+( [a-z]+){3})\r\n"
                                            "([a-z]+( [a-z]+){3})\r\n([a-z]+( [a-z]+){3})\r\n\r\n"
                                            "wallet address: 0x[0-9a-f]{40}\r\n")))
        << seed;
    for (const auto& w : Split(m[1].str() + " " + m[3].str() + " " + m[5].str(), " "))
      EXPECT_NE(std::find(seedWords().begin(), seedWords().end(), w), seedWords().end()) << w;

    const std::string aws = genAWSCredentials(g);
    EXPECT_TRUE(matches(aws,
                        "\\[default\\]\r\naws_access_key_id = AKIA[A-Z2-7]{16}\r\n"
                        "aws_secret_access_key = [A-Za-z0-9+/]{40}\r\n"))
        << aws;
  }
}

TEST(Content, PasswordListLines) {
  for (const Gen& g : personas(30)) {
    const std::string list = genPasswordsTxt(g);
    // Every line ends in CR LF and no LF stands alone.
    EXPECT_EQ(CountOf(list, "\n"), CountOf(list, "\r\n"));
    EXPECT_EQ(list.substr(list.size() - 2), "\r\n");
    EXPECT_EQ(list.find("password manager backup"), std::string::npos);
  }
  // A login longer than its column is kept whole.
  Gen g = alex();
  g.Email = "a.very.long.address.for.testing.columns@example.com";
  const auto lines = Split(genPasswordsTxt(g), "\r\n");
  ASSERT_GE(lines.size(), 4u);
  EXPECT_EQ(lines[2].substr(0, 15 + g.Email.size() + 3), "email          " + g.Email + " / ");
  EXPECT_EQ(lines[7].substr(0, 54), "work vpn       amiller" + std::string(29, ' ') + " / ");
}

// The JSON files, read by jq: one run per file kind over many draws, the
// junk persona included.
TEST(Content, JSONReadByJq) {
  struct Case {
    const char* name;
    std::string (*gen)(const Gen&);
    const char* filter;
    std::function<std::string(const Gen&)> want;
  } cases[] = {
      {"local state", genLocalState,
       R"([(.os_crypt.encrypted_key|length), .os_crypt.audit_enabled, (.profile.info_cache.Default.name|@base64), (.profile.info_cache.Default.user_name|@base64), .profile.last_used, (.browser.enabled_labs_experiments|length), (keys_unsorted|join(","))]|map(tostring)|join(" "))",
       [](const Gen& g) {
         return "308 true " + base64(ToValidUTF8(g.First)) + " " + base64(ToValidUTF8(g.Email)) +
                " Default 0 browser,os_crypt,profile";
       }},
      {"preferences", genPreferences,
       R"([.account_info[0].email, .account_info[0].full_name, .profile.name]|map(@base64)|join(" "))",
       [](const Gen& g) {
         return base64(ToValidUTF8(g.Email)) + " " + base64(ToValidUTF8(g.First + " " + g.Last)) + " " +
                base64(ToValidUTF8(g.First));
       }},
      {"exodus", genExodusPassphrase, R"(.passphrase|test("^[0-9a-f]{64}$"))", [](const Gen&) { return "true"; }},
      {"electrum", genElectrumWallet,
       R"([(.keystore.seed|split(" ")|length), (.keystore.xprv|test("^xprv9s21ZrQH143K[1-9A-HJ-NP-Za-km-z]{95}$")), (.keystore.xpub|test("^xpub661MyMwAqRbc[1-9A-HJ-NP-Za-km-z]{95}$")), .keystore.type, .seed_type, .seed_version, .use_encryption, .wallet_type, (.addr_history|length)]|map(tostring)|join(" "))",
       [](const Gen&) { return "12 true true bip32 segwit 18 false standard 0"; }},
      {"firefox logins", genFirefoxLogins,
       R"([.nextId, .version, (keys_unsorted|join(",")), (.logins[]|(keys_unsorted|join(",")), .id, .hostname, (.encryptedUsername|length), (.encryptedPassword|length), .encType, .timesUsed)]|map(tostring)|join(" "))",
       [](const Gen&) {
         const std::string keys = "id,hostname,encryptedUsername,encryptedPassword,encType,timesUsed";
         return "3 3 nextId,logins,version " + keys + " 1 https://accounts.google.com 164 164 1 14 " + keys +
                " 2 https://www.paypal.com 164 164 1 3";
       }},
      {"metamask", genMetamaskLog,
       R"(.KeyringController.vault|fromjson|[(.data|length), (.iv|length), (.salt|length), .keyMetadata.algorithm, .keyMetadata.params.iterations]|map(tostring)|join(" "))",
       [](const Gen&) { return "560 24 44 PBKDF2 600000"; }},
  };
  const auto people = personas(25);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string stream;
    std::vector<std::string> want;
    for (const Gen& g : people) {
      std::string doc = c.gen(g);
      if (c.gen == genMetamaskLog) {
        // The log record's value lies between its random framing bytes.
        const std::string tail = R"("},"MetaMetricsController":{"participateInMetaMetrics":false}})";
        EXPECT_EQ(doc.substr(doc.size() - 64 - tail.size(), tail.size()), tail);
        doc = doc.substr(7, doc.size() - 7 - 64);
      }
      stream += doc + "\n";
      want.push_back(c.want(g));
    }
    const std::string out = RunPeer({"/usr/bin/jq", "-r", c.filter}, stream);
    EXPECT_EQ(Split(std::string(TrimRightSpace(out)), "\n"), want);
  }
}

// FileZilla's files, checked by xmllint: well-formed for every draw (the junk
// persona's markup characters included) and the values in place.
TEST(Content, FileZillaReadByXmllint) {
  testutil::TempDir dir;
  std::vector<std::string> docs;
  const auto people = personas(20);
  for (const Gen& g : people) {
    docs.push_back(genSiteManager(g));
    docs.push_back(genRecentServers(g));
  }
  auto paths = WriteAll(dir, "fz", docs);
  std::vector<std::string> argv = {"/usr/bin/xmllint", "--noout"};
  argv.insert(argv.end(), paths.begin(), paths.end());
  RunPeer(argv);

  auto xpath = [](const std::string& path, const char* expr) {
    return std::string(TrimRightSpace(RunPeer({"/usr/bin/xmllint", "--xpath", expr, path})));
  };
  const std::string junk_site = paths[2];
  EXPECT_EQ(xpath(junk_site, "string(/FileZilla3/Servers/Server/User)"), junk().User);
  EXPECT_EQ(xpath(junk_site, "string(/FileZilla3/@platform)"), "windows");
  EXPECT_EQ(xpath(junk_site, "string(/FileZilla3/@version)"), "3.67.1");
  const std::string pass = xpath(paths[0], "string(//Pass)");
  EXPECT_EQ(xpath(paths[0], "string(//Pass/@encoding)"), "base64");
  const std::string decoded = RunPeer({"/usr/bin/base64", "-d"}, pass);
  EXPECT_TRUE(matches(
      decoded, "[A-Za-z]+\\d{4}[!#$%&*]|[A-Za-z0-9]{4}-[A-Za-z0-9]{4}-[A-Za-z0-9]{4}|[A-Za-z]+#[A-Za-z]+\\d{1,2}"))
      << decoded;
  const std::string host = xpath(paths[1], "string(/FileZilla3/RecentServers/Server/Host)");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(host, m, std::regex("(\\d+)\\.(\\d+)\\.(\\d+)\\.(\\d+)"))) << host;
  EXPECT_GE(std::stoi(m[1]), 45);
  EXPECT_LE(std::stoi(m[1]), 144);
  EXPECT_LE(std::stoi(m[2]), 254);
  EXPECT_LE(std::stoi(m[3]), 254);
  EXPECT_GE(std::stoi(m[4]), 1);
  EXPECT_LE(std::stoi(m[4]), 250);
}

TEST(Content, GitCredentialsReadByGit) {
  testutil::TempDir dir;
  const std::vector<std::string> env = {"HOME=" + dir.Path(), "GIT_CONFIG_NOSYSTEM=1", "PATH=/usr/bin:/bin"};
  for (const Gen& g : personas(3)) {
    const std::string file = dir / "credentials";
    const std::string text = genGitCredentials(g);
    testutil::WriteText(file, text);
    const auto lines = Split(text, "\n");
    ASSERT_EQ(lines.size(), 3u);  // two lines, each ending in LF
    for (const auto& [line, user] : {std::pair{lines[0], g.User}, std::pair{lines[1], std::string("deploy")}}) {
      const std::string host = line.substr(line.rfind('@') + 1);
      EXPECT_NE(host.find("-consulting."), std::string::npos) << host;
      const std::string out = RunPeer({"/usr/bin/git", "credential-store", "--file", file, "get"},
                                      "protocol=https\nhost=" + host + "\n\n", env);
      std::smatch m;
      ASSERT_TRUE(std::regex_match(out, m, std::regex("username=(.*)\npassword=(.*)\n"))) << out;
      EXPECT_EQ(m[1].str(), user);
      if (user == "deploy") {
        EXPECT_TRUE(matches(m[2].str(), "[0-9a-f]{40}")) << m[2];
      } else {
        EXPECT_TRUE(matches(m[2].str(), "glpat-[A-Za-z0-9]{20}")) << m[2];
      }
    }
  }
}

TEST(Content, AWSReadByConfigParser) {
  testutil::TempDir dir;
  std::vector<std::string> docs;
  std::vector<std::string> want;
  for (int i = 0; i < 20; ++i) {
    Gen g = NewGen();
    if (i % 4 == 0)
      g.Canary["aws_keys"] = {
          {"id", "AKIAC" + std::to_string(i)}, {"secret", "sec" + std::to_string(i)}, {"region", "eu-west-1"}};
    docs.push_back(genAWSCredentials(g));
    std::smatch m;
    ASSERT_TRUE(std::regex_search(docs.back(), m, std::regex("id = (\\S+)\r\n.*= (\\S+)\r\n$")));
    want.push_back(m[1].str() + " " + m[2].str());
    if (i % 4 == 0) {
      EXPECT_EQ(want.back(), "AKIAC" + std::to_string(i) + " sec" + std::to_string(i));
      EXPECT_EQ(docs.back().find("eu-west-1"), std::string::npos);
    }
  }
  auto paths = WriteAll(dir, "aws", docs);
  std::vector<std::string> argv = {"/usr/bin/python3", "-c",
                                   "import configparser, sys\n"
                                   "for p in sys.argv[1:]:\n"
                                   "    c = configparser.ConfigParser()\n"
                                   "    c.read(p)\n"
                                   "    assert c.sections() == ['default'], c.sections()\n"
                                   "    d = c['default']\n"
                                   "    assert list(d) == ['aws_access_key_id', 'aws_secret_access_key'], list(d)\n"
                                   "    print(d['aws_access_key_id'], d['aws_secret_access_key'])\n"};
  argv.insert(argv.end(), paths.begin(), paths.end());
  EXPECT_EQ(Split(std::string(TrimRightSpace(RunPeer(argv))), "\n"), want);
}

TEST(Content, SSHKeyLayoutAndMagic) {
  std::string bodies;
  const int kKeys = 10;
  for (int i = 0; i < kKeys; ++i) {
    const std::string key = genSSHKey(NewGen());
    const auto lines = Split(key, "\n");
    ASSERT_EQ(lines.size(), 35u);  // marker, 31 + 1 body lines, marker, and the empty rest after the last LF
    EXPECT_EQ(lines[0], "-----BEGIN OPENSSH PRIVATE KEY-----");
    EXPECT_EQ(lines[33], "-----END OPENSSH PRIVATE KEY-----");
    EXPECT_EQ(lines[34], "");
    for (int l = 1; l <= 31; ++l) EXPECT_EQ(lines[l].size(), 70u);
    EXPECT_EQ(lines[32].size(), 50u);
    for (int l = 1; l <= 32; ++l) bodies += lines[l] + "\n";
  }
  // 1,665 bytes encode without padding, so the bodies decode as one stream.
  const std::string raw = RunPeer({"/usr/bin/base64", "-d"}, bodies);
  ASSERT_EQ(raw.size(), 1665u * kKeys);
  for (int i = 0; i < kKeys; ++i) EXPECT_EQ(raw.substr(1665 * i, 15), "openssh-key-v1\0"s) << i;
}

}  // namespace
}  // namespace qvl::baits
