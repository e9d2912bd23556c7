/*
 * Pins down how the secrets record is stored and how phone settings are checked, merged, described
 * and turned into JSON, mostly by comparing exact text. The tests that touch files use a fixture
 * that points the path root at a temporary directory, and they call the system's base64 tool so
 * that the expected bytes don't come from the code under test. The channel tests need no files:
 * small builders make a PhoneConfig of one kind, which then goes through its own methods. Because
 * messages are compared word for word, a change of wording or of the order of checks shows up
 * here.
 */
#include "config/secrets.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "base/hooks.h"
#include "base/testutil.h"
#include "base/text.h"
#include "paths/paths.h"

namespace qvl::config {
namespace {

using testutil::ReadText;
using testutil::TempDir;
using testutil::WriteText;

// Gives each test its own directory in place of the real path root, so saving and loading never
// meet the machine's own files or another test's leftovers.
class SecretsTest : public ::testing::Test {
 protected:
  // Declared before the hook because the hook's lambda reads it: members are built in order and
  // destroyed in reverse, so the directory outlives the override.
  TempDir root;
  Override<decltype(paths::Root)> r{paths::Root, [this] { return root.Path(); }};
};

// A failed run is recorded as a test failure and gives an empty string, so the caller's comparison
// still runs instead of reading a missing result.
std::string Base64Decode(const std::string& text) {
  auto out = Run(Command{.argv = {"/usr/bin/base64", "-d"}, .input = text});
  EXPECT_TRUE(out && out->Success());
  return out ? out->out : "";
}

// The -w0 switch turns off the tool's line wrapping and its final newline, so callers decide
// exactly which blanks surround the text.
std::string Base64Encode(const std::string& text) {
  auto out = Run(Command{.argv = {"/usr/bin/base64", "-w0"}, .input = text});
  EXPECT_TRUE(out && out->Success());
  return out ? out->out : "";
}

// An 18-digit id and a 32-character token, inside the bounds that the channel table probes with 4
// and 5 digits and with 19, 20 and 121 characters.
constexpr const char* kWebhook = "https://discord.com/api/webhooks/123456789012345678/abcdefghijklmnopqrstuvwxyz_-0123";
// 26 letters and 4 digits, the exact length the Pushover checks ask for.
constexpr const char* kKey30 = "abcdefghijklmnopqrstuvwxyz0123";

TEST_F(SecretsTest, SavedAsBase64OfCompactJSONRootOnly) {
  // With no mask the process takes no permission bits away, so the 0600 checked below has to come
  // from SaveSecrets itself.
  const mode_t old_mask = umask(0);
  Secrets s;
  s.Phone.Kind = "ntfy";
  s.Phone.Ntfy = {.Server = "", .Topic = "abcdef"};
  ASSERT_TRUE(SaveSecrets(s));
  umask(old_mask);
  const std::string file = ReadText(paths::SecretsFile());
  EXPECT_EQ(file.find('\n'), std::string::npos);
  // Fixes which empty values are written: all four channel records appear even though only ntfy is
  // in use, while the empty ntfy token, the clipboard seed and the canary's fields are left out.
  EXPECT_EQ(Base64Decode(file),
            R"({"phone":{"kind":"ntfy","ntfy":{"server":"","topic":"abcdef"},"pushover":{"appToken":"","userKey":""},)"
            R"("discord":{"webhookUrl":""},"email":{"host":"","port":0,"username":"","password":"","from":"","to":"",)"
            R"("implicitTls":false}},"canary":{}})");
  struct stat st {};
  ASSERT_EQ(stat(paths::SecretsFile().c_str(), &st), 0);
  // The mask 07777 also covers the setuid, setgid and sticky bits, so a stray special bit fails
  // the test as well.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  // Only root can give a file to root, so the owner is checked just in that case.
  if (geteuid() == 0) {
    EXPECT_EQ(st.st_uid, 0u);
  }

  // The kind is still ntfy, so this mail record is a leftover of an unused channel; it has to
  // survive the round trip too, as does the non-ASCII letter in the password.
  s.Phone.Email = {.Host = "smtp.example.com", .Port = 465, .Username = "ann", .Password = "pässword",
                   .To = "ann@example.com", .ImplicitTLS = true};
  s.Canary.Email = "ann@example.com";
  // The first token fills every field and the second only its kind, which covers both a filled and
  // an empty Data map.
  s.Canary.Tokens = {{.Kind = "aws", .Token = "t", .AuthToken = "a", .ManageURL = "https://x", .BaitID = "aws",
                      .Data = {{"key", "AKIA"}}},
                     {.Kind = "web"}};
  s.ClipboardSeed = "seed";
  ASSERT_TRUE(SaveSecrets(s));
  auto back = LoadSecrets();
  ASSERT_TRUE(back) << back.error().Text();
  EXPECT_EQ(back->Phone, s.Phone);
  EXPECT_EQ(back->ClipboardSeed, "seed");
  ASSERT_EQ(back->Canary.Tokens.size(), 2u);
  EXPECT_EQ(back->Canary.Tokens[0].Data.at("key"), "AKIA");
  // Encoding the loaded record again has to give the very same text, which shows that nothing was
  // lost and that the output order is stable.
  EXPECT_EQ(EncodeSecrets(*back), ReadText(paths::SecretsFile()));
  // An empty Data map is written as null rather than left out. The closing brackets in the pattern
  // tie the match to the last token, the one without data.
  EXPECT_NE(Base64Decode(ReadText(paths::SecretsFile())).find(R"("data":null}])"), std::string::npos);
}

TEST_F(SecretsTest, LoadingToleratesBlanksAndRefusesDamage) {
  // Nothing has been written to the fresh directory yet, so this is the missing-file case: success
  // with phone alerts off.
  auto missing = LoadSecrets();
  ASSERT_TRUE(missing);
  EXPECT_FALSE(missing->Phone.Enabled());

  // Spaced out and lacking most keys on purpose: reading doesn't need the compact form that saving
  // produces, and absent keys keep their defaults.
  const std::string json = R"({"phone": {"kind": "pushover", "pushover": {"userKey": "u"}}, "clipboardSeed": "s"})";
  for (const std::string& text : {Base64Encode(json) + "\n", "  \t" + Base64Encode(json) + "\r\n\n"}) {
    WriteText(paths::SecretsFile(), text);
    auto s = LoadSecrets();
    ASSERT_TRUE(s) << s.error().Text();
    EXPECT_EQ(s->Phone.Pushover.UserKey, "u");
    EXPECT_EQ(s->ClipboardSeed, "s");
  }
  // An empty file and one with nothing but blanks both load as a default record; neither reaches
  // the JSON decoder's error for text that ends too early.
  for (const std::string& blank : {std::string(), std::string(" \n\n\t ")}) {
    WriteText(paths::SecretsFile(), blank);
    auto s = LoadSecrets();
    ASSERT_TRUE(s) << s.error().Text();
    EXPECT_EQ(s->Phone, PhoneConfig{});
  }

  struct Case {
    // Byte positions count from 0. "not base64!" fails at the blank, byte 3; "YWJj=" is a complete
    // group of four followed by a stray padding sign at byte 4; "YQ=a" has its padding at byte 2
    // followed by more data. The last row is sound base64 around cut-off JSON, so the error comes
    // from the second decoding stage.
    std::string file, error;
  } bad[] = {
      {"not base64!", "illegal base64 data at input byte 3"},
      {"YWJj=", "illegal base64 data at input byte 4"},
      {"YQ=a", "illegal base64 data at input byte 2"},
      {json, "illegal base64 data at input byte 0"},  // plain JSON is not the stored form
      {Base64Encode("{\"phone\":"), "unexpected end of JSON input"},
  };
  for (const auto& c : bad) {
    WriteText(paths::SecretsFile(), c.file);
    auto s = LoadSecrets();
    ASSERT_FALSE(s) << c.file;
    EXPECT_EQ(s.error().Text(), c.error) << c.file;
    EXPECT_EQ(ReadText(paths::SecretsFile()), c.file);  // nothing repaired
  }

  // A wrong type comes back with what was read before it.
  WriteText(paths::SecretsFile(), Base64Encode(R"({"clipboardSeed": "s", "phone": {"kind": 5}})"));
  // Uses the overload that fills a caller's record, because the Result form has no value to look
  // at after an error.
  Secrets partly;
  auto s = LoadSecrets(partly);
  ASSERT_FALSE(s);
  // The message has to name the record and the key, so that a person can find the wrong entry in
  // the file.
  EXPECT_NE(s.error().Text().find("PhoneConfig.kind"), std::string::npos) << s.error().Text();
  EXPECT_EQ(partly.ClipboardSeed, "s");
}

// Sets the kind together with its record, so the result holds nothing of other channels. The
// initializer is positional and relies on the field order server, topic, token.
PhoneConfig Ntfy(std::string server, std::string topic, std::string token = "") {
  return PhoneConfig{.Kind = "ntfy", .Ntfy = {std::move(server), std::move(topic), std::move(token)}};
}
// The parameter order differs from the struct's: the sender comes last here so that it can be left
// out, but the initializer has to pass it before the recipient. Both are strings, so swapping them
// would still compile.
PhoneConfig Mail(std::string host, int port, std::string user, std::string pass, std::string to,
                 std::string from = "") {
  return PhoneConfig{.Kind = "email", .Email = {std::move(host), port, std::move(user), std::move(pass),
                                                std::move(from), std::move(to), false}};
}
PhoneConfig Hook(std::string url) { return PhoneConfig{.Kind = "discord", .Discord = {std::move(url)}}; }
PhoneConfig Push(std::string app, std::string user) {
  return PhoneConfig{.Kind = "pushover", .Pushover = {std::move(app), std::move(user)}};
}

// Five labels of 50 letters: each label fits, the whole name doesn't.
std::string LongHost() {
  // Each round adds 51 characters, so the name has 5 × 51 + 3 = 258, above the 253 that DNS
  // allows, while 50 stays under the 63 allowed for one label.
  std::string h;
  for (int i = 0; i < 5; ++i) h += std::string(50, 'a') + ".";
  return h + "com";
}

TEST(PhoneCheck, MessagesPerChannel) {
  // Appended to the name of the setting, so it starts with a blank.
  const std::string own_net =
      " has to start with https:// (http:// only works for a server on your own network: localhost, an address like "
      "192.168.x.x or 10.x.x.x, or a name like nas.local)";
  const std::string not_hook =
      "that isn't a Discord webhook address (in Discord: Server settings › Integrations › Webhooks › Copy URL)";
  const std::string topic = "an ntfy topic is 1 to 64 letters, digits, - or _";
  struct Case {
    // Some rows break two rules to fix which one is reported first: the mail row with port 0 and a
    // bad recipient expects the port message, and the 500-letter path expects "too long" rather
    // than the complaint about a topic in the address.
    PhoneConfig p;
    // True excuses only empty credentials, not malformed ones: an application token of "short" is
    // refused even so. A mail password counts as missing only when a user name is given, so a
    // server without login passes with false.
    bool allow_missing;
    std::string want;  // empty: passes
  } cases[] = {
      {PhoneConfig{}, true, "say which way phone alerts go (ntfy, discord, pushover or email)"},
      {PhoneConfig{.Kind = "NTFY"}, true, "no phone alerts by \"NTFY\" (ntfy, discord, pushover or email)"},
      {PhoneConfig{.Kind = "sms\n"}, true, "no phone alerts by \"sms\\n\" (ntfy, discord, pushover or email)"},
      // ntfy
      {Ntfy("", "abcdef"), false, ""},
      {Ntfy("http://192.168.1.20:8080", "abcdef"), false, ""},
      {Ntfy("http://10.0.0.1/", "a"), false, ""},
      {Ntfy("http://172.31.0.1", "a"), false, ""},
      {Ntfy("http://172.32.0.1", "a"), false, "the ntfy server" + own_net},
      {Ntfy("http://169.254.1.1", "a"), false, ""},
      {Ntfy("http://127.0.0.1:80", "a"), false, ""},
      {Ntfy("http://LOCALHOST", "a"), false, ""},
      {Ntfy("http://pi.local", "a"), false, ""},
      {Ntfy("http://box.home.arpa", "a"), false, ""},
      {Ntfy("http://nas", "a"), false, ""},
      {Ntfy("http://9nas", "a"), false, "the ntfy server" + own_net},
      {Ntfy("http://local", "a"), false, ""},
      {Ntfy("http://evillocal", "a"), false, ""},  // a bare machine name
      {Ntfy("http://ntfy.example.com", "a"), false, "the ntfy server" + own_net},
      {Ntfy("http://8.8.8.8", "a"), false, "the ntfy server" + own_net},
      {Ntfy("https://ntfy.example.com/mytopic", "a"), false,
       "the ntfy server is just its address (https://ntfy.sh), without a topic"},
      {Ntfy("HTTPS://ntfy.example.com/", "a"), false, ""},
      {Ntfy("ftp://ntfy.example.com", "a"), false, "the ntfy server has to start with https://"},
      {Ntfy("ntfy.example.com", "a"), false, "the ntfy server isn't a web address (https://…)"},
      {Ntfy("https:ntfy.example.com", "a"), false, "the ntfy server isn't a web address (https://…)"},
      {Ntfy("https://user:pw@ntfy.example.com", "a"), false, "the ntfy server isn't a web address (https://…)"},
      {Ntfy("https://ntfy.example.com/?x=1", "a"), false, "the ntfy server isn't a web address (https://…)"},
      {Ntfy("https://ntfy.example.com/#top", "a"), false, "the ntfy server isn't a web address (https://…)"},
      {Ntfy("https://ntfy.example.com:x", "a"), false, "the ntfy server isn't a web address (https://…)"},
      {Ntfy("https://", "a"), false, "the ntfy server isn't a web address (https://…)"},
      {Ntfy("https://[::1]:80", "a"), false, "the ntfy server has a bad host name"},
      {Ntfy("https://-bad.example.com", "a"), false, "the ntfy server has a bad host name"},
      {Ntfy("https://a..b", "a"), false, "the ntfy server has a bad host name"},
      {Ntfy("https://" + std::string(64, 'a') + ".com", "a"), false, "the ntfy server has a bad host name"},
      {Ntfy("https://example.com." , "a"), false, "the ntfy server has a bad host name"},
      {Ntfy("https://x.com/" + std::string(500, 'a'), "a"), false, "the ntfy server is too long"},
      {Ntfy("", std::string(64, 'a')), false, ""},
      {Ntfy("", std::string(65, 'a')), false, topic},
      {Ntfy("", ""), false, topic},
      {Ntfy("", "my topic"), false, topic},
      {Ntfy("", "tÖpic"), false, topic},
      {Ntfy("", "abc", "tk_123"), false, ""},
      {Ntfy("", "abc", "tk 123"), false, "the ntfy token has a character that can't be in it"},
      {Ntfy("", "abc", std::string(257, 't')), false, "the ntfy token has a character that can't be in it"},
      // email
      {Mail("smtp.example.com", 587, "ann", "pw", "ann@example.com"), false, ""},
      {Mail("smtp.example.com", 0, "ann", "pw", "not an address"), false,
       "the SMTP port is a number from 1 to 65535 (587 or 465)"},
      {Mail("smtp.example.com", 65536, "", "", "ann@example.com"), false,
       "the SMTP port is a number from 1 to 65535 (587 or 465)"},
      {Mail("smtp example.com", 587, "", "", "ann@example.com"), false,
       "the SMTP server isn't a host name (smtp.example.com)"},
      {Mail(LongHost(), 587, "", "", "ann@example.com"), false,
       "the SMTP server isn't a host name (smtp.example.com)"},
      {Mail("", 587, "", "", "ann@example.com"), false, "the SMTP server isn't a host name (smtp.example.com)"},
      {Mail("smtp.example.com", 587, std::string(257, 'u'), "pw", "ann@example.com"), false,
       "the user name is too long"},
      {Mail("smtp.example.com", 587, "ann", "", "ann@example.com"), false, "the password is missing"},
      {Mail("smtp.example.com", 587, "ann", "", "ann@example.com"), true, ""},
      {Mail("smtp.example.com", 587, "", "", "ann@example.com"), false, ""},
      {Mail("smtp.example.com", 587, "", "", "Ann <ann@example.com>"), false,
       "\"send alerts to\" isn't an email address"},
      {Mail("smtp.example.com", 587, "", "", "ann@localhost"), false, "\"send alerts to\" isn't an email address"},
      {Mail("smtp.example.com", 587, "", "", "ann@example.com", "qvl@example.com"), false, ""},
      {Mail("smtp.example.com", 587, "", "", "ann@example.com", "qvl"), false, "\"from\" isn't an email address"},
      // discord
      {Hook(kWebhook), false, ""},
      {Hook(""), true, ""},
      {Hook(""), false, "the Discord webhook is missing"},
      {Hook("https://DiscordApp.com/api/webhooks/12345/abcdefghijklmnopqrst"), false, ""},
      {Hook("https://ptb.discord.com/api/webhooks/12345/abcdefghijklmnopqrst"), false, ""},
      {Hook("https://canary.discord.com/api/webhooks/12345/abcdefghijklmnopqrst"), false, ""},
      {Hook("https://discord.evil.com/api/webhooks/12345/abcdefghijklmnopqrst"), false, not_hook},
      {Hook("https://discord.com:443/api/webhooks/12345/abcdefghijklmnopqrst"), false, not_hook},
      {Hook("https://discord.com/api/webhooks/12345/abcdefghijklmnopqrs"), false, not_hook},
      {Hook("https://discord.com/api/webhooks/1234/abcdefghijklmnopqrst"), false, not_hook},
      {Hook("https://discord.com/api/webhooks/12345/abcdefghijklmnopqrst/x"), false, not_hook},
      {Hook("https://discord.com/api/webhooks/12345/" + std::string(121, 'a')), false, not_hook},
      {Hook("http://discord.com/api/webhooks/12345/abcdefghijklmnopqrst"), false,
       "the Discord webhook has to start with https://"},
      {Hook("http://localhost/api/webhooks/12345/abcdefghijklmnopqrst"), false,
       "the Discord webhook has to start with https://"},
      // pushover
      {Push(kKey30, kKey30), false, ""},
      {Push("", ""), true, ""},
      {Push("", kKey30), false, "the Pushover application token is missing"},
      {Push(kKey30, ""), false, "the Pushover user key is missing"},
      {Push("short", ""), true, "the Pushover application token is 30 letters and digits"},
      {Push(kKey30, std::string(29, 'a') + "-"), false, "the Pushover user key is 30 letters and digits"},
  };
  for (const auto& c : cases) {
    auto s = c.p.Check(c.allow_missing);
    // Rows have no names, so the fields that tell them apart are joined into a label for the
    // failure output.
    const std::string what = c.p.Kind + " " + c.p.Ntfy.Server + c.p.Ntfy.Topic + c.p.Email.Host + c.p.Email.To +
                             c.p.Discord.WebhookURL + c.p.Pushover.AppToken;
    if (c.want.empty()) {
      // The streamed part is evaluated only when the expectation fails, so error() isn't asked of
      // a successful status.
      EXPECT_TRUE(s) << what << ": " << s.error().Text();
    } else {
      // Has to stop the test rather than go on, because the next lines read the error, and a
      // passing status has none.
      ASSERT_FALSE(s) << what;
      EXPECT_EQ(s.error().Text(), c.want) << what;
      // The wording alone isn't enough: the error must also be of the kind that counts as a
      // refusal, not as an internal failure.
      EXPECT_TRUE(IsRefusal(s.error()));
    }
  }
}

// The same characters go through every free-text field, since each has its own call to the check
// and its own label in the message.
TEST(PhoneCheck, HiddenCharactersAreRefused) {
  // Besides SOH, DEL and tab these are the UTF-8 forms of U+0085, U+2028 and U+2029. The last
  // three take several bytes, so a check that only looks for bytes below 0x20 would let them
  // through.
  for (const std::string& bad : {std::string("\x01"), std::string("\x7f"), std::string("\xc2\x85"),
                                std::string("\xe2\x80\xa8"), std::string("\xe2\x80\xa9"), std::string("\t")}) {
    // Quoted, because the raw character would be invisible in the failure output.
    SCOPED_TRACE(Quote(bad));
    const std::string x = "x" + bad;
    // The address also has a path, which is a fault of its own; the expected text shows that the
    // character check comes first.
    EXPECT_EQ(Ntfy("https://a.com/" + x, "abc").Check(false).error().Text(),
              "the ntfy server has a character that can't be in it");
    EXPECT_EQ(Ntfy("", "abc", x).Check(false).error().Text(), "the ntfy token has a character that can't be in it");
    EXPECT_EQ(Mail("smtp.example.com", 587, x, "pw", "a@b.c").Check(false).error().Text(),
              "the user name has a character that can't be in it");
    EXPECT_EQ(Mail("smtp.example.com", 587, "ann", x, "a@b.c").Check(false).error().Text(),
              "the password has a character that can't be in it");
    // Addresses have no message of their own for hidden characters: the address check as a whole
    // turns them down.
    EXPECT_EQ(Mail("smtp.example.com", 587, "", "", "a@b.c" + bad).Check(false).error().Text(),
              "\"send alerts to\" isn't an email address");
    // The altered webhook no longer fits the address pattern either, so this too depends on
    // characters being checked before the form.
    EXPECT_EQ(Hook(kWebhook + bad).Check(false).error().Text(),
              "the Discord webhook has a character that can't be in it");
  }
}

TEST(PhoneCheck, MailAddresses) {
  struct Case {
    // Passing rows include symbols in the local part, non-ASCII names and an IP address in
    // brackets. Failing ones cover misplaced dots, display names, comments, quoted names, lists
    // and a byte that isn't UTF-8. The long row has 2 + 250 + 4 = 256 characters, with a single
    // label of 250.
    std::string text;
    bool ok;
  } cases[] = {
      {"ann@example.com", true},
      {"first.last+tag@mail.example.co.uk", true},
      {"o'neil!#$%&*=?^_`{|}~-@example.com", true},
      {"jürgen@bücher.example", true},
      {"ann@[192.168.0.1]", true},
      {"ann@example", false},
      {"ann.example.com", false},
      {"ann@@example.com", false},
      {"ann@ex@ample.com", false},
      {".ann@example.com", false},
      {"ann.@example.com", false},
      {"a..nn@example.com", false},
      {"ann@example..com", false},
      {"ann@example.com.", false},
      {"Ann <ann@example.com>", false},
      {"<ann@example.com>", false},
      {"\"ann\"@example.com", false},
      {"ann@example.com (Ann)", false},
      {"(Ann)ann@example.com", false},
      {"ann@example.com,bob@example.com", false},
      {"ann@example.com;", false},
      {"ann@exa\xffmple.com", false},
      {"ann@exa\x01mple.com", false},
      {"a@" + std::string(250, 'b') + ".com", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(ValidEmail(c.text), c.ok) << c.text;
}

TEST(PhoneCheck, EditingKeepsStoredSecretsOnlyForTheSameChannel) {
  // The token belongs to this server; the cases below vary the server, the topic and the token in
  // turn.
  const PhoneConfig stored = Ntfy("https://ntfy.example.com", "alerts", "tk_secret");
  // The same server with a trailing slash keeps the token.
  PhoneConfig kept = Ntfy("https://ntfy.example.com/", "other").KeepSecrets(stored);
  EXPECT_EQ(kept.Ntfy.Token, "tk_secret");
  // The topic identifies nothing secret to keep, so the newly entered one stands and may differ
  // without losing the token.
  EXPECT_EQ(kept.Ntfy.Topic, "other");
  // Another server: checks still pass, but the token is gone.
  PhoneConfig moved = Ntfy("https://ntfy2.example.com", "alerts");
  // An ntfy token is optional, so its loss raises no error before or after the merge; only the
  // comparison below reveals that it wasn't carried to the new server.
  ASSERT_TRUE(moved.Check(true));
  moved = moved.KeepSecrets(stored);
  ASSERT_TRUE(moved.Check(false));
  EXPECT_EQ(moved.Ntfy.Token, "");
  // Stored values only fill gaps: a token that was typed in wins, even for the same server.
  EXPECT_EQ(Ntfy("https://ntfy.example.com", "a", "new").KeepSecrets(stored).Ntfy.Token, "new");

  const PhoneConfig mail = Mail("smtp.example.com", 587, "ann", "pw", "ann@example.com");
  // A mail account is the same when host and user name match. The host ignores case, and the port
  // and recipient play no part, so 465 instead of 587 still keeps the password.
  EXPECT_EQ(Mail("SMTP.example.com", 465, "ann", "", "x@example.com").KeepSecrets(mail).Email.Password, "pw");
  // User names are compared exactly, so "Ann" is a different account from "ann" and gets no
  // password.
  EXPECT_EQ(Mail("smtp.example.com", 587, "Ann", "", "ann@example.com").KeepSecrets(mail).Email.Password, "");
  EXPECT_EQ(Mail("smtp2.example.com", 587, "ann", "", "ann@example.com").KeepSecrets(mail).Email.Password, "");

  // The webhook address is itself the credential, so there is nothing else to compare: an empty
  // one of the same kind takes the stored one.
  EXPECT_EQ(Hook("").KeepSecrets(Hook(kWebhook)).Discord.WebhookURL, kWebhook);
  // The two Pushover values are filled independently: the empty token is taken over while the new
  // user key stays.
  PhoneConfig push = Push("", "mine").KeepSecrets(Push(kKey30, "old"));
  EXPECT_EQ(push.Pushover.AppToken, kKey30);
  EXPECT_EQ(push.Pushover.UserKey, "mine");
  // Another kind takes nothing.
  PhoneConfig other = Hook("");
  other.Ntfy.Token = "";
  // Compares the whole record, so a token slipped into the unused ntfy part would be noticed as
  // well.
  EXPECT_EQ(other.KeepSecrets(stored), other);

  PhoneSetting setting;
  setting.Kind = "discord";
  setting.MinTier = "critical";
  // Calls the PhoneSetting version, which hides the base one. The base method returns a plain
  // PhoneConfig, and the alert level would be lost with it.
  PhoneSetting merged = setting.KeepSecrets(Hook(kWebhook));
  EXPECT_EQ(merged.MinTier, "critical");
  EXPECT_EQ(merged.Discord.WebhookURL, kWebhook);
}

TEST(PhoneCheck, OnlyDescribeAndSendProblem) {
  EXPECT_TRUE(Ntfy("", "abc").Only());
  PhoneConfig mixed = Ntfy("", "abc");
  // One value in a record that the kind doesn't name is enough to make Only false.
  mixed.Pushover.UserKey = "u";
  EXPECT_FALSE(mixed.Only());
  EXPECT_TRUE(PhoneConfig{}.Only());
  // An unknown kind has no record of its own, so any content counts as foreign. The extra
  // parentheses keep the macro from splitting the braces at their comma.
  EXPECT_FALSE((PhoneConfig{.Kind = "sms", .Discord = {"x"}}.Only()));
  PhoneSetting setting;
  setting.Kind = "pushover";
  setting.Pushover.AppToken = "a";
  // The level belongs to PhoneSetting and not to the channel, so it doesn't count as something
  // extra.
  setting.MinTier = "warn";
  EXPECT_TRUE(setting.Only());

  // Ten characters show the last two, while the nine in the next case show none. The number of
  // stars is eight both times, so it doesn't give the length away. A trailing slash on the server
  // isn't doubled.
  EXPECT_EQ(Ntfy("", "abcdefghij").Describe(), "ntfy (https://ntfy.sh/********ij)");
  EXPECT_EQ(Ntfy("https://n.example.com/", "abcdefghi").Describe(), "ntfy (https://n.example.com/********)");
  EXPECT_EQ(Mail("h.com", 1, "", "secret", "ann@example.com").Describe(), "Email to ann@example.com");
  EXPECT_EQ(Hook(kWebhook).Describe(), "Discord webhook");
  EXPECT_EQ(Push(kKey30, kKey30).Describe(), "Pushover");
  EXPECT_EQ(PhoneConfig{}.Describe(), "off");
  // An unknown kind reads as off here, although Enabled() is true for any kind that isn't empty.
  EXPECT_EQ(PhoneConfig{.Kind = "sms"}.Describe(), "off");

  EXPECT_EQ(Ntfy("", "a").SendProblem(), "");
  EXPECT_EQ(Ntfy("https://n.example.com/", "a").SendProblem(), "");
  // The reason is the message of the server check behind a fixed prefix, so a change to that text
  // has to be made in both tests.
  EXPECT_EQ(Ntfy("http://n.example.com", "a").SendProblem(),
            "alerts aren't sent: the ntfy server has to start with https:// (http:// only works for a server on your "
            "own network: localhost, an address like 192.168.x.x or 10.x.x.x, or a name like nas.local)");
  // SendProblem isn't a second Check: a malformed webhook gives no reason here.
  EXPECT_EQ(Hook("garbage").SendProblem(), "");
  EXPECT_TRUE(CheckNtfyServer("https://ntfy.sh"));
}

TEST(PhoneCheck, SettingCarriesTheChannelAtItsOwnLevel) {
  PhoneSetting p;
  // The ntfy object names only its topic; the server stays empty, which stands for the public
  // service, so the setting passes the check.
  ASSERT_TRUE(UnmarshalPhoneSetting(R"({"kind": "ntfy", "ntfy": {"topic": "abc"}, "minTier": "critical"})", p));
  EXPECT_EQ(p.Ntfy.Topic, "abc");
  EXPECT_EQ(p.MinTier, "critical");
  EXPECT_TRUE(p.Check(true));
  const std::string out = MarshalPhoneSetting(p);
  // The kind comes first and directly in the outer object, not inside a nested phone record, with
  // an indent of two blanks.
  EXPECT_TRUE(out.starts_with("{\n  \"kind\": \"ntfy\",\n  \"ntfy\": {")) << out;
  EXPECT_TRUE(out.ends_with("\n  \"minTier\": \"critical\"\n}")) << out;
  p.MinTier.clear();
  EXPECT_EQ(MarshalPhoneSetting(p).find("minTier"), std::string::npos);
}

TEST_F(SecretsTest, PhoneTestRecord) {
  EXPECT_FALSE(LoadTestPhone("20260101-120000-ab12"));
  // With no error and no retry those two keys are left out, but "sent" is written even when false,
  // as the exact text below shows.
  ASSERT_TRUE(SaveTestPhone("20260101-120000-ab12", false, "", false));
  EXPECT_EQ(ReadText(paths::TestPhoneFile()), "{\n  \"alertId\": \"20260101-120000-ab12\",\n  \"sent\": false\n}");
  // Saves over the first record, so the values read back also show that a new result replaces the
  // old one.
  ASSERT_TRUE(SaveTestPhone("20260101-120000-ab12", false, "timed out", true));
  auto t = LoadTestPhone("20260101-120000-ab12");
  ASSERT_TRUE(t);
  EXPECT_EQ(t->Error, "timed out");
  EXPECT_TRUE(t->Retrying);
  // This is the tail of the stored id, and the next id differs only in its last digit: the whole
  // id has to match, or an old result would be shown for another alert.
  EXPECT_FALSE(LoadTestPhone("ab12"));
  EXPECT_FALSE(LoadTestPhone("20260101-120000-ab13"));
  WriteText(paths::TestPhoneFile(), "{\"alertId\": ");
  EXPECT_FALSE(LoadTestPhone("20260101-120000-ab12"));
  // The id matches and comes before the wrongly typed value, so a half-decoded record would look
  // right; a decoding error has to discard it entirely.
  WriteText(paths::TestPhoneFile(), "{\"alertId\": \"20260101-120000-ab12\", \"sent\": \"yes\"}");
  EXPECT_FALSE(LoadTestPhone("20260101-120000-ab12"));
}

}  // namespace
}  // namespace qvl::config
