#include "core/actor.h"

#include <utility>

#include "base/hooks.h"
#include "base/text.h"
#include "base/jsonf.h"

namespace qvl::jsonf {

template <>
struct TableOf<app::Event> {
  static constexpr const char* kName = "Event";
  static const Table<app::Event>& Get() {
    static const Table<app::Event> t = {F("event", &app::Event::event), F("text", &app::Event::text),
                                        F("time", &app::Event::time)};
    return t;
  }
};

template <>
struct TableOf<app::Progress> {
  static constexpr const char* kName = "Progress";
  static const Table<app::Progress>& Get() {
    using P = app::Progress;
    static const Table<P> t = {F("running", &P::running), F("kind", &P::kind, Mode::OmitEmpty),
                               F("events", &P::events, Mode::AlwaysSet)};
    return t;
  }
};

// The details go out as the JSON text they hold; the private part never does.
template <>
struct TableOf<app::ActionResult> {
  static constexpr const char* kName = "Result";
  static const Table<app::ActionResult>& Get() {
    using R = app::ActionResult;
    static const Table<R> t = {
        F("ok", &R::ok),
        F("message", &R::message),
        Field<R>{"details", Mode::OmitEmpty, false, [](const R& r) { return r.details.empty(); },
                 [](const R& r) { return Codec<RawJSON>::Put(RawJSON{r.details}); },
                 [](const Json& j, R& r, std::string_view) {
                   r.details = Dump(j, -1);
                   return Ok();
                 }},
    };
    return t;
  }
};

}  // namespace qvl::jsonf

namespace qvl::app {
namespace {

using jsonf::Json;

// The value of `key` in `obj`: the exact key first, then one that differs
// only in case; nullptr when absent.
const Json* member(const Json& obj, std::string_view key) {
  if (auto it = obj.find(std::string(key)); it != obj.end()) return &*it;
  for (auto it = obj.begin(); it != obj.end(); ++it)
    if (EqualFold(it.key(), key)) return &*it;
  return nullptr;
}

std::string str(const Json& obj, std::string_view key) {
  const Json* v = member(obj, key);
  return v && v->is_string() ? v->get<std::string>() : "";
}

// The most an ID or argument may hold before it is sent, and the plain
// output lines kept for an error.
constexpr size_t kMaxActText = 8192;
constexpr size_t kMaxPlain = 20;

ActionResult failed(std::string message) { return ActionResult{.ok = false, .message = std::move(message)}; }

// The text of the innermost refusal in `err`, when it is or wraps one.
std::optional<std::string> refusalText(const Error& err) {
  if (!IsRefusal(err)) return std::nullopt;
  const Error* found = &err;
  for (const Error* e = &err; e; e = Unwrap(*e))
    if (e->Kind() == ErrKind::Refusal) found = e;
  return found->Text();
}

std::string firstLine(std::string_view text) { return std::string(text.substr(0, text.find('\n'))); }

// The private key of a bait address never reaches the page: it is shown in
// a window of its own, and the page learns only that it was.
ActionResult keepKey(ActionResult r) {
  if (!r.ok) return r;
  const ActionResult failed{.ok = false, .message = "QVL didn't give the key back as expected."};
  auto j = jsonf::Parse(r.details);
  if (!j || !j->is_object()) return failed;
  for (const char* k : {"address", "coin", "key", "how"})
    if (const Json* v = member(*j, k); v && !v->is_null() && !v->is_string()) return failed;
  const std::string address = str(*j, "address"), coin = str(*j, "coin"), key = str(*j, "key"), how = str(*j, "how");
  if (key.empty()) return failed;
  Json details = Json::object();
  details["address"] = address;
  details["coin"] = coin;
  details["shown"] = true;
  return ActionResult{
      .ok = true,
      .message = "The key is shown in a window of its own. Anyone with it can take what's sent to that address: "
                 "don't share it.",
      .details = jsonf::Dump(details, -1),
      .Private = app::Private{.Title = "Private key of a bait address",
                      .Text = "Bait address " + address + " (" + coin + ")\n\nPrivate key:\n" + key + "\n\n" + how +
                              "\nAnyone with this key can take what's there: don't share it."},
  };
}

// Canary-token links work as passwords: they leave the message and the
// details and are shown in a window of their own.
ActionResult keepLinks(ActionResult r) {
  std::vector<std::string> links;
  if (auto j = jsonf::Parse(r.details); j && j->is_object())
    if (const Json* v = member(*j, "canaryLinks"); v && v->is_array()) {
      for (const Json& l : *v) {
        if (!l.is_string() && !l.is_null()) {
          links.clear();
          break;
        }
        links.push_back(l.is_string() ? l.get<std::string>() : "");
      }
    }
  std::vector<std::string> kept;
  for (auto& l : Split(r.message, "\n"))
    if (l.find("://") == std::string::npos) kept.push_back(std::move(l));
  const std::string message = JoinStrings(kept, "\n");
  if (links.empty()) return ActionResult{.ok = r.ok, .message = message};
  Json details = Json::object();
  details["canaryLinks"] = links.size();
  details["shown"] = true;
  std::string text =
      "QVL is uninstalled, but the canary tokens it made still alert until you turn them off. Open each link in your "
      "browser:\n\n";
  for (const auto& l : links) text += l + "\n";
  text += "\nAnyone with one of these links can manage that token: keep them to yourself.";
  return ActionResult{
      .ok = r.ok,
      .message = message + "\nYour canary tokens' links are shown in a window of their own: open each to turn its "
                           "token off.",
      .details = jsonf::Dump(details, -1),
      .Private = app::Private{.Title = "Turn off your canary tokens", .Text = std::move(text)},
  };
}

}  // namespace

std::chrono::milliseconds Actor::Limit(std::string_view kind) {
  static const std::pair<std::string_view, int> limits[] = {
      {"test", 90},          {"miners-test", 90},   {"clipboard-test", 90}, {"kill", 240},
      {"uninstall", 300},    {"doctor-fix", 300},   {"autopsy-now", 300},   {"bait-rename", 300},
      {"bait-replant", 300}, {"undo", 600},         {"undo-now", 600},      {"undo-preview", 600},
      {"virozurav-update", 660}, {"update", 960},   {"undo-restore", 7200},
  };
  for (const auto& [k, s] : limits)
    if (k == kind) return std::chrono::seconds(s);
  return std::chrono::seconds(120);
}

Result<ActionResult> ParseResult(std::string_view line) {
  line = TrimSpace(line);
  if (line.empty()) return Fail("no result");
  auto j = jsonf::Parse(line);
  if (!j) return Fail(j.error());
  if (!j->is_object()) return Fail(jsonf::TypeError(*j, "Result", "object"));
  ActionResult r;
  const Json* ok = member(*j, "ok");
  if (ok && !ok->is_null() && !ok->is_boolean()) return Fail(jsonf::TypeError(*ok, "Result.ok", "bool"));
  const Json* msg = member(*j, "message");
  if (msg && !msg->is_null() && !msg->is_string()) return Fail(jsonf::TypeError(*msg, "Result.message", "string"));
  if (!ok || ok->is_null()) return Fail("no ok in the result");
  r.ok = ok->get<bool>();
  if (msg && msg->is_string()) r.message = msg->get<std::string>();
  if (const Json* d = member(*j, "details"); d && !d->is_null()) r.details = jsonf::Dump(*d, -1);
  return r;
}

ActionResult Actor::Act(const std::string& kind, const std::string& id, const std::string& arg) {
  if (kind == "phone-reveal") return Reveal ? Reveal() : failed("not available");
  if (id.size() > kMaxActText || arg.size() > kMaxActText) return failed(kind + ": too long");
  if (!Remote) return failed("not available");

  std::unique_lock run(run_, std::try_to_lock);
  if (!run.owns_lock()) return failed(std::string(kBusy));
  {
    std::lock_guard g(mu_);
    kind_ = kind;
    running_ = true;
    events_.clear();
  }
  // However the action ends: not running any more, then free for the next.
  struct Done {
    Actor& a;
    ~Done() {
      std::lock_guard g(a.mu_);
      a.running_ = false;
    }
  } done{*this};

  const Deadline deadline = std::chrono::steady_clock::now() + (LimitFor ? LimitFor(kind) : Limit(kind));
  std::string result_line;
  std::vector<std::string> plain;
  const LineFn on_line = [&](const std::string& raw) {
    const std::string_view l = TrimSpace(raw);
    if (l.empty()) return;
    if (l.front() != '{') {
      if (plain.size() < kMaxPlain) plain.emplace_back(l);
      return;
    }
    Event e;
    if (jsonf::Unmarshal(l, e) && !e.event.empty()) {
      std::lock_guard g(mu_);
      events_.push_back(std::move(e));
      return;
    }
    result_line = std::string(l);
  };
  const Status ran = Remote(deadline, kind, id, arg, on_line);
  if (!ran)
    if (auto refusal = refusalText(ran.error())) return failed(std::move(*refusal));

  if (auto r = ParseResult(result_line)) {
    if (kind == "clipboard-key") *r = keepKey(std::move(*r));
    if (kind == "uninstall") *r = keepLinks(std::move(*r));
    std::lock_guard g(mu_);
    events_.push_back(Event{.event = "done", .text = firstLine(r->message), .time = Now()});
    return std::move(*r);
  }
  std::string message;
  if ((!ran && Is(ran.error(), ErrTimeLimit)) || std::chrono::steady_clock::now() >= deadline) {
    message = "QVL took too long to answer";
  } else {
    message = "QVL didn't answer as expected";
    if (!ran) message += " (" + ran.error().Text() + ")";
  }
  if (!plain.empty()) message += ": " + JoinStrings(plain, " ");
  return failed(std::move(message));
}

app::Progress Actor::Progress() const {
  std::lock_guard g(mu_);
  return app::Progress{.running = running_, .kind = kind_, .events = events_};
}

std::string ActionResult::JSON() const { return jsonf::Dump(jsonf::Encode(*this), -1); }
std::string Progress::JSON() const { return jsonf::Dump(jsonf::Encode(*this), -1); }

std::unique_ptr<Actor> NewAppActor(const AppClient& client) {
  auto a = std::make_unique<Actor>();
  a->Remote = [&client](Deadline d, const std::string& kind, const std::string& id, const std::string& arg,
                        const LineFn& line) {
    return client.Act(Cancel{.deadline = d}, kind, id, arg, [&](std::string_view l) { line(std::string(l)); });
  };
  a->Reveal = [&client] {
    auto r = client.Reveal();
    if (!r) return failed(r.error().Text());
    ActionResult out{.ok = r->OK, .message = r->Message};
    if (!r->Text.empty()) out.Private = app::Private{.Title = r->Title, .Text = r->Text};
    return out;
  };
  return a;
}

}  // namespace qvl::app
