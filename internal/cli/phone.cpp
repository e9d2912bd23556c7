// `qvl phone`: the one phone channel (set up from JSON on standard input,
// switched off, tested), the lowest alert tier that reaches it, and the
// weekly summary switch. The channel's credentials live in the secrets file
// and never appear in what these commands print or fail with: the channel is
// always shown through its masked description.
#include <unistd.h>

#include <chrono>

#include "base/hooks.h"
#include "base/text.h"
#include "cli/internal.h"
#include "config/tables.h"
#include "install/install.h"
#include "notify/notify.h"
#include "ui/ui.h"

namespace qvl::cli::detail {

namespace {

constexpr std::string_view kSetExample = R"(echo '{"kind":"ntfy","ntfy":{"topic":"your-topic"}}' | sudo qvl phone set)";

std::string warningLine(std::string_view text) {
  return ui::Warning.Render("!") + " " + ui::Text.Render(text);
}

// A JSON syntax error quotes the text it was reading, which may be a token or
// a password: that quote is cut from the message.
Error withoutQuote(const Error& e) {
  // The cut runs from the marker to the last single quote in the message, so an apostrophe inside
  // the quoted input doesn't end it early; words after the closing quote stay. The marker ends in
  // a quote itself, so when rfind finds only that one, the quote was never closed and everything
  // to the end goes.
  std::string text = e.Text();
  constexpr std::string_view kMark = "; last read: '";
  const size_t at = text.find(kMark);
  if (at == std::string::npos) return e;
  const size_t close = text.rfind('\'');
  text.erase(at, close >= at + kMark.size() ? close + 1 - at : std::string::npos);
  // The error is rebuilt from its text, so its kind has to be carried over by hand: a refusal
  // stays a refusal.
  return IsRefusal(e) ? Error::Refusal(text) : Error::New(text);
}

// The channel as the person hands it in, tidied: the ntfy server without
// blanks or one trailing "/" (empty: the public service), the e-mail
// addresses and host without blanks around them.
void tidy(config::PhoneSetting& p) {
  if (p.Kind == "ntfy") {
    std::string server(TrimSpace(p.Ntfy.Server));
    if (server.ends_with('/')) server.pop_back();
    p.Ntfy.Server = server.empty() ? std::string(config::kPublicNtfy) : server;
  } else if (p.Kind == "email") {
    p.Email.Host = std::string(TrimSpace(p.Email.Host));
    p.Email.To = std::string(TrimSpace(p.Email.To));
    p.Email.From = std::string(TrimSpace(p.Email.From));
  }
}

// Sends one message over the given channel, with the dial cache filled from the saved state. A
// state that can't be read only means an empty cache, not a failure. The cache lives for this one
// call and isn't written back here.
Status sendToPhone(const config::PhoneConfig& phone, const notify::Message& m) {
  auto state = config::LoadState();
  notify::DialCache cache(state ? state->DialCache : std::map<std::string, std::vector<std::string>>{});
  notify::Sender s{.Phone = phone, .Cache = &cache};
  // The 30 seconds count on the steady clock, so a change of the Mac's time doesn't stretch or
  // shorten them.
  notify::Context ctx{.Deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30)};
  return s.Send(ctx, m);
}

// What phoneSet reports about its test. Tested false with an empty TestError means that no test
// was tried, not that one failed.
struct SetResult {
  bool Tested = false;
  std::string TestError;
};

// Checks for root itself where the other subcommands call requireAdmin, and does so before
// touching standard input, because the piped JSON would not come along to another window.
Status phoneSetCmd(bool noTest) {
  if (geteuid() != 0)
    return Fail(Error::Refusal(
        "this needs administrator rights: run it from an administrator terminal (its settings come on standard "
        "input, which can't follow it into a new window)"));
  config::PhoneSetting setting;
  // The parse error may carry part of the input, secrets included, so it goes through withoutQuote
  // before it is returned.
  if (auto st = readStdinJSON(setting, kSetExample); !st) return Fail(withoutQuote(st.error()));
  return phoneSet(!noTest, std::move(setting));
}

// Clears the stored channel and has the service reload. The lowest tier and the weekly switch live
// in the config and are left as they are.
Status phoneOff() {
  if (auto st = requireAdmin(); !st) return st;
  // The config is loaded only to stop here when there is none to be had; its contents aren't used.
  if (auto cfg = mustConfig(); !cfg) return Fail(cfg.error());
  auto sec = config::LoadSecrets();
  if (!sec) return Fail(sec.error());
  // Already off: neither the secrets file nor the service is touched.
  if (!sec->Phone.Enabled()) {
    println(ui::Muted.Render("Phone alerts were already off."));
    return Ok();
  }
  // Resets the whole channel, credentials included, so a later `qvl phone set` finds no saved
  // secret to keep and has to bring its own.
  sec->Phone = {};
  if (auto st = config::SaveSecrets(*sec); !st) return st;
  println(ui::Good.Render("✓") + " Phone alerts off. " + ui::Hint("Set them up again:", "qvl configure"));
  return reloadService();
}

// Without an argument it only shows the current tier. With one it stores the tier in the config,
// apart from the channel, so the choice outlasts switching phone alerts off and on.
Status phoneTier(const std::vector<std::string>& args) {
  if (auto st = requireAdmin(); !st) return st;
  auto cfg = mustConfig();
  if (!cfg) return Fail(cfg.error());
  if (args.empty()) {
    println("Your phone gets " + ui::Heading.Render(phoneTierWords(cfg->PhoneMinTier)) + ".  " +
            ui::Hint("Change:", "qvl phone tier info|warn|critical"));
    return Ok();
  }
  // Lower-cased first, so "WARN" is accepted and stored as the constant the rest of the code
  // compares with.
  const std::string tier = ToLower(args[0]);
  if (tier != config::kInfo && tier != config::kWarn && tier != config::kCritical)
    return Fail(Error::Refusal(
        "use `qvl phone tier info` (everything this Mac shows you), `warn` (suspicious and critical) or `critical`"));
  cfg->PhoneMinTier = tier;
  if (auto st = config::SaveConfig(*cfg); !st) return st;
  println(ui::Good.Render("✓") + " Your phone gets " + phoneTierWords(tier));
  return reloadService();
}

Status phoneWeekly(const std::vector<std::string>& args) {
  if (auto st = requireAdmin(); !st) return st;
  auto cfg = mustConfig();
  if (!cfg) return Fail(cfg.error());
  if (args.empty()) {
    const bool on = cfg->WeeklySummary;
    // The value is captured by copy, so the callback doesn't depend on this function's locals
    // still being there when it is called.
    setDetails([on]() -> jsonf::Json { return {{"on", on}}; });
    println("The weekly summary is " + ui::Heading.Render(on ? "on" : "off") + ".  " +
            ui::Hint("Change:", "qvl phone weekly on|off"));
    return Ok();
  }
  const std::string word = ToLower(args[0]);
  if (word != "on" && word != "off") return Fail(Error::Refusal("use `qvl phone weekly on` or `off`"));
  const bool on = word == "on";
  // Only switching on needs a working channel; switching off must go through without one. Secrets
  // that can't be read are refused like a channel that isn't set up.
  if (on) {
    auto sec = config::LoadSecrets();
    if (!sec || !sec->Phone.Enabled())
      return Fail(Error::Refusal(
          "phone alerts aren't set up: set them up first (qvl phone set, or the app's Settings), then switch the "
          "weekly summary on"));
  }
  // Repeating the current setting saves nothing, so a second `weekly on` keeps the old WeeklySince
  // instead of moving it to now. Switching off sets it back to the zero time, and switching on
  // again starts from a fresh one.
  if (cfg->WeeklySummary != on) {
    cfg->WeeklySummary = on;
    cfg->WeeklySince = on ? Now() : Time{};
    if (auto st = config::SaveConfig(*cfg); !st) return st;
  }
  setDetails([on]() -> jsonf::Json { return {{"on", on}}; });
  println(ui::Good.Render("✓") +
          (on ? " Your phone gets a short summary once a week, on Sunday evening." : " No weekly summary."));
  // The service is told to reload even when the setting was the same, unlike in phoneOff, which
  // returns early.
  return reloadService();
}

// Sends a fixed message straight over the stored channel with sendToPhone. The tier in the config
// isn't consulted here, so the test goes out even when the phone is set to get critical alerts
// only.
Status phoneTest() {
  if (auto st = requireAdmin(); !st) return st;
  auto sec = config::LoadSecrets();
  if (!sec) return Fail(sec.error());
  if (!sec->Phone.Enabled()) return Fail(Error::Refusal("phone alerts are off; set them up with `qvl configure`"));
  if (auto st = sendToPhone(sec->Phone, notify::Message{.Title = "Quorvel test alert",
                                                        .Body = "If you can read this, phone alerts work.",
                                                        .Priority = 3});
      !st)
    return st;
  println(ui::Good.Render("✓") + " Sent via " + sec->Phone.Describe());
  return Ok();
}

}  // namespace

// Anything that is neither info nor critical, an empty tier included, is worded as warn.
std::string phoneTierWords(std::string_view tier) {
  if (tier == config::kInfo) return "every alert this Mac shows you";
  if (tier == config::kCritical) return "critical alerts only";
  return "suspicious and critical alerts";
}

// Input is tidied and checked first, then merged with the stored secrets and checked again;
// nothing is written before both checks pass. After that the order is secrets, config, service
// reload and test. Once both files are saved, trouble with the reload or the test is only a
// warning, and the command succeeds.
Status phoneSet(bool sendTest, config::PhoneSetting setting) {
  tidy(setting);
  if (!setting.Only())
    return Fail(Error::Refusal(fmt::format("these settings are for {} alerts but hold another kind's too", setting.Kind)));
  // An empty minTier is allowed and means that the current one stays. The comparison is exact,
  // with no lower-casing as in phoneTier, so "Warn" is refused here.
  if (!setting.MinTier.empty() && setting.MinTier != config::kInfo && setting.MinTier != config::kWarn &&
      setting.MinTier != config::kCritical)
    return Fail(Error::Refusal("minTier is info, warn or critical"));
  // This check sees the settings before KeepSecrets has run, when a secret that was left out can
  // still come from the stored channel. The check after the merge has to hold for the complete
  // channel.
  if (auto st = setting.Check(true); !st) return st;
  auto cfg = mustConfig();
  if (!cfg) return Fail(cfg.error());
  auto sec = config::LoadSecrets();
  if (!sec) return Fail(sec.error());

  // A stored ntfy channel without a server is the public one: the same
  // channel as one that names it, so its token is kept.
  config::PhoneConfig stored = sec->Phone;
  // Only the local copy gets the public server's name; what is in sec changes when the merged
  // channel is put there.
  if (stored.Kind == "ntfy" && TrimSpace(stored.Ntfy.Server).empty())
    stored.Ntfy.Server = std::string(config::kPublicNtfy);
  const config::PhoneSetting merged = setting.KeepSecrets(stored);
  // The merged settings seen as the type the secrets file stores. The tier isn't part of that and
  // goes to the config below.
  const config::PhoneConfig& channel = merged;
  if (auto st = channel.Check(false); !st) return st;
  // Handing in the stored channel again, say only to change minTier, counts as the same, and then
  // no test is sent.
  const bool same = channel == stored;
  sec->Phone = channel;
  if (auto st = config::SaveSecrets(*sec); !st) return st;
  // The config is written only for a tier that was given and differs, so a change of channel alone
  // leaves that file untouched.
  if (!merged.MinTier.empty() && merged.MinTier != cfg->PhoneMinTier) {
    cfg->PhoneMinTier = merged.MinTier;
    if (auto st = config::SaveConfig(*cfg); !st) return st;
  }
  // The tier shown comes from the config, so it is the one in force also when the input named
  // none.
  println(ui::Good.Render("✓") + " Phone alerts: " + channel.Describe() +
          ui::Muted.Render(" (" + phoneTierWords(cfg->PhoneMinTier) + ")"));
  // The settings are on disk by now, so a failed reload doesn't undo them or stop the test, which
  // is given the channel directly.
  if (auto st = reloadService(); !st)
    println(warningLine("Saved, but the service didn't pick it up yet (" + st.error().Text() + ")."));

  // Shared with the details callback, which may run after this function has returned; a plain
  // local would be gone by then.
  auto result = std::make_shared<SetResult>();
  if (sendTest && !same) {
    if (auto st = install::SendTest(channel); !st) {
      println(warningLine("Saved, but the test didn't get through: " + st.error().Text()));
      result->TestError = st.error().Text();
    } else {
      println(ui::Good.Render("✓") + " Sent a test: check your phone.");
      result->Tested = true;
    }
  }
  // The details carry "testError" only after a failed test. With --no-test or an unchanged channel
  // they are just {"tested": false}.
  setDetails([result]() -> jsonf::Json {
    jsonf::Json j{{"tested", result->Tested}};
    if (!result->TestError.empty()) j["testError"] = result->TestError;
    return j;
  });
  return Ok();
}

void addPhoneCmd(Command& root) {
  auto p = NewCommand("phone", "Phone alerts: test, set up, switch off");
  p->GroupID = "setup";
  p->Args = ArgRule::AnyArgs();
  // Add takes the command over and returns a reference to it. From here on p is empty, and the
  // subcommands have to hang on phone.
  Command& phone = root.Add(std::move(p));

  auto set = NewCommand("set", "Set up phone alerts from JSON on standard input");
  set->Args = ArgRule::NoArgs();
  set->Long =
      "Reads the phone alerts' settings as JSON on standard input, saves them and sends a test alert.\n"
      "A secret you leave out (token, webhook, keys, password) keeps the one saved now, if phone alerts\n"
      "already go the same way. The guided way is `qvl configure`.";
  set->Example =
      "  echo '{\"kind\":\"ntfy\",\"ntfy\":{\"topic\":\"<your-topic>\"}}' | sudo qvl phone set\n"
      "  sudo qvl phone set < discord.json     # {\"kind\":\"discord\",\"discord\":{\"webhookUrl\":\"<webhook address>\"}}\n"
      "  sudo qvl phone set < email.json       # {\"kind\":\"email\",\"email\":{\"host\":\"<smtp server>\",\"port\":587,\n"
      "                                        #   \"username\":\"<user>\",\"password\":\"<password>\",\"to\":\"<you@example.com>\"},\n"
      "                                        #  \"minTier\":\"critical\"}";
  Command& setCmd = phone.Add(std::move(set));
  // The flag's storage is bound by reference and read when Run is called, after the arguments are
  // parsed. Copying it into the handler here would fix it at false.
  bool& noTest = setCmd.Bool("no-test", "", false, "don't send a test alert");
  setCmd.Run = [&noTest](Command&, const std::vector<std::string>&) { return phoneSetCmd(noTest); };

  // Makes a subcommand with its handler and returns the added command, so that a caller can go on
  // filling it in, as weekly does with its long help.
  auto add = [&phone](std::string use, ArgRule args, std::string short_help, Handler run) -> Command& {
    auto c = NewCommand(std::move(use), std::move(short_help));
    c->Args = args;
    c->Run = std::move(run);
    return phone.Add(std::move(c));
  };
  add("off", ArgRule::NoArgs(), "No more phone alerts",
      [](Command&, const std::vector<std::string>&) { return phoneOff(); });
  add("tier [info|warn|critical]", ArgRule::MaxArgs(1), "Which alerts reach your phone",
      [](Command&, const std::vector<std::string>& a) { return phoneTier(a); });
  auto& weekly = add("weekly [on|off]", ArgRule::MaxArgs(1), "A short summary on your phone once a week",
                     [](Command&, const std::vector<std::string>& a) { return phoneWeekly(a); });
  weekly.Long =
      "Once a week (Sunday evening, or when the Mac is next on) one short message goes to your phone channel:\n"
      "how many baits are armed, what was caught, what VirOzurav blocked. Counts only, never a file, a\n"
      "program's name or a site. It comes whatever tier you chose, since you asked for it.\n"
      "Off unless you switch it on, and only with phone alerts set up.";
  // Arguments after `test` are accepted and ignored, where `off` takes none.
  add("test", ArgRule::AnyArgs(), "Send a test alert to your phone",
      [](Command&, const std::vector<std::string>&) { return phoneTest(); });
}

}  // namespace qvl::cli::detail
