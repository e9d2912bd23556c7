// The wizard's pages, its checks and RunWizard.
#include <algorithm>

#include <fmt/format.h>

#include "base/text.h"
#include "canary/canary.h"
#include "ui/ui.h"
#include "virozurav/virozurav.h"
#include "wizard/internal.h"

namespace qvl::wizard {

namespace {

// The cast matters where plain char is signed: a UTF-8 byte such as 0xC3 would be negative there
// and so count as below 0x20. What fails is the space, the control bytes and DEL.
bool badByte(char c) { return static_cast<unsigned char>(c) <= 0x20 || c == 0x7f; }

// Bytes from 0x80 up pass undecoded, so names and domains in UTF-8 are accepted. The dot, "@",
// blanks, quotes and angle brackets are left out on purpose of the grammar: the callers below give
// each of them its own meaning.
bool atext(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || std::string_view("!#$%&'*+-/=?^_`{|}~").find(c) != std::string_view::npos ||
         static_cast<unsigned char>(c) >= 0x80;
}

// "…" with backslash pairs; `s` starts at the opening quote. The length
// taken, or 0 when it is not one.
size_t quoted(std::string_view s) {
  if (s.empty() || s[0] != '"') return 0;
  // Starts after the opening quote, so a lone quote character never counts as its own closing one.
  for (size_t i = 1; i < s.size(); ++i) {
    if (s[i] == '\\') {
      // The increment steps over the escaped character unseen, which is why \" does not end the
      // string. A backslash with nothing after it makes the whole text invalid.
      if (++i >= s.size()) return 0;
    } else if (s[i] == '"') {
      // The length includes both quotes, so "ab" with its quotes gives 4. Callers compare it with
      // the full size, which refuses text after the closing quote.
      return i + 1;
    } else if (s[i] == '\r' || s[i] == '\n') {
      return 0;
    }
  }
  return 0;
}

// Runs of atom characters parted by single dots. It serves both the unquoted local part and the
// domain, so a domain without a dot, as in me@localhost, is accepted.
bool dotAtom(std::string_view s) {
  if (s.empty() || s.front() == '.' || s.back() == '.') return false;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '.') {
      // Reading one past i stays in range because the last character is known not to be a dot. In
      // "me..you" the first dot sees the second and the text is refused.
      if (s[i + 1] == '.') return false;
    } else if (!atext(s[i])) {
      return false;
    }
  }
  return true;
}

bool addrSpec(std::string_view s) {
  // The split is at the last "@", so a quoted local part may hold one itself. An unquoted one may
  // not, since atext() refuses it.
  const size_t at = s.rfind('@');
  if (at == std::string_view::npos) return false;
  const std::string_view local = s.substr(0, at), domain = s.substr(at + 1);
  // A local part that opens with a quote must be one quoted string from end to end; anything else
  // must be a dot-atom, which also refuses an empty one.
  const bool localOK = (!local.empty() && local[0] == '"') ? quoted(local) == local.size() : dotAtom(local);
  if (!localOK) return false;
  if (!domain.empty() && domain.front() == '[') {
    // A size below 3 means "[]", brackets with nothing between them. A lone "[" already fails
    // because its last character is not "]".
    if (domain.back() != ']' || domain.size() < 3) return false;
    for (char c : domain.substr(1, domain.size() - 2))
      if (c == '[' || c == ']' || c == '\\' || badByte(c)) return false;
    return true;
  }
  return dotAtom(domain);
}

// A display name: a quoted string, or words of atom characters and dots.
bool phrase(std::string_view s) {
  s = TrimSpace(s);
  if (s.empty()) return true;
  if (s[0] == '"') return quoted(s) == s.size();
  for (char c : s)
    if (!(atext(c) || c == '.' || c == ' ' || c == '\t')) return false;
  return true;
}

}  // namespace

// Starts from the toolkit's defaults and empties just the two filter bindings, so the other keys
// stay as ui::FormKeys sets them.
ui::FormKeys KeyMap() {
  ui::FormKeys k;
  k.SelectFilter.clear();
  k.MultiSelectFilter.clear();
  return k;
}

// Walks the text from left to right: scheme, "//", authority, then host and port. It returns a
// verdict alone, so blanks trimmed here are still in the caller's string.
Status validURL(std::string_view text) {
  const Error bad = Error::New("enter a full URL starting with https://");
  const std::string_view s = TrimSpace(text);
  const size_t colon = s.find(':');
  if (colon == std::string_view::npos) return Fail(bad);
  const std::string scheme = ToLower(s.substr(0, colon));
  if (scheme != "https" && scheme != "http") return Fail(bad);
  for (char c : s)
    if (badByte(c)) return Fail(bad);
  std::string_view rest = s.substr(colon + 1);
  if (!rest.starts_with("//")) return Fail(bad);
  rest.remove_prefix(2);
  std::string_view auth = rest.substr(0, rest.find_first_of("/?#"));
  // User info goes first; otherwise the colon in "user:pw@host" would be taken for the one before
  // a port.
  if (const size_t at = auth.rfind('@'); at != std::string_view::npos) auth.remove_prefix(at + 1);
  std::string_view host = auth;
  // A bracketed IPv6 host has colons of its own, so the port is looked for only after the closing
  // bracket. "[::1]:80" has its bracket at index 4, which gives the host "::1" and the rest ":80".
  if (!auth.empty() && auth[0] == '[') {
    const size_t end = auth.find(']');
    if (end == std::string_view::npos) return Fail(bad);
    host = auth.substr(1, end - 1);
    const std::string_view after = auth.substr(end + 1);
    // After the bracket there may be nothing, or a colon and digits. all_of is true for an empty
    // range, so a bare colon passes as an empty port.
    if (!after.empty() && (after[0] != ':' || !std::all_of(after.begin() + 1, after.end(), ::isdigit))) return Fail(bad);
  } else if (const size_t c = auth.rfind(':'); c != std::string_view::npos) {
    host = auth.substr(0, c);
    const std::string_view port = auth.substr(c + 1);
    // Digits only, which refuses "example.com:port". As above, an empty port counts as valid, and
    // the number's size is not looked at.
    if (!std::all_of(port.begin(), port.end(), ::isdigit)) return Fail(bad);
  }
  if (host.empty()) return Fail(bad);
  return Ok();
}

// Accepts two shapes, a bare address or a name with the address in angle brackets; the first "<"
// decides which one is checked.
Status validEmail(std::string_view text) {
  const Error bad = Error::New("enter a valid email address");
  const std::string_view s = TrimSpace(text);
  if (s.empty()) return Fail(bad);
  // Done over the whole text before any parsing, because quoted() would let a line break through
  // when it follows a backslash.
  for (char c : s)
    if (c == '\r' || c == '\n' || c == 0) return Fail(bad);
  const size_t lt = s.find('<');
  if (lt == std::string_view::npos) return addrSpec(s) ? Ok() : Status(Fail(bad));
  const size_t gt = s.find('>', lt);
  if (gt == std::string_view::npos || !TrimSpace(s.substr(gt + 1)).empty()) return Fail(bad);
  if (!phrase(s.substr(0, lt)) || !addrSpec(s.substr(lt + 1, gt - lt - 1))) return Fail(bad);
  return Ok();
}

// Quitting the form and declining its last page both come back as a successful result with Ok
// false; only another error from the form becomes a failure. The record is held here until
// finish() has read it, since the fields write their answers into it.
Result<WizardResult> RunWizard(const WizardInput& in) {
  auto w = detail::newWizard(in);
  auto st = w->form.Run();
  if (!st) {
    if (Is(st.error(), ui::ErrUserAborted)) return WizardResult{};
    return Fail(st.error());
  }
  auto [o, ok] = w->finish();
  if (!ok) return WizardResult{};
  return WizardResult{std::move(o), true};
}

}  // namespace qvl::wizard

namespace qvl::wizard::detail {

namespace {

using ui::Field;
using ui::FieldOption;
using ui::StyleDim;
using ui::StyleMuted;
using ui::StyleOK;
using ui::StyleText;
using ui::StyleWarn;

// Text of blanks alone counts as missing. The value itself is not changed, so trimming is left to
// finish().
Status required(const std::string& s) {
  if (TrimSpace(s).empty()) return Fail("required");
  return Ok();
}

// Checks the form of the text only; turning it into a port number is left to finish().
Status number(const std::string& s) {
  if (!parseInt(s)) return Fail("a number");
  return Ok();
}

}  // namespace

Status serverCheck(const std::string& s) {
  std::string_view v = TrimSpace(s);
  // One slash goes, not all of them: with "//" at the end, one is left for CheckNtfyServer to
  // judge.
  if (v.ends_with('/')) v.remove_suffix(1);
  return config::CheckNtfyServer(v);
}

namespace {

Status email(const std::string& s) { return validEmail(s); }

// Wraps constant text as the callback that descriptions and notes take. The lambda owns its copy,
// so the text outlives the locals of buildForm() it was made from.
std::function<std::string()> fixed(std::string s) {
  return [s = std::move(s)] { return s; };
}

// Gives an empty text for an ID it does not know. The answers follow the preset's ID, so a preset
// added to config::Presets() needs a sentence here as well.
std::string presetDetail(std::string_view id) {
  if (id == "custom") return "Choose what happens for suspicious and for critical readers yourself.";
  if (id == "strict")
    return "Critical readers are frozen and the whole Mac is cut off from the network until you say so. Suspicious "
           "readers are frozen too: expect to confirm a few of your own apps at first.";
  if (id == "balanced")
    return "A critical reader (an unsigned program from Temp or Downloads, a script host, anything going through "
           "several apps' data) is frozen and cut off from the internet; the rest of your Mac stays online. Merely "
           "suspicious readers just alert you.";
  if (id == "alert") return "Tell you, and nothing else. QVL never touches a process or the network.";
  return {};
}

}  // namespace

int formWidth() { return std::min(ui::Width() - 2, 96); }

// Fields are bound to the wizard's members by address, while the Hide callbacks work out their
// condition from the current answers at every call. What is read directly here (the plan,
// syncNote, preselected, clipSup and minerSup) is taken once, so it must be set before this runs.
// The order of the push_back calls is the order of the pages, and the tests refer to pages by that
// number.
void buildForm(wizard& w) {
  const int W = formWidth();
  // No stored settings means a first install, which changes the first page, the learning choices
  // and the last page's wording.
  const bool first = !w.in.Cfg;
  const std::string name = w.in.User.Name;

  // The decoy list.
  int nameW = 0;
  // Measures only the decoys that can be planted, since the others get no row and would widen the
  // column for nothing.
  for (const auto& a : w.in.Plan)
    if (a.Available) nameW = std::max(nameW, ui::DisplayWidth(a.Spec.Name));
  std::vector<FieldOption> baitOpts;
  std::vector<std::string> left;
  for (const auto& a : w.in.Plan) {
    if (!a.Available) {
      // A decoy that cannot be planted is named with its reason in the page's description instead
      // of being offered.
      left.push_back(a.Spec.Name + " (" + a.Reason + ")");
      continue;
    }
    std::string tail;
    // Synced may be unset, so it is tested before the call; an unset one counts as not synced.
    const std::string synced = a.Spec.Synced ? a.Spec.Synced(w.in.User) : std::string();
    // One remark per row: the sync warning goes before the caveat, and that before the plain
    // description. The numbers taken off make all three end at W - 7. With W 96 and names 20 wide,
    // the remark gets 96 - 20 - 17 = 59 columns, and 20 + 2 for the gap + 5 for "syncs" + 3 for
    // the dot + 59 = 89.
    if (!synced.empty())
      tail = StyleWarn.Render("syncs") + StyleDim.Render(" · " + ui::Truncate(synced, W - nameW - 17));
    else if (!a.Spec.Caveat.empty())
      tail = StyleWarn.Render("opt-in") + StyleDim.Render(" · " + ui::Truncate(a.Spec.Caveat, W - nameW - 18));
    else
      tail = StyleDim.Render(ui::Truncate(a.Spec.Description, W - nameW - 9));
    baitOpts.push_back({ui::PadRight(a.Spec.Name, nameW) + "  " + tail, a.Spec.ID});
  }
  const std::string leftOut = JoinStrings(left, ", ");

  // The presets.
  int presetW = 0;
  // A pass of its own, because the widest name must be known before the first row is padded.
  for (const auto& p : config::Presets()) presetW = std::max(presetW, ui::DisplayWidth(p.Name));
  std::vector<FieldOption> presetOpts;
  for (const auto& p : config::Presets())
    presetOpts.push_back({ui::PadRight(p.Name, presetW) + "  " + StyleDim.Render(presetShort(p.ID)), p.ID});
  // Not one of config::Presets(), so it is added by hand. Page 5 compares the preset with this
  // same "custom" value.
  presetOpts.push_back({ui::PadRight("Custom", presetW) + "  " + StyleDim.Render("your own choice of actions"), "custom"});

  std::vector<FieldOption> actionOpts;
  // The description is what is shown; the bare action word is what ends up in warnActs and
  // critActs.
  for (const auto& a : responseActions()) actionOpts.push_back({config::Describe(a), a});

  std::vector<FieldOption> shieldOpts;
  for (const auto& c : virozurav::AllCategories()) {
    std::string label = c.Name;
    if (c.Recommended) label += StyleDim.Render("  recommended");
    if (!c.Warn.empty()) label += "  " + StyleDim.Render(c.Warn);
    shieldOpts.push_back({label, c.ID});
  }

  // The callbacks hold this plain pointer and are themselves stored in w.form, so they live inside
  // the record they point to.
  wizard* p = &w;
  auto keep = [p] { return p->mode == "keep"; };
  std::vector<ui::Group> g;

  // 1. Welcome and mode.
  {
    ui::Group grp;
    // A first install chooses between "recommended" and "custom", an existing one between "keep"
    // and "custom". Pages that test the mode rely on these exact values.
    if (first) {
      grp.Fields.push_back(Field::Note(
          "Let's set up your tripwires",
          fixed(noteText("QVL plants fake passwords, wallets and app data around your Mac. Nothing legitimate ever "
                         "reads them, so when something does, QVL freezes it, cuts its internet and tells you, before "
                         "your real data leaves.\n\n" +
                         StyleMuted.Render("Protecting ") + StyleText.Render(name) +
                         StyleMuted.Render("  ·  " + w.in.User.Profile)))));
      grp.Fields.push_back(Field::Select(
          "How would you like to set it up?", &w.mode,
          {{"Recommended  " +
                StyleDim.Render(fmt::format("{} baits · Balanced response · a few quick questions", w.preselected)),
            "recommended"},
           {"Customize    " + StyleDim.Render("pick baits, response, phone alerts and extras"), "custom"}}));
    } else {
      grp.Fields.push_back(Field::Note(
          "Change your setup",
          fixed(noteText("Quorvel is already installed for " + StyleText.Render(name) + ".\n" +
                         StyleMuted.Render("Your alerts, trusted programs and planted baits are kept either way.")))));
      grp.Fields.push_back(Field::Select(
          "What would you like to do?", &w.mode,
          {{"Keep my settings  " + StyleDim.Render("repair or upgrade the install, change nothing"), "keep"},
           {"Change settings   " + StyleDim.Render("baits, response, phone alerts, extras"), "custom"}}));
    }
    g.push_back(std::move(grp));
  }
  // 2. Cloud-synced folders.
  {
    auto f = Field::Confirm("Plant decoys in the folders that sync to the cloud too?", &w.sync, "Yes, plant them",
                            "No, leave those folders out");
    f.Description = fixed(w.syncNote);
    // Asked on the recommended road only. On the custom road page 3 lists the synced decoys with a
    // warning, and they can be unticked one by one.
    g.push_back({{f}, [p] { return !p->syncApplies(); }});
  }
  // 3. Decoys.
  {
    auto f = Field::MultiSelect("Which baits should QVL plant?", &w.opts.Baits, baitOpts);
    std::string d = "Every one is fake and harmless. The recommended ones are already ticked.";
    if (!left.empty())
      d += "\n" + StyleDim.Render("Left out so fake data never gets in the way of your real apps: " + leftOut + ".");
    f.Description = fixed(d);
    // Two rows more than there are options, up to 14: 4 baits give 6, and from 12 on the height
    // stays at 14.
    f.Height = std::min(static_cast<int>(baitOpts.size()) + 2, 14);
    // An empty list is refused here, so the custom road cannot leave this page with no decoy
    // ticked.
    f.CheckList = [](const std::vector<std::string>& v) -> Status {
      if (v.empty()) return Fail("pick at least one bait");
      return Ok();
    };
    g.push_back({{f}, [p] { return !p->custom(); }});
  }
  // 4. Response preset.
  {
    auto f = Field::Select("What should happen when something takes the bait?", &w.opts.Preset, presetOpts);
    // Unlike fixed(), this looks up the preset whenever it is called, so the text follows the
    // choice.
    f.Description = [p] { return presetDetail(p->opts.Preset); };
    g.push_back({{f}, [p] { return !p->custom(); }});
  }
  // 5. Custom responses.
  {
    auto warn = Field::MultiSelect("For SUSPICIOUS readers", &w.warnActs, actionOpts);
    warn.Description = fixed("Signed apps in user folders, scripting runtimes, Windows programs.");
    auto crit = Field::MultiSelect("For CRITICAL readers", &w.critActs, actionOpts);
    crit.Description =
        fixed("Unsigned programs in Temp/AppData/Downloads, script hosts, anything that sweeps several apps' data.");
    // Depends on the answer given one page earlier, so it is worked out at each call: choosing
    // "custom" on page 4 is what brings this page up.
    g.push_back({{warn, crit}, [p] { return !(p->custom() && p->opts.Preset == "custom"); }});
  }
  // 6. Learning mode.
  {
    std::vector<FieldOption> opts;
    // Offered only where there is a current setting to keep. The other values are the number of
    // days as text.
    if (!first) opts.push_back({"Keep the current setting", "keep"});
    opts.push_back({"3 days " + StyleDim.Render("recommended"), "3"});
    opts.push_back({"7 days", "7"});
    opts.push_back({"No, respond fully right away", "0"});
    auto f = Field::Select("Start in learning mode?", &w.learning, opts);
    f.Description = fixed(
        "Critical threats are stopped either way. Learning mode only holds back the response to merely suspicious "
        "programs for a few days, so your own apps just raise an alert you can answer with one click: \"It's "
        "mine\".");
    // Learning mode holds back the response to suspicious programs, so the question is skipped
    // when the choices so far give that tier no response.
    g.push_back({{f}, [p] { return !(p->custom() && p->warnResponds()); }});
  }
  // 7. Phone channel.
  {
    // The empty value stands for no phone alerts. It matches none of the four channel pages and
    // also hides the level page after them.
    auto f = Field::Select("Get alerts on your phone too?", &w.phoneKind,
                           {{"Not now", ""},
                            {"ntfy      " + StyleDim.Render("free app, no account: the easiest"), "ntfy"},
                            {"Discord   " + StyleDim.Render("a webhook into your server"), "discord"},
                            {"Pushover  " + StyleDim.Render("if you already use it"), "pushover"},
                            {"Email     " + StyleDim.Render("through your mail provider's SMTP"), "email"}});
    f.Description = fixed("They reach you when you're away, and still get out while the Mac is isolated.");
    // Asked on the recommended road as well as the custom one; only keeping the settings skips it.
    g.push_back({{f}, keep});
  }
  // Builds a Hide callback, so it is true when the page is not wanted. The kind is captured by
  // value because the parameter is gone once this returns. As phoneKind has one value, at most one
  // channel page shows.
  auto phoneIs = [p](std::string kind) { return [p, kind] { return p->mode == "keep" || p->phoneKind != kind; }; };
  // 8. ntfy.
  {
    auto note = Field::Note(
        "Phone alerts with ntfy",
        fixed(noteText(StyleOK.Render("1") + "  Install the free " + StyleText.Render("ntfy") +
                       " app from the App Store or Google Play.\n" + StyleOK.Render("2") + "  Tap " +
                       StyleText.Render("+") + " and subscribe to the topic below.\n" + StyleOK.Render("3") +
                       "  That's it. Setup ends by sending a test, so you'll know it works.")));
    auto topic = Field::Input("Topic", &w.ntfyTopic);
    topic.Description = fixed("Anyone who knows it can read your alerts, so keep it hard to guess.");
    topic.Check = required;
    auto srv = Field::Input("Server", &w.ntfyServer);
    srv.Check = serverCheck;
    // Has no check, since a public topic needs no token and the field may stay empty.
    auto tok = Field::Input("Access token", &w.ntfyToken);
    tok.Description = fixed("Only for protected topics on your own server.");
    tok.Masked = true;
    g.push_back({{note, topic, srv, tok}, phoneIs("ntfy")});
  }
  // 9. Discord.
  {
    auto f = Field::Input("Discord webhook URL", &w.discordURL);
    f.Description = fixed("Server Settings › Integrations › Webhooks › New Webhook › Copy Webhook URL");
    // Masked like a password: whoever has a Discord webhook's address can post through it.
    f.Masked = true;
    f.Check = [](const std::string& s) { return validURL(s); };
    g.push_back({{f}, phoneIs("discord")});
  }
  // 10. Pushover.
  {
    auto a = Field::Input("Pushover application token", &w.poToken);
    a.Masked = true;
    a.Check = required;
    auto b = Field::Input("Pushover user key", &w.poKey);
    b.Masked = true;
    b.Check = required;
    g.push_back({{a, b}, phoneIs("pushover")});
  }
  // 11. E-mail.
  {
    auto host = Field::Input("SMTP server", &w.email.Host);
    host.Placeholder = "smtp.example.com";
    host.Check = required;
    // The input edits text, so the port is kept in portText, apart from the rest of w.email, until
    // finish() reads it.
    auto port = Field::Input("Port", &w.portText);
    port.Description = fixed("587 = STARTTLS, 465 = TLS");
    port.Check = number;
    auto user = Field::Input("Username", &w.email.Username);
    auto pass = Field::Input("Password", &w.email.Password);
    pass.Masked = true;
    pass.Description = fixed("For Gmail and Outlook, an app password.");
    auto to = Field::Input("Send alerts to", &w.email.To);
    to.Check = email;
    g.push_back({{host, port, user, pass, to}, phoneIs("email")});
  }
  // 12. Phone level.
  {
    auto f = Field::Select("Which alerts should reach your phone?", &w.phoneLevel,
                           {{"Suspicious and critical " + StyleDim.Render("recommended"), "warn"},
                            {"Critical only", "critical"},
                            {"Everything this Mac shows you", "info"}});
    // The recommended road skips this even when a channel was chosen, and the level then stays at
    // its default.
    g.push_back({{f}, [p] { return !(p->custom() && !p->phoneKind.empty()); }});
  }
  // 13. Traps: only where this platform has one.
  {
    ui::Group grp;
    if (w.clipSup) grp.Fields.push_back(Field::Confirm("Catch clippers with a clipboard bait?", &w.clippers));
    if (w.minerSup) grp.Fields.push_back(Field::Confirm("Catch hidden crypto miners with a miner trap?", &w.miners));
    // With neither trap supported, the page is still added, with a blank note and a Hide that is
    // always true. That keeps the pages after it at the same numbers on every platform.
    if (grp.Fields.empty()) {
      grp.Fields.push_back(Field::Note("", nullptr));
      grp.Hide = [] { return true; };
    } else {
      grp.Hide = [p] { return !p->trapsApply(); };
    }
    g.push_back(std::move(grp));
  }
  // 14. VirOzurav.
  {
    auto f = Field::MultiSelect("Block harmful sites with VirOzurav?", &w.lists, shieldOpts);
    f.Description = fixed(
        "For every app on this Mac, VirOzurav blocks the sites on the lists you tick (public lists, updated daily). "
        "Space ticks a list; none ticked keeps it off. If QVL ever stops, your internet works as before.");
    // Not capped as the decoy page is: the list grows with the number of categories.
    f.Height = static_cast<int>(shieldOpts.size()) + 4;
    // May also show while keeping the settings, when the shield is new to the stored ones.
    g.push_back({{f}, [p] { return !p->shieldApplies(); }});
  }
  // 15. Canary tokens.
  {
    const std::string host(canary::kHostName);
    auto f = Field::Confirm("Add canary tokens?", &w.canary);
    f.Description = fixed(
        "QVL hides fake AWS keys and a tracking link inside your baits, made with the free " + host +
        " service. If a stealer gets away with your files and USES them later, you get an email, even if this Mac "
        "never got the chance to warn you.\n" +
        StyleDim.Render("Your email address is shared with " + host + "."));
    g.push_back({{f}, [p] { return !p->custom(); }});
  }
  // 16. Canary e-mail.
  {
    auto f = Field::Input("Email for canary alerts", &w.canaryEmail);
    f.Check = email;
    // Follows the answer on the page before, so declining the tokens also skips the address and
    // its check.
    g.push_back({{f}, [p] { return !(p->custom() && p->canary); }});
  }
  // 17. Recent files.
  {
    auto f = Field::Confirm("Keep baits out of your Recent files?", &w.recent);
    f.Description = fixed(
        "If you open a bait yourself, Windows lists it under Recent files, and apps like Copilot then read it. QVL "
        "removes those shortcuts automatically.");
    g.push_back({{f}, [p] { return !p->custom(); }});
  }
  // 18. Updates.
  {
    auto f = Field::Confirm("Keep Quorvel up to date automatically?", &w.autoUpdate, "Yes, automatically",
                            "No, I'll update myself");
    f.Description = fixed(
        "Once a day it checks QVL's update site and installs a new version, but only if the release is signed with "
        "QVL's release key and the download matches its signed checksum.");
    // Asked on both roads that change something, and when keeping only if the question is new to
    // the stored settings.
    g.push_back({{f}, [p] { return !p->updatesApply(); }});
  }
  // 19. Review and go.
  {
    // Built from facts() at each call rather than with fixed(), so the summary shows the answers
    // as they stand and not the defaults from when the form was made.
    auto note = Field::Note("Ready", [p] { return noteText(reviewSummary(p->facts())); });
    auto go = Field::Confirm(first ? "Install Quorvel?" : "Go ahead?", &w.final, first ? "Install" : "Apply", "Cancel");
    // No Hide callback means the page always shows, so every road ends with this confirmation.
    g.push_back({{note, go}, nullptr});
  }

  w.form.Groups = std::move(g);
  w.form.Keys = KeyMap();
  w.form.Look = ui::Theme();
  w.form.ShowHelp = true;
  // On a terminal of 2 columns or fewer W is not positive, and the form keeps the width it had.
  if (W > 0) w.form.Width = W;
}

}  // namespace qvl::wizard::detail
