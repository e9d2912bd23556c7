// The working answers, their defaults from the existing install, the finish
// step and the review of the last page.
#include <algorithm>
#include <array>
#include <charconv>
#include <optional>
#include <set>

#include <fmt/format.h>

#include "base/hooks.h"
#include "base/text.h"
#include "paths/paths.h"
#include "ui/ui.h"
#include "undo/undo.h"
#include "virozurav/virozurav.h"
#include "wizard/internal.h"

namespace qvl::wizard::detail {

namespace {

bool contains(const std::vector<std::string>& v, std::string_view s) {
  return std::find(v.begin(), v.end(), s) != v.end();
}

const config::PresetInfo* presetByID(std::string_view id) {
  for (const auto& p : config::Presets())
    if (p.ID == id) return &p;
  return nullptr;
}

// A hook, when set, replaces the real check of the system; undoSupported works the same way.
bool shieldSupported() { return ui::hooks::ShieldSupported ? ui::hooks::ShieldSupported() : virozurav::Supported(); }
bool undoSupported() {
  if (ui::hooks::UndoSupported) return ui::hooks::UndoSupported();
  return undo::sysDarwin().Supported().has_value();
}
// The pair is clipboard bait, then miner trap, the order newWizard unpacks it in. With no hook
// both are false and neither trap is offered.
std::pair<bool, bool> trapsSupported() {
  return ui::hooks::TrapsSupported ? ui::hooks::TrapsSupported() : std::pair{false, false};
}

}  // namespace

// Reads the whole text as a decimal number. from_chars refuses a leading plus, so it is skipped
// first: "+465" gives 465. Empty text, a lone "+", spaces, trailing letters and overflow all give
// nullopt, which finish() turns into 0.
std::optional<long long> parseInt(std::string_view s) {
  long long v = 0;
  const char* b = s.data();
  const char* e = s.data() + s.size();
  if (b != e && *b == '+') ++b;
  if (b == e) return std::nullopt;
  auto [end, ec] = std::from_chars(b, e, v);
  if (ec != std::errc() || end != e) return std::nullopt;
  return v;
}

const std::vector<std::string>& responseActions() {
  static const std::vector<std::string> acts = {config::kFreeze, config::kBlockProgram, config::kKill,
                                                config::kIsolate, config::kDisableAdapters};
  return acts;
}

std::string noteText(std::string_view s) {
  std::string out;
  for (char c : s) {
    // Puts a backslash before the characters Markdown would take as formatting, so "a_b" becomes
    // "a\_b". The backslash is in the set too, or one already in the text would swallow the next
    // character.
    if (c == '\\' || c == '_' || c == '*' || c == '`') out += '\\';
    out += c;
  }
  return out;
}

std::string randomWord() {
  // The alphabet must keep exactly 32 characters: the mask below gives 0 to 31, and 256 byte
  // values spread evenly over them. It leaves out l, o, 0 and 1, which are easily misread. A byte
  // of 37 gives index 5, the letter f.
  static constexpr std::string_view kAlphabet = "abcdefghijkmnpqrstuvwxyz23456789";
  std::array<uint8_t, 10> b{};
  RandomBytes(b);
  std::string out;
  for (uint8_t x : b) out += kAlphabet[x & 31];
  return out;
}

std::string presetShort(std::string_view id) {
  if (id == "alert") return "alerts only, never acts";
  if (id == "strict") return "critical: Mac isolated · suspicious: frozen";
  if (id == "balanced") return "critical readers frozen and cut off";
  // Reached for "custom" and also for any unknown ID, whereas presetLabel returns an empty string
  // for an unknown one.
  return "your own choice of actions";
}

std::string presetLabel(std::string_view id) {
  if (id == "alert") return "Alert only";
  if (id == "balanced") return "Balanced";
  if (id == "strict") return "Strict";
  if (id == "custom") return "Custom";
  return {};
}

// Keeps the order of list, and IDs in drop that aren't in list do no harm.
std::vector<std::string> without(const std::vector<std::string>& list, const std::vector<std::string>& drop) {
  std::vector<std::string> out;
  for (const auto& s : list)
    if (!contains(drop, s)) out.push_back(s);
  return out;
}

// Tells whether the warn tier triggers any action. A custom preset is judged by the ticked
// actions, the others by their own response table, and an unknown preset counts as not responding.
// finish() and the review use it to decide whether a learning period matters.
bool wizard::warnResponds() const {
  if (opts.Preset == "custom") return !warnActs.empty();
  const auto* p = presetByID(opts.Preset);
  if (!p) return false;
  auto it = p->Responses.find(config::kWarn);
  return it != p->Responses.end() && !it->second.empty();
}

// Fills all answers before any page is shown: first what the system supports, then the install
// options, then the form's fields, and buildForm last because it works on the filled wizard.
// Without stored settings the defaults apply. The input is copied into the wizard because finish()
// and facts() read it again later.
std::unique_ptr<wizard> newWizard(const WizardInput& in) {
  auto w = std::make_unique<wizard>();
  w->in = in;
  const config::Config* cfg = in.Cfg ? &*in.Cfg : nullptr;
  const config::Secrets sec = in.Secrets ? *in.Secrets : config::Secrets{};

  w->shieldSup = shieldSupported();
  w->undoSup = undoSupported();
  std::tie(w->clipSup, w->minerSup) = trapsSupported();
  w->trapQuestions = (w->clipSup ? 1 : 0) + (w->minerSup ? 1 : 0);
  w->undoOn = cfg && cfg->Undo.On;
  // These flags mark questions that the stored settings are too old to have answered. The limits
  // 5, 6 and 2 must match the ones used further down for the traps, the lists and the automatic
  // updates.
  w->trapsNew = cfg && cfg->Version < 5;
  w->shieldNew = cfg && cfg->Version < 6;
  w->updatesNew = cfg && cfg->Version < 2;

  install::Options& o = w->opts;
  o.Preset = "balanced";
  o.LearningDays = 3;
  o.PhoneMinTier = config::kWarn;
  o.CleanRecent = true;
  if (cfg) {
    if (!cfg->Preset.empty()) o.Preset = cfg->Preset;  // settings without one would fail the save
    o.CleanRecent = cfg->CleanRecent;
    o.PhoneMinTier = cfg->PhoneMinTier;
    // An existing install carries on with the learning period it has, so no new number of days is
    // set.
    o.KeepLearning = true;
    o.LearningDays = 0;
    // Baits with a path of their own are the user's custom ones and are passed on by path, apart
    // from the decoys picked by ID below.
    for (const auto& b : cfg->Baits)
      if (!b.Path.empty()) o.CustomBaits.push_back(b.Path);
  }

  // The preselection: stored decoys still available, and default decoys the
  // settings have never seen.
  std::set<std::string> stored;
  if (cfg)
    for (const auto& b : cfg->Baits) stored.insert(b.ID);
  for (const auto& a : in.Plan) {
    if (!a.Available) continue;
    // A default decoy added in settings version 4 is picked for settings at version 3, which
    // couldn't have known it. Settings at version 5 that don't list it keep it out, since it was
    // available and isn't stored.
    const bool pick = cfg ? (stored.contains(a.Spec.ID) || (a.Spec.Default && cfg->Version < a.Spec.Since))
                          : a.Spec.Default;
    if (pick) o.Baits.push_back(a.Spec.ID);
  }
  w->preselected = static_cast<int>(o.Baits.size());
  // Works on the preselected baits. syncIDs names those that finish() drops again in recommended
  // mode if sync is off.
  std::tie(w->syncNote, w->syncIDs) =
      baits::SyncNote(in.Plan, std::set<std::string>(o.Baits.begin(), o.Baits.end()), in.User);

  // "keep" needs stored settings; a first install starts as "recommended", and in.Custom has an
  // effect only on an existing install.
  w->mode = !cfg ? "recommended" : in.Custom ? "custom" : "keep";
  if (cfg && cfg->Preset == "custom") {
    // A tier missing from the stored responses means no actions, the same form finish() writes
    // back.
    auto get = [&](const config::Tier& t) {
      auto it = cfg->Responses.find(t);
      return it == cfg->Responses.end() ? std::vector<std::string>{} : it->second;
    };
    w->warnActs = get(config::kWarn);
    w->critActs = get(config::kCritical);
  } else {
    w->critActs = {config::kFreeze, config::kBlockProgram};
  }
  w->learning = cfg ? "keep" : std::to_string(o.LearningDays);
  w->phoneKind = sec.Phone.Kind;
  w->ntfyServer = sec.Phone.Ntfy.Server.empty() ? std::string(config::kPublicNtfy) : sec.Phone.Ntfy.Server;
  // A topic is ready even before ntfy is chosen. On a public ntfy server whoever knows the topic
  // name can read it, so the default is random rather than fixed.
  w->ntfyTopic = sec.Phone.Ntfy.Topic.empty() ? "qvl-" + ToLower(randomWord()) : sec.Phone.Ntfy.Topic;
  w->ntfyToken = sec.Phone.Ntfy.Token;
  w->discordURL = sec.Phone.Discord.WebhookURL;
  w->poToken = sec.Phone.Pushover.AppToken;
  w->poKey = sec.Phone.Pushover.UserKey;
  w->email = sec.Phone.Email;
  // The port is kept as text while it is edited; finish() turns it into a number.
  w->portText = sec.Phone.Email.Port != 0 ? std::to_string(sec.Phone.Email.Port) : "587";
  w->phoneLevel = o.PhoneMinTier;
  if (!cfg || cfg->Version < 5) {
    w->clippers = w->miners = true;
  } else {
    w->clippers = cfg->ClipboardBait;
    w->miners = cfg->MinerTrap;
  }
  // Settings that already know the shield but have it off get no lists here, so the defaults don't
  // turn it on unasked.
  if (!cfg || cfg->Version < 6) w->lists = virozurav::DefaultCategories();
  else if (cfg->VirOzurav.On) w->lists = virozurav::NormalizeCategories(cfg->VirOzurav.Categories);
  w->canary = !sec.Canary.Email.empty();
  w->canaryEmail = sec.Canary.Email;
  w->recent = o.CleanRecent;
  w->autoUpdate = !cfg || cfg->Version < 2 ? true : cfg->AutoUpdate;
  // finish() returns early without this. It is set here because KeepOptions calls finish() without
  // running the form.
  w->final = true;
  buildForm(*w);
  return w;
}

// Turns the answers into install options, working on a copy so that it can be called again. The
// bool is false when the answers aren't final, and the options are then just the unfinished ones.
std::pair<install::Options, bool> wizard::finish() const {
  install::Options o = opts;
  if (!final) return {o, false};
  // An unset optional means the question wasn't asked. Only questions that apply fill theirs
  // below, and they do so even for a "no", which keeps a refusal apart from no answer.
  o.ClipboardBait.reset();
  o.MinerTrap.reset();
  o.VirOzurav.reset();
  o.Undo.reset();
  if (shieldApplies()) o.VirOzurav = virozurav::NormalizeCategories(lists);
  if (trapsApply()) {
    if (clipSup) o.ClipboardBait = clippers;
    if (minerSup) o.MinerTrap = miners;
  }
  const config::Secrets sec = in.Secrets ? *in.Secrets : config::Secrets{};
  // Keeping the settings takes phone and canary from the stored secrets, not from the form's
  // fields. Responses are copied only for a custom preset, because the named presets bring their
  // own. Returning here skips all the edits below.
  if (mode == "keep" && in.Cfg) {
    if (in.Cfg->Preset == "custom") o.Responses = in.Cfg->Responses;
    o.Phone = sec.Phone;
    o.CanaryEmail = sec.Canary.Email;
    o.AutoUpdate = autoUpdate;
    return {o, true};
  }
  if (o.Preset == "custom") {
    config::Responses r;
    // A tier without actions is left out of the map instead of stored as an empty list.
    if (!warnActs.empty()) r[config::kWarn] = warnActs;
    if (!critActs.empty()) r[config::kCritical] = critActs;
    o.Responses = r;
  }
  if (mode == "recommended" && !sync) o.Baits = without(o.Baits, syncIDs);
  std::string choice = learning;
  // Learning only matters if the warn tier acts, and the recommended path doesn't use it. So a
  // first install in recommended mode turns its "3" into "0", while a custom one whose warn tier
  // acts keeps 3 days. "keep" is left alone.
  if ((mode == "recommended" || !warnResponds()) && choice != "keep") choice = "0";
  if (choice == "keep") {
    o.KeepLearning = true;
  } else {
    o.KeepLearning = false;
    o.LearningDays = parseInt(choice).value_or(0);
  }
  o.PhoneMinTier = phoneLevel;
  o.CleanRecent = recent;
  o.AutoUpdate = autoUpdate;
  // Starting from an empty config means only the chosen service's details are saved; what was
  // typed or stored for another service is dropped. An empty kind leaves the phone off.
  o.Phone = config::PhoneConfig{};
  o.Phone.Kind = phoneKind;
  if (phoneKind == "ntfy") {
    o.Phone.Ntfy.Server = std::string(TrimSpace(ntfyServer));
    o.Phone.Ntfy.Topic = std::string(TrimSpace(ntfyTopic));
    o.Phone.Ntfy.Token = ntfyToken;
  } else if (phoneKind == "email") {
    o.Phone.Email = email;
    o.Phone.Email.Port = static_cast<int>(parseInt(portText).value_or(0));
    // Port 465 speaks TLS from the first byte, while 587 starts in plain text and upgrades.
    // Unreadable port text gives 0. This comes after the email copy, which would otherwise
    // overwrite the port.
    o.Phone.Email.ImplicitTLS = o.Phone.Email.Port == 465;
    o.Phone.Email.Host = std::string(TrimSpace(email.Host));
    o.Phone.Email.To = std::string(TrimSpace(email.To));
  } else if (phoneKind == "discord") {
    o.Phone.Discord.WebhookURL = std::string(TrimSpace(discordURL));
  } else if (phoneKind == "pushover") {
    o.Phone.Pushover.AppToken = std::string(TrimSpace(poToken));
    o.Phone.Pushover.UserKey = std::string(TrimSpace(poKey));
  }
  // The address is saved only if the canary is ticked and custom() holds, so a leftover tick from
  // another path saves nothing.
  o.CanaryEmail = canary && custom() ? std::string(TrimSpace(canaryEmail)) : std::string();
  return {o, true};
}

// Gathers what the review shows into plain values, so reviewSummary can be run without a wizard.
reviewFacts wizard::facts() const {
  reviewFacts f;
  f.mode = mode;
  f.count = static_cast<int>(opts.Baits.size() + opts.CustomBaits.size());
  f.preset = opts.Preset;
  f.phoneKind = phoneKind;
  f.ntfyTopic = ntfyTopic;
  f.canaryRow = (canary && custom()) || (mode == "keep" && !canaryEmail.empty());
  f.autoUpdate = autoUpdate;
  f.learning = learning;
  f.learningMatters = warnResponds();
  trapAnswers& t = f.traps;
  t.asked = trapsApply();
  t.clippersSupported = clipSup;
  t.minersSupported = minerSup;
  t.shieldSupported = shieldSup;
  t.undoSupported = undoSup;
  t.shieldAsked = shieldApplies();
  t.undo = undoOn;
  t.clippers = clippers;
  t.miners = miners;
  // If the trap questions weren't asked, the review shows what is stored rather than the form's
  // starting values. The lists below follow the same rule, and stay empty when the shield is off.
  if (!t.asked && in.Cfg) {
    t.clippers = in.Cfg->ClipboardBait;
    t.miners = in.Cfg->MinerTrap;
  }
  if (t.shieldAsked) t.lists = lists;
  else if (in.Cfg && in.Cfg->VirOzurav.On) t.lists = in.Cfg->VirOzurav.Categories;
  return f;
}

// A row appears only for what the system supports, so an unsupported feature isn't shown as "off".
std::vector<std::pair<std::string, std::string>> rows(const trapAnswers& t) {
  std::vector<std::pair<std::string, std::string>> r;
  auto onOff = [](bool on) { return on ? std::string("on") : ui::StyleDim.Render("off"); };
  if (t.clippersSupported) r.push_back({"Clippers", onOff(t.clippers)});
  if (t.minersSupported) r.push_back({"Miners", onOff(t.miners)});
  if (t.undoSupported)
    r.push_back({"Ransomware undo",
                 t.undo ? "on" + ui::StyleDim.Render("  ·  copies of your disk, to put files back after a catch")
                        : ui::StyleDim.Render("off  ·  uses disk space; if you want it: ") +
                              ui::StyleAccent.Render("qvl undo on")});
  if (t.shieldSupported) {
    std::vector<std::string> names;
    // IDs without a known category are left out, and if no name remains the row reads as off.
    for (const auto& id : virozurav::NormalizeCategories(t.lists))
      if (const auto* c = virozurav::CategoryByID(id)) names.push_back(ToLower(c->Name));
    r.push_back({"VirOzurav", !names.empty() ? "blocks " + JoinStrings(names, ", ")
                                             : ui::StyleDim.Render("off  ·  turn on later with ") +
                                                   ui::StyleAccent.Render("qvl virozurav on")});
  }
  return r;
}

std::string reviewSummary(const reviewFacts& f) {
  const auto extras = rows(f.traps);
  if (f.mode == "keep") {
    std::string s = "QVL will be reinstalled in place with your current settings:\n" +
                    ui::StyleDim.Render(
                        "program files, the background service, Windows auditing and your baits are checked and "
                        "repaired.");
    // The rows are added only when something new was asked; otherwise keeping the settings changes
    // none of them.
    if (f.traps.asked || f.traps.shieldAsked) s += "\n\nAnd from now on:\n" + ui::KV(extras);
    return s;
  }
  std::vector<std::pair<std::string, std::string>> kv;
  kv.push_back({"Baits", fmt::format("{} fake files and app profiles", f.count)});
  kv.push_back({"Response", presetLabel(f.preset) + ui::StyleDim.Render("  ·  " + presetShort(f.preset))});
  // The row is left out when learning has no effect or no number of days was chosen: "0" and
  // "keep" show nothing, "3" shows "3 days".
  if (f.learningMatters && f.mode == "custom" && f.learning != "0" && f.learning != "keep")
    kv.push_back({"Learning", f.learning + " days" +
                                  ui::StyleDim.Render("  ·  critical threats are stopped from the start")});
  if (f.phoneKind.empty()) {
    kv.push_back({"Phone", ui::StyleDim.Render("off  ·  turn on later with ") + ui::StyleAccent.Render("qvl configure")});
  } else {
    // The kind isn't empty here, so reading its first letter is valid. "discord" becomes
    // "Discord"; the cast is needed because toupper is undefined for negative char values.
    std::string v = f.phoneKind == "ntfy" ? "ntfy, topic " + f.ntfyTopic
                                          : std::string(1, static_cast<char>(std::toupper(
                                                               static_cast<unsigned char>(f.phoneKind[0])))) +
                                                f.phoneKind.substr(1);
    kv.push_back({"Phone", v + ui::StyleDim.Render("  ·  a test is sent at the end")});
  }
  if (f.canaryRow) kv.push_back({"Canary", "on"});
  for (const auto& r : extras) kv.push_back(r);
  kv.push_back({"Updates", f.autoUpdate ? "automatic" + ui::StyleDim.Render("  ·  signed releases only")
                                        : "manual" + ui::StyleDim.Render("  ·  ") + ui::StyleAccent.Render("qvl update")});
  kv.push_back({"Installs to", paths::InstallDir()});
  return ui::KV(kv);
}

}  // namespace qvl::wizard::detail

namespace qvl::wizard {

// Gives the options for reinstalling without questions: the wizard's starting answers go straight
// through finish(), and whatever the user would have had to agree to is taken out again.
install::Options KeepOptions(const WizardInput& in) {
  auto w = detail::newWizard(in);
  auto [o, ok] = w->finish();
  (void)ok;
  // newWizard turns automatic updates on for settings below version 2. Nobody was asked here, so
  // the stored value is put back.
  if (in.Cfg) o.AutoUpdate = in.Cfg->AutoUpdate;
  // finish() may have filled these from defaults, for example both traps for settings below
  // version 5. Clearing them marks the questions as not asked.
  o.ClipboardBait.reset();
  o.MinerTrap.reset();
  o.VirOzurav.reset();
  o.Undo.reset();
  return o;
}

}  // namespace qvl::wizard
