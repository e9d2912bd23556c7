// The settings screen: every setting the app can change with the choices it
// offers. Secrets never leave through it: the phone channel's topic is masked
// and its tokens, keys, webhook address and password become flags or a host.
#include "appapi/viewrec.h"
#include "autopsy/scanner.h"

namespace qvl::appapi::detail {

// Builds the JSON text of the settings screen from one Source. The records hold what the page may
// see, and a table for each maps its fields to JSON names. Settings fills the main record,
// moreSettings adds the phone, canary, response, undo and tray parts, and Text turns the finished
// record into the reply. Secrets are reduced while the records are filled: by the time anything is
// written, the topic is masked and tokens and passwords are mere flags.
struct PhoneNtfy {
  std::string server, topic;
  bool hasToken = false;
};

struct PhoneDiscord {
  // Just the host name of the webhook address, since whoever holds the full address can post to
  // the channel.
  std::string host;
};

struct PhonePushover {
  // True when both the app token and the user key are present; one alone leaves it false.
  bool set = false;
};

struct PhoneEmail {
  std::string host;
  int port = 0;
  bool implicitTls = false;
  std::string username;
  bool hasPassword = false;
  std::string from, to;
};

// At most one of the four channel records is set, chosen by the kind in the secrets. Without
// secrets or without a channel they all stay empty.
struct PhoneView {
  bool on = false;
  std::string via, describe, minTier;
  std::optional<PhoneNtfy> ntfy;
  std::optional<PhoneDiscord> discord;
  std::optional<PhonePushover> pushover;
  std::optional<PhoneEmail> email;
  std::string problem;
  bool weekly = false;
};

struct CanaryTokenRec {
  std::string kind, bait, label;
};

struct CanaryView {
  // Derived from tokens: on when at least one exists, so an email alone doesn't turn it on.
  bool on = false;
  std::string email;
  std::vector<CanaryTokenRec> tokens;
};

struct ResponsesRec {
  std::vector<std::string> info, warn, critical;
};

struct ActionOption {
  std::string id, says;
};

struct TrayView {
  bool supported = false, on = false, openAtStartup = false;
};

struct SettingsView {
  int schema = 1;
  std::string preset;
  std::vector<PresetOptionRec> presets;
  bool instant = false, recorder = false, agents = false;
  Switchable clipboard, miners;
  // Holds JSON that the shield's view has already written, so its fields have no table here.
  jsonf::RawJSON virozurav;
  PhoneView phone;
  UpdateView update;
  bool learning = false;
  std::vector<std::string> absent;
  // Filled while learning is on and otherwise left empty, in which case its table entry omits it.
  Time learningUntil;
  bool learningMatters = false;
  ResponsesRec responses;
  std::vector<ActionOption> actions;
  bool cleanRecent = false;
  CanaryView canary;
  jsonf::RawJSON undo;
  TrayView tray;
};

}  // namespace qvl::appapi::detail

// A new record needs both a line here and a Get definition below.
QVL_VIEW_TABLE(PhoneNtfy)
QVL_VIEW_TABLE(PhoneDiscord)
QVL_VIEW_TABLE(PhonePushover)
QVL_VIEW_TABLE(PhoneEmail)
QVL_VIEW_TABLE(PhoneView)
QVL_VIEW_TABLE(CanaryTokenRec)
QVL_VIEW_TABLE(CanaryView)
QVL_VIEW_TABLE(ResponsesRec)
QVL_VIEW_TABLE(ActionOption)
QVL_VIEW_TABLE(TrayView)
QVL_VIEW_TABLE(SettingsView)

namespace qvl::jsonf {

using namespace qvl::appapi::detail;

// The table is a function-local static, built on first use and shared by later calls; the other
// tables work the same way. A field reaches the JSON through its entry, so a field added to a
// record needs one too.
const Table<PhoneNtfy>& TableOf<PhoneNtfy>::Get() {
  static const Table<PhoneNtfy> t = {F("server", &PhoneNtfy::server), F("topic", &PhoneNtfy::topic),
                                     F("hasToken", &PhoneNtfy::hasToken)};
  return t;
}

const Table<PhoneDiscord>& TableOf<PhoneDiscord>::Get() {
  static const Table<PhoneDiscord> t = {F("host", &PhoneDiscord::host)};
  return t;
}

const Table<PhonePushover>& TableOf<PhonePushover>::Get() {
  static const Table<PhonePushover> t = {F("set", &PhonePushover::set)};
  return t;
}

const Table<PhoneEmail>& TableOf<PhoneEmail>::Get() {
  static const Table<PhoneEmail> t = {
      F("host", &PhoneEmail::host),
      F("port", &PhoneEmail::port),
      F("implicitTls", &PhoneEmail::implicitTls),
      F("username", &PhoneEmail::username),
      F("hasPassword", &PhoneEmail::hasPassword),
      F("from", &PhoneEmail::from, Mode::OmitEmpty),
      F("to", &PhoneEmail::to),
  };
  return t;
}

const Table<PhoneView>& TableOf<PhoneView>::Get() {
  // The channel records are optional members and go through Opt, unlike the plain fields around
  // them.
  static const Table<PhoneView> t = {
      F("on", &PhoneView::on),
      F("via", &PhoneView::via, Mode::OmitEmpty),
      F("describe", &PhoneView::describe, Mode::OmitEmpty),
      F("minTier", &PhoneView::minTier),
      Opt("ntfy", &PhoneView::ntfy),
      Opt("discord", &PhoneView::discord),
      Opt("pushover", &PhoneView::pushover),
      Opt("email", &PhoneView::email),
      F("problem", &PhoneView::problem, Mode::OmitEmpty),
      F("weekly", &PhoneView::weekly),
  };
  return t;
}

const Table<CanaryTokenRec>& TableOf<CanaryTokenRec>::Get() {
  static const Table<CanaryTokenRec> t = {F("kind", &CanaryTokenRec::kind), F("bait", &CanaryTokenRec::bait),
                                          F("label", &CanaryTokenRec::label)};
  return t;
}

const Table<CanaryView>& TableOf<CanaryView>::Get() {
  static const Table<CanaryView> t = {F("on", &CanaryView::on), F("email", &CanaryView::email, Mode::OmitEmpty),
                                      F("tokens", &CanaryView::tokens, Mode::AlwaysSet)};
  return t;
}

const Table<ResponsesRec>& TableOf<ResponsesRec>::Get() {
  static const Table<ResponsesRec> t = {F("info", &ResponsesRec::info, Mode::AlwaysSet),
                                        F("warn", &ResponsesRec::warn, Mode::AlwaysSet),
                                        F("critical", &ResponsesRec::critical, Mode::AlwaysSet)};
  return t;
}

const Table<ActionOption>& TableOf<ActionOption>::Get() {
  static const Table<ActionOption> t = {F("id", &ActionOption::id), F("says", &ActionOption::says)};
  return t;
}

const Table<TrayView>& TableOf<TrayView>::Get() {
  static const Table<TrayView> t = {F("supported", &TrayView::supported), F("on", &TrayView::on),
                                    F("openAtStartup", &TrayView::openAtStartup)};
  return t;
}

const Table<SettingsView>& TableOf<SettingsView>::Get() {
  static const Table<SettingsView> t = {
      F("schema", &SettingsView::schema),
      F("preset", &SettingsView::preset),
      F("presets", &SettingsView::presets, Mode::AlwaysSet),
      F("instant", &SettingsView::instant),
      F("recorder", &SettingsView::recorder),
      F("agents", &SettingsView::agents),
      F("clipboard", &SettingsView::clipboard),
      F("miners", &SettingsView::miners),
      F("virozurav", &SettingsView::virozurav),
      F("phone", &SettingsView::phone),
      F("update", &SettingsView::update),
      F("learning", &SettingsView::learning),
      F("absent", &SettingsView::absent, Mode::AlwaysSet),
      F("learningUntil", &SettingsView::learningUntil, Mode::OmitEmpty),
      F("learningMatters", &SettingsView::learningMatters),
      F("responses", &SettingsView::responses),
      F("actions", &SettingsView::actions, Mode::AlwaysSet),
      F("cleanRecent", &SettingsView::cleanRecent),
      F("canary", &SettingsView::canary),
      F("undo", &SettingsView::undo),
      F("tray", &SettingsView::tray),
  };
  return t;
}

}  // namespace qvl::jsonf

namespace qvl::appapi {

namespace detail {

namespace {

// The actions a tier can be given, in the order the settings offer them.
constexpr std::string_view kResponseActions[] = {"freeze", "block-program", "kill", "isolate", "disable-adapters"};

std::string WithoutTrailingSlash(std::string_view s) {
  // Cuts one slash at most, so a text ending in two keeps one.
  if (s.ends_with('/')) s.remove_suffix(1);
  return std::string(s);
}

// Eight asterisks, and the last two bytes of a topic longer than 9 bytes.
std::string MaskedTopic(const std::string& topic) {
  std::string out = "********";
  // The number of asterisks is fixed and doesn't tell the topic's length. The 9-byte "qvl-topic"
  // shows asterisks alone, while the 10-byte "qvl-topics" adds "cs"; with a short topic two bytes
  // would give away too much of it.
  if (topic.size() > 9) out += topic.substr(topic.size() - 2);
  return out;
}

std::vector<std::string> ActionsOf(const config::Config& cfg, const std::string& tier) {
  auto it = cfg.Responses.find(tier);
  // A tier the settings don't mention gives an empty list, the same as one with no actions.
  return it == cfg.Responses.end() ? std::vector<std::string>{} : it->second;
}

PhoneView phoneView(const Source& src) {
  const auto& cfg = ConfigOf(src);
  PhoneView p;
  p.on = !src.PhoneVia.empty();
  p.via = src.PhoneVia;
  p.minTier = cfg.PhoneMinTier.empty() ? "warn" : cfg.PhoneMinTier;
  p.weekly = cfg.WeeklySummary;
  // Without secrets the view stops at the basics: PhoneVia still tells that a channel is on, but
  // its description, problem and details stay empty.
  if (!src.Secrets || src.PhoneVia.empty()) return p;
  const auto& ph = src.Secrets->Phone;
  p.describe = ph.Describe();
  p.problem = ph.SendProblem();
  p.on = true;
  // The kind in the secrets replaces PhoneVia, so via agrees with the branch taken below. A kind
  // that matches no branch leaves all the channel records empty.
  p.via = ph.Kind;
  if (ph.Kind == "ntfy") {
    // PhoneNtfy is filled by position: server, masked topic, then whether a token exists. The
    // token itself isn't copied.
    p.ntfy = PhoneNtfy{WithoutTrailingSlash(ph.Ntfy.Server.empty() ? config::kPublicNtfy : ph.Ntfy.Server),
                       MaskedTopic(ph.Ntfy.Topic), !ph.Ntfy.Token.empty()};
  } else if (ph.Kind == "email") {
    const auto& e = ph.Email;
    p.email = PhoneEmail{e.Host, e.Port, e.ImplicitTLS, e.Username, !e.Password.empty(), e.From, e.To};
  } else if (ph.Kind == "discord") {
    p.discord = PhoneDiscord{autopsy::urlHostname(ph.Discord.WebhookURL)};
  } else if (ph.Kind == "pushover") {
    p.pushover = PhonePushover{!ph.Pushover.AppToken.empty() && !ph.Pushover.UserKey.empty()};
  }
  return p;
}

// Expects v.learning to be set already, as it decides whether the end of learning is shown.
void moreSettings(const Source& src, SettingsView& v) {
  const auto& cfg = ConfigOf(src);
  if (v.learning) v.learningUntil = cfg.LearningUntil;
  v.learningMatters = cfg.LearningMatters();
  // Filled by position, so the order must match the fields of ResponsesRec; a swap would still
  // compile and show a tier's actions under another.
  v.responses = {ActionsOf(cfg, config::kInfo), ActionsOf(cfg, config::kWarn), ActionsOf(cfg, config::kCritical)};
  for (auto id : kResponseActions) v.actions.push_back({std::string(id), config::Describe(id)});
  v.cleanRecent = cfg.CleanRecent;
  // Replaces the whole phone record, including the on and via that Settings put there before the
  // call.
  v.phone = phoneView(src);
  if (src.Secrets) {
    v.canary.email = src.Secrets->Canary.Email;
    // Kind, bait ID and a label are copied from each token; whatever else is stored with it stays
    // out of the view.
    for (const auto& t : src.Secrets->Canary.Tokens) v.canary.tokens.push_back({t.Kind, t.BaitID, CanaryLabel(t.Kind)});
    v.canary.on = !v.canary.tokens.empty();
  }
  v.undo = {undo::MarshalStatus(src.undoStatus())};
  // Filled by position as supported, on, openAtStartup. All three are bools, so a wrong order
  // would go unnoticed by the compiler.
  v.tray = {src.TraySupported, cfg.TrayOn(), cfg.OpenAtStartup};
}

}  // namespace

}  // namespace detail

std::string Settings(const Source& src) {
  using namespace detail;
  const auto& cfg = ConfigOf(src);
  SettingsView v;
  v.preset = PresetOf(cfg).id;
  v.update = updateView(src);
  v.learning = cfg.Learning(src.Now);
  v.instant = cfg.InstantFreeze;
  // These two are stored as opt-outs and shown as opt-ins, hence the negation: NoRecorder false
  // shows the recorder as on.
  v.recorder = !cfg.NoRecorder;
  v.agents = !cfg.NoAgentTrust;
  // Pairs what the settings ask for with what this system supports, so a feature can be shown as
  // on yet unavailable.
  v.clipboard = {cfg.ClipboardBait, src.ClipboardSupported};
  v.miners = {cfg.MinerTrap, src.MinersSupported};
  v.phone.on = !src.PhoneVia.empty();
  v.phone.via = src.PhoneVia;
  v.presets = PresetOptionsRec();
  v.virozurav = {src.VirOzurav().JSON()};
  // Must come after v.learning is set above, or learningUntil would stay empty during learning.
  moreSettings(src, v);
  return Text(v);
}

}  // namespace qvl::appapi
