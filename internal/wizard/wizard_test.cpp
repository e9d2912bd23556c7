/*
 * Tests the wizard at three levels: its text checks and helpers, the turning of answers into
 * options, and whole runs typed into a pseudo-terminal. The middle tests need no typing: they set
 * the answers on the record newWizard() returns, then compare finish(), the review text and the
 * numbers of the pages that are not hidden. The runs fork a child that calls RunWizard and prints
 * one RESULT line, while the parent waits for each prompt before it sends the keys. Both kinds
 * share the same made-up first and existing installs, and replace the hooks for platform support
 * so that the pages do not depend on the machine.
 */
#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/hooks.h"
#include "base/text.h"
#include "ui/ui.h"
#include "wizard/internal.h"
#include "wizard/wizard.h"

namespace qvl::wizard {
namespace {

using detail::newWizard;

// ---- Checks ------------------------------------------------------------------

TEST(Validators, URLsAndEmailAddresses) {
  // Every text goes through both validators, so a valid address of one kind also serves as a bad
  // example for the other.
  struct Case {
    std::string_view text;
    bool url, email;
  } cases[] = {
      {"https://discord.com/api/webhooks/1/abc", true, false},
      {"  http://example.com:8080/x  ", true, false},
      {"HTTPS://example.com", true, false},
      {"discord.com/api/webhooks/1/abc", false, false},
      {"https://", false, false},
      {"https:///path", false, false},
      {"ftp://example.com", false, false},
      {"https://exa mple.com", false, false},
      {"https://example.com:port", false, false},
      {"me@example.com", false, true},
      {" Me <me@example.com> ", false, true},
      {"\"Me, Myself\" <me@example.com>", false, true},
      {"me@localhost", false, true},
      {"a@example.com, b@example.com", false, false},
      {"A <a@example.com>, B <b@example.com>", false, false},
      {"me@", false, false},
      {"me..you@example.com", false, false},
      {"", false, false},
  };
  for (const auto& c : cases) {
    auto u = validURL(c.text);
    EXPECT_EQ(u.has_value(), c.url) << c.text;
    // The message is looked at only after a failure, as a successful Status has no error to read.
    if (!u) {
      EXPECT_EQ(u.error().Text(), "enter a full URL starting with https://");
    }
    auto e = validEmail(c.text);
    EXPECT_EQ(e.has_value(), c.email) << c.text;
    if (!e) {
      EXPECT_EQ(e.error().Text(), "enter a valid email address");
    }
  }
}

TEST(Validators, NtfyServer) {
  // Passes only if both the blanks and the one slash at the end are dropped before the server
  // rules apply.
  EXPECT_TRUE(detail::serverCheck(" https://ntfy.example.com/ "));
  auto withTopic = detail::serverCheck("https://ntfy.example.com/mytopic");
  ASSERT_FALSE(withTopic);
  // Compared with what CheckNtfyServer itself says, so rewording that message does not break this
  // test.
  EXPECT_EQ(withTopic.error().Text(), config::CheckNtfyServer("https://ntfy.example.com/mytopic").error().Text());
}

TEST(Helpers, NoteTextRandomWordAndWithout) {
  EXPECT_EQ(detail::noteText(R"(a_b*c`d\e)"), R"(a\_b\*c\`d\\e)");
  // The round trip shows that the escaping loses nothing: what the toolkit unescapes is the
  // original text.
  EXPECT_EQ(ui::Unescape(detail::noteText(R"(a_b*c`d\e)")), R"(a_b*c`d\e)");
  // 33 is 32 + 1, so the low five bits of i * 33 are i itself: 3 * 33 = 99 = 96 + 3. The ten bytes
  // thus pick the first ten letters of the 32-character alphabet in order.
  Override r(hooks::RandomBytes, [](std::span<uint8_t> b) {
    for (size_t i = 0; i < b.size(); ++i) b[i] = static_cast<uint8_t>(i * 33);  // low bits 0,1,2,…
  });
  EXPECT_EQ(detail::randomWord(), "abcdefghij");
  // Every "b" goes, not just the first, and the others keep their order.
  EXPECT_EQ(detail::without({"a", "b", "c", "b"}, {"b"}), (std::vector<std::string>{"a", "c"}));
  // The sum is zero only when both filter bindings are empty.
  EXPECT_FALSE(KeyMap().SelectFilter.size() + KeyMap().MultiSelectFilter.size());
}

// ---- Answers → options -------------------------------------------------------

baits::Availability Decoy(std::string id, bool def, bool avail = true, int since = 0, bool synced = false) {
  // Makes one catalog entry from the few properties the tests vary. The name and description
  // follow from the ID, so an expected value can be worked out from it.
  baits::Availability a;
  a.Spec.ID = id;
  a.Spec.Name = id + " file";
  a.Spec.Description = "a fake " + id;
  a.Spec.Default = def;
  a.Spec.Since = since;
  // Left unset for the other decoys, so building the form also covers entries that have no Synced
  // callback.
  if (synced) a.Spec.Synced = [](const config::UserInfo&) { return std::string("it syncs to the cloud"); };
  a.Available = avail;
  if (!avail) a.Reason = "no app";
  return a;
}

// One decoy for each case that matters: a plain default, a synced default, one not ticked by
// default, a default that cannot be planted, and one that joined the catalog at version 7. A first
// install should therefore preselect aws, seed and newer.
std::vector<baits::Availability> TestPlan() {
  return {Decoy("aws", true), Decoy("seed", true, true, 0, true), Decoy("ssh", false), Decoy("wallet", true, false),
          Decoy("newer", true, true, 7)};
}

// Cfg and Secrets stay unset, and a missing Cfg is what makes this a first install.
WizardInput FirstInstall() {
  WizardInput in;
  in.User.Name = "alice";
  in.User.Profile = "/home/alice";
  in.Plan = TestPlan();
  return in;
}

// The stored choices differ from the defaults of a first install (strict, critical only, no
// updates, no cleaning of recent files), so a test can tell a kept setting from a default. The
// version decides which questions and decoys count as new.
WizardInput Existing(int version) {
  WizardInput in = FirstInstall();
  config::Config c;
  c.Version = version;
  // One catalog decoy and one with a path of its own; finish() must part them into Baits and
  // CustomBaits.
  c.Baits = {{"ssh", ""}, {"custom-1", "/home/alice/notes.txt"}};
  c.Preset = "strict";
  c.PhoneMinTier = config::kCritical;
  c.CleanRecent = false;
  c.AutoUpdate = false;
  c.VirOzurav.On = true;
  c.VirOzurav.Categories = {"ads"};
  in.Cfg = c;
  config::Secrets s;
  s.Phone.Kind = "pushover";
  s.Phone.Pushover = {"tok", "key"};
  // Stored although Pushover is the channel in use, so that a later switch to e-mail can show that
  // the sender is kept.
  s.Phone.Email.From = "qvl@example.com";
  s.Canary.Email = "me@example.com";
  in.Secrets = s;
  return in;
}

// Must be declared before newWizard() is called, because the record fixes what the platform
// supports when it is built.
struct Hooks {
  Override<decltype(ui::hooks::StdoutIsTerminal)> plain{ui::hooks::StdoutIsTerminal, [] { return false; }};
  Override<decltype(ui::hooks::ShieldSupported)> shield{ui::hooks::ShieldSupported, [] { return true; }};
  Override<decltype(ui::hooks::UndoSupported)> undo{ui::hooks::UndoSupported, [] { return true; }};
};

// The groups shown now, numbered from 1.
std::vector<int> Shown(detail::wizard& w) {
  std::vector<int> out;
  // A page without a Hide callback counts as shown. The index plus 1 gives the number in
  // buildForm()'s own comments.
  for (size_t i = 0; i < w.form.Groups.size(); ++i)
    if (!w.form.Groups[i].Hide || !w.form.Groups[i].Hide()) out.push_back(static_cast<int>(i) + 1);
  return out;
}

TEST(Answers, FirstInstallWithEveryDefault) {
  Hooks h;
  auto w = newWizard(FirstInstall());
  // Hidden pages are counted as well, so this holds whether or not the platform has traps.
  EXPECT_EQ(w->form.Groups.size(), 19u);
  EXPECT_EQ(w->mode, "recommended");
  // The prefix has 4 characters and the random word 10, which makes 14.
  EXPECT_TRUE(w->ntfyTopic.starts_with("qvl-") && w->ntfyTopic.size() == 14) << w->ntfyTopic;
  EXPECT_EQ(w->ntfyServer, "https://ntfy.sh");
  // Page 2 is here because the seed decoy syncs. The decoy and response pages belong to the custom
  // road.
  EXPECT_EQ(Shown(*w), (std::vector<int>{1, 2, 7, 14, 18, 19}));
  auto [o, ok] = w->finish();
  ASSERT_TRUE(ok);
  // ssh is missing because it is not a default, and wallet because it cannot be planted, although
  // it is one.
  EXPECT_EQ(o.Baits, (std::vector<std::string>{"aws", "seed", "newer"}));
  EXPECT_EQ(o.Preset, "balanced");
  EXPECT_TRUE(o.Responses.empty());
  EXPECT_EQ(o.LearningDays, 0);
  EXPECT_FALSE(o.KeepLearning);
  EXPECT_EQ(o.Phone, config::PhoneConfig{});
  EXPECT_EQ(o.PhoneMinTier, "warn");
  EXPECT_TRUE(o.CleanRecent);
  EXPECT_TRUE(o.AutoUpdate);
  EXPECT_EQ(o.CanaryEmail, "");
  EXPECT_EQ(o.VirOzurav, (std::vector<std::string>{"malware", "ads"}));
  EXPECT_FALSE(o.ClipboardBait || o.MinerTrap || o.Undo);
  // These are for the caller to fill, so the wizard must leave them alone.
  EXPECT_TRUE(o.Version.empty() && o.User.empty() && !o.Tour);

  // Without the synced folders: the decoy leaves the options, yet the review
  // still counts it, since it reads the choice before the finish step.
  w->sync = false;
  EXPECT_EQ(w->finish().first.Baits, (std::vector<std::string>{"aws", "newer"}));
  EXPECT_NE(detail::reviewSummary(w->facts()).find("3 fake files and app profiles"), std::string::npos)
      << detail::reviewSummary(w->facts());
}

TEST(Answers, CustomRoads) {
  Hooks h;
  // The learning answer is set in every row, yet days is 0 wherever page 6 is missing from the
  // shown pages: an answer to a question that was not asked must not reach the options.
  struct Case {
    std::string name, preset, learning;
    std::vector<std::string> warn, crit;
    int days;
    config::Responses responses;
    std::vector<int> shown;
  } cases[] = {
      {"strict, 7 days", "strict", "7", {}, {}, 7, {}, {1, 3, 4, 6, 7, 14, 15, 17, 18, 19}},
      {"balanced skips learning", "balanced", "3", {}, {}, 0, {}, {1, 3, 4, 7, 14, 15, 17, 18, 19}},
      {"custom, critical only", "custom", "7", {}, {"kill"}, 0, {{"critical", {"kill"}}},
       {1, 3, 4, 5, 7, 14, 15, 17, 18, 19}},
      {"custom, nothing", "custom", "3", {}, {}, 0, {}, {1, 3, 4, 5, 7, 14, 15, 17, 18, 19}},
      {"custom, both tiers", "custom", "3", {"freeze"}, {"kill", "isolate"}, 3,
       {{"warn", {"freeze"}}, {"critical", {"kill", "isolate"}}}, {1, 3, 4, 5, 6, 7, 14, 15, 17, 18, 19}},
  };
  for (const auto& c : cases) {
    // A fresh record for each case, so no answer carries over from the row before.
    auto w = newWizard(FirstInstall());
    w->mode = "custom";
    w->opts.Preset = c.preset;
    w->learning = c.learning;
    w->warnActs = c.warn;
    w->critActs = c.crit;
    EXPECT_EQ(Shown(*w), c.shown) << c.name;
    auto [o, ok] = w->finish();
    EXPECT_TRUE(ok);
    EXPECT_EQ(o.LearningDays, c.days) << c.name;
    EXPECT_FALSE(o.KeepLearning);
    EXPECT_EQ(o.Responses, c.responses) << c.name;
    // The review must mention learning exactly when the options have learning days; the two must
    // not disagree.
    EXPECT_EQ(detail::reviewSummary(w->facts()).find("Learning") != std::string::npos, c.days > 0) << c.name;
  }
  auto w = newWizard(FirstInstall());
  w->mode = "custom";
  w->opts.Preset = "strict";
  w->learning = "7";
  EXPECT_NE(detail::reviewSummary(w->facts()).find("7 days  ·  critical threats are stopped from the start"),
            std::string::npos);
}

TEST(Answers, PhoneChannels) {
  Hooks h;
  // Starts from a stored Pushover channel, so the checks below can also see whether its keys are
  // left behind after a switch.
  auto w = newWizard(Existing(7));
  w->mode = "custom";
  // The stored settings name no port, so this is the default.
  EXPECT_EQ(w->portText, "587");
  w->phoneKind = "email";
  w->email.Host = " smtp.example.com ";
  w->email.To = " me@example.com ";
  w->email.Password = " pw ";
  // Port 465 means TLS from the first byte, 587 does not, and text that is no number gives port 0
  // without TLS.
  for (auto [port, tls] : {std::pair{"465", true}, {"587", false}, {"x", false}}) {
    w->portText = port;
    auto o = w->finish().first;
    EXPECT_EQ(o.Phone.Email.ImplicitTLS, tls) << port;
    // std::stoi would throw on "x", so that case is handled apart.
    EXPECT_EQ(o.Phone.Email.Port, std::string(port) == "x" ? 0 : std::stoi(port));
    EXPECT_EQ(o.Phone.Email.Host, "smtp.example.com");
    EXPECT_EQ(o.Phone.Email.To, "me@example.com");
    // The host and the recipient are trimmed, but the password is kept as typed, since blanks can
    // be part of it.
    EXPECT_EQ(o.Phone.Email.Password, " pw ");
    EXPECT_EQ(o.Phone.Email.From, "qvl@example.com");
    EXPECT_TRUE(o.Phone.Pushover.AppToken.empty());
  }
  // From the stored Pushover channel to ntfy: only ntfy's settings remain.
  EXPECT_EQ(Shown(*w), (std::vector<int>{1, 3, 4, 6, 7, 11, 12, 14, 15, 16, 17, 18, 19}));
  w->phoneKind = "ntfy";
  w->ntfyTopic = " topic ";
  w->ntfyServer = " https://ntfy.example.com ";
  w->ntfyToken = " tk ";
  config::PhoneConfig want;
  want.Kind = "ntfy";
  // The server and topic lose their blanks, while the token, a secret like the password, keeps
  // them.
  want.Ntfy = {"https://ntfy.example.com", "topic", " tk "};
  // The e-mail answers are still in the record at this point. Comparing the whole PhoneConfig
  // shows that only the chosen channel's settings are taken over.
  auto o = w->finish().first;
  EXPECT_EQ(o.Phone, want);
  EXPECT_EQ(o.CanaryEmail, "me@example.com");
  // The address stays in the record, but without the tokens it must not reach the options.
  w->canary = false;
  EXPECT_EQ(w->finish().first.CanaryEmail, "");
}

TEST(Answers, ExistingInstallKept) {
  Hooks h;
  {
    // Settings of version 5: the shield is new and asked even when keeping.
    auto w = newWizard(Existing(5));
    EXPECT_EQ(w->mode, "keep");
    EXPECT_EQ(Shown(*w), (std::vector<int>{1, 14, 19}));
    EXPECT_EQ(w->lists, (std::vector<std::string>{"malware", "ads"}));
    auto [o, ok] = w->finish();
    ASSERT_TRUE(ok);
    // The stored list has only "ads"; because the question is new to version 5 settings, "malware"
    // comes ticked with it.
    EXPECT_EQ(o.VirOzurav, (std::vector<std::string>{"malware", "ads"}));
    EXPECT_FALSE(o.ClipboardBait);
    EXPECT_TRUE(o.KeepLearning);
    EXPECT_EQ(o.Phone.Kind, "pushover");
    EXPECT_EQ(o.CanaryEmail, "me@example.com");
    // "newer" joined the catalog after these settings: preselected.
    EXPECT_EQ(o.Baits, (std::vector<std::string>{"ssh", "newer"}));
    // The decoy with its own path comes back as that path, not under its ID "custom-1".
    EXPECT_EQ(o.CustomBaits, (std::vector<std::string>{"/home/alice/notes.txt"}));
    const std::string review = detail::reviewSummary(w->facts());
    EXPECT_NE(review.find("And from now on:\nRansomware undo  off  ·  uses disk space; if you want it: qvl undo on\n"
                          "VirOzurav        blocks malware, phishing & scams, ads & trackers"),
              std::string::npos)
        << review;
  }
  {
    auto w = newWizard(Existing(7));
    // Nothing is new at version 7, so only the mode page and the confirmation remain. The newer
    // decoy, which joined at 7, is not added either.
    EXPECT_EQ(Shown(*w), (std::vector<int>{1, 19}));
    EXPECT_EQ(w->finish().first.Baits, (std::vector<std::string>{"ssh"}));
    EXPECT_EQ(detail::reviewSummary(w->facts()),
              "QVL will be reinstalled in place with your current settings:\nprogram files, the background service, "
              "Windows auditing and your baits are checked and repaired.");
    w->mode = "custom";
    // The stored answers open their own follow-up pages: 6 for the strict preset, 10 and 12 for
    // Pushover, and 16 for the canary address.
    EXPECT_EQ(Shown(*w), (std::vector<int>{1, 3, 4, 6, 7, 10, 12, 14, 15, 16, 17, 18, 19}));
    // Declining the last page is reported through the second value.
    w->final = false;
    EXPECT_FALSE(w->finish().second);
  }
  {
    // Version 1: the update question would default to yes; kept settings
    // still take the stored choice.
    const auto o = KeepOptions(Existing(1));
    EXPECT_FALSE(o.AutoUpdate);
    // VirOzurav is an optional and must be unset here, which differs from a list with nothing
    // ticked.
    EXPECT_FALSE(o.VirOzurav || o.ClipboardBait || o.MinerTrap || o.Undo);
    EXPECT_EQ(o.Preset, "strict");
    EXPECT_EQ(o.PhoneMinTier, "critical");
    EXPECT_EQ(o.Phone.Pushover.UserKey, "key");
  }
  {
    // Without stored settings the defaults are given, but the shield stays unset, whereas the form
    // would have ticked two lists.
    const auto o = KeepOptions(FirstInstall());
    EXPECT_EQ(o.Baits, (std::vector<std::string>{"aws", "seed", "newer"}));
    EXPECT_TRUE(o.AutoUpdate);
    EXPECT_FALSE(o.VirOzurav);
  }
}

// ---- Whole runs on a real pseudo-terminal -------------------------------------

// Runs the wizard in a child whose terminal is a new pseudo-terminal; the
// child prints one RESULT line. `drive` gets the master side.
std::string OnPty(const WizardInput& in, const std::function<void(int master, std::string& all)>& drive) {
  int master = -1;
  winsize ws{};
  // A fixed size keeps the layout, and so the text to wait for, independent of the terminal the
  // tests run in.
  ws.ws_col = 100;
  ws.ws_row = 40;
  const pid_t pid = forkpty(&master, nullptr, nullptr, &ws);
  // The child has its own copy of the memory, so the hooks set here never change the parent's and
  // need no restoring.
  if (pid == 0) {
    ui::hooks::ShieldSupported = [] { return true; };
    ui::hooks::UndoSupported = [] { return false; };
    // Nobody on this terminal answers the question for its background.
    ui::hooks::TerminalBackground = [] { return ui::Background::Dark; };
    auto r = RunWizard(in);
    std::string line;
    if (!r) {
      line = "RESULT err=" + r.error().Text();
    } else {
      const auto& o = r->Options;
      // A "-" marks an unset VirOzurav, so it cannot be mistaken for an empty list. The mode is
      // read off KeepLearning, as the options have no mode of their own.
      line = fmt::format("RESULT ok={} mode={} baits={} preset={} phone={} url={} keep={} auto={} vir={}", r->Ok,
                         o.KeepLearning ? "keep" : "new", JoinStrings(o.Baits, ","), o.Preset, o.Phone.Kind,
                         o.Phone.Discord.WebhookURL, o.KeepLearning, o.AutoUpdate,
                         o.VirOzurav ? JoinStrings(*o.VirOzurav, ",") : "-");
    }
    // The mark tells the parent that the line is complete, as it may arrive in several reads.
    line += " END\n";
    (void)!write(1, line.data(), line.size());
    // Leaves at once, without running the test program's exit handlers or flushing the output
    // buffers copied from the parent.
    _exit(0);
  }
  std::string all;
  // A failed assertion in the script ends only that callback, so the child below is still read out
  // and reaped.
  drive(master, all);
  // Whatever happened, read to the result and end the child.
  char buf[512];
  while (all.find(" END") == std::string::npos) {
    pollfd p{master, POLLIN, 0};
    // Ten seconds without output ends the wait, so a child stuck at a prompt cannot hang the test.
    if (poll(&p, 1, 10000) <= 0) break;
    const ssize_t n = read(master, buf, sizeof buf);
    if (n <= 0) break;
    all.append(buf, static_cast<size_t>(n));
  }
  // Comes before waitpid, which would otherwise wait forever for a child still expecting keys.
  // Killing one that has already exited does no harm, as it is not reaped yet.
  kill(pid, SIGKILL);
  int status = 0;
  waitpid(pid, &status, 0);
  close(master);
  return all;
}

// Reads until `want` shows after `from`; whether it did.
bool Await(int master, std::string& all, std::string_view want, size_t& from) {
  char buf[512];
  for (;;) {
    // Looks through what has already been read before waiting for more. Moving the position past
    // the match keeps the next step from finding old output, and searching the joined text finds a
    // prompt that was split between two reads.
    if (size_t at = all.find(want, from); at != std::string::npos) {
      from = at + want.size();
      return true;
    }
    pollfd p{master, POLLIN, 0};
    if (poll(&p, 1, 10000) <= 0) return false;
    const ssize_t n = read(master, buf, sizeof buf);
    if (n <= 0) return false;
    all.append(buf, static_cast<size_t>(n));
  }
}

// Each step: wait for the text, then type the keys.
using Script = std::vector<std::pair<std::string, std::string>>;
// The returned function holds its own copy of the script, since it runs after this one has
// returned.
std::function<void(int, std::string&)> Play(Script s) {
  return [s](int master, std::string& all) {
    size_t from = 0;
    for (const auto& [want, keys] : s) {
      ASSERT_TRUE(Await(master, all, want, from)) << "never saw " << want << " in:\n" << all;
      if (!keys.empty()) (void)!write(master, keys.data(), keys.size());
    }
  };
}

std::string Result(const std::string& all) {
  const size_t at = all.find("RESULT ");
  // Without a RESULT line the whole output is returned, so a failed comparison shows what was on
  // the screen.
  return at == std::string::npos ? all : all.substr(at, all.find(" END", at) - at);
}

TEST(Run, RecommendedRoad) {
  // "\r" is the Enter key, so every page is left at its default. The steps follow the pages 1, 2,
  // 7, 14, 18 and 19 that the first-install test expects.
  const std::string all = OnPty(FirstInstall(), Play({{"How would you like to set it up?", "\r"},
                                                      {"Plant decoys in the folders that sync", "\r"},
                                                      {"Get alerts on your phone too?", "\r"},
                                                      {"Block harmful sites with VirOzurav?", "\r"},
                                                      {"Keep Quorvel up to date automatically?", "\r"},
                                                      {"Install Quorvel?", "\r"}}));
  EXPECT_EQ(Result(all), "RESULT ok=true mode=new baits=aws,seed,newer preset=balanced phone= url= keep=false "
                         "auto=true vir=malware,ads")
      << all;
  EXPECT_NE(all.find("Let's set up your tripwires"), std::string::npos);
  EXPECT_NE(all.find("3 baits · Balanced response · a few quick questions"), std::string::npos);
}

TEST(Run, CustomRoadWithAMaskedFieldAndABadURL) {
  const std::string secret = "https://discord.com/api/webhooks/1/hushhush";
  // "\x1b[B" is the down arrow, "\x1b[C" the right arrow and "\x15" Ctrl+U, which clears the
  // refused address. The list shows aws, seed, ssh and newer: the keys untick the first, second
  // and fourth, Enter is refused, and the next space ticks newer again, which is why it alone is
  // in the result.
  const std::string all = OnPty(
      FirstInstall(), Play({{"How would you like to set it up?", "\x1b[B\r"},
                            // Untick every ticked decoy: refused.
                            {"Which baits should QVL plant?", " \x1b[B \x1b[B\x1b[B \r"},
                            {"pick at least one bait", " \r"},
                            {"What should happen when something takes the bait?", "\r"},
                            {"Get alerts on your phone too?", "\x1b[B\x1b[B\r"},
                            {"Discord webhook URL", "discord.com/x\r"},
                            {"enter a full URL starting with https://", "\x15" + secret + "\r"},
                            {"Which alerts should reach your phone?", "\r"},
                            {"Block harmful sites with VirOzurav?", "\r"},
                            {"Add canary tokens?", "\r"},
                            {"Keep baits out of your Recent files?", "\r"},
                            {"Keep Quorvel up to date automatically?", "\x1b[C\r"},
                            {"Install Quorvel?", "\r"}}));
  EXPECT_EQ(Result(all), "RESULT ok=true mode=new baits=newer preset=balanced phone=discord url=" + secret +
                             " keep=false auto=false vir=malware,ads")
      << all;
  // The RESULT line prints the address in clear on purpose, so the search for leaks must stop
  // before it.
  const std::string screen = all.substr(0, all.find("RESULT"));
  EXPECT_EQ(screen.find("hushhush"), std::string::npos) << "the webhook address was shown";
  EXPECT_EQ(screen.find("discord.com/x"), std::string::npos);
  // Shows that typing was echoed as bullets, and not simply left off the screen.
  EXPECT_NE(screen.find("•••••••••••••"), std::string::npos);
}

TEST(Run, KeepRoadCancelAndQuit) {
  WizardInput in = Existing(7);
  std::string all = OnPty(in, Play({{"What would you like to do?", "\r"}, {"Go ahead?", "\r"}}));
  EXPECT_EQ(Result(all), "RESULT ok=true mode=keep baits=ssh preset=strict phone=pushover url= keep=true auto=false "
                         "vir=-")
      << all;
  EXPECT_NE(all.find("Apply"), std::string::npos);

  // The right arrow moves from "Apply" to "Cancel" before Enter.
  all = OnPty(in, Play({{"What would you like to do?", "\r"}, {"Go ahead?", "\x1b[C\r"}}));
  EXPECT_NE(Result(all).find("RESULT ok=false"), std::string::npos) << all;

  // "\x03" is Ctrl+C, pressed halfway through the custom road. Quitting must give ok=false like a
  // cancel, not an err= line.
  all = OnPty(FirstInstall(), Play({{"How would you like to set it up?", "\x1b[B\r"},
                                    {"Which baits should QVL plant?", "\x03"}}));
  EXPECT_NE(Result(all).find("RESULT ok=false"), std::string::npos) << all;
}

}  // namespace
}  // namespace qvl::wizard
