#include "core/actor.h"

#include <utility>

#include "base/hooks.h"
#include "base/text.h"
#include "core/json.h"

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

std::string firstLine(std::string_view text) { return std::string(text.substr(0, text.find('\n'))); }

// The private key of a bait address never reaches the page: it is shown in
// a window of its own, and the page learns only that it was.
ActResult keepKey(ActResult r) {
  if (!r.OK) return r;
  const ActResult failed{.OK = false, .Message = "QVL didn't give the key back as expected."};
  auto j = jsonf::Parse(r.Details);
  if (!j || !j->is_object()) return failed;
  for (const char* k : {"address", "coin", "key", "how"})
    if (const Json* v = member(*j, k); v && !v->is_null() && !v->is_string()) return failed;
  const std::string address = str(*j, "address"), coin = str(*j, "coin"), key = str(*j, "key"), how = str(*j, "how");
  if (key.empty()) return failed;
  Json details = Json::object();
  details["address"] = address;
  details["coin"] = coin;
  details["shown"] = true;
  return ActResult{
      .OK = true,
      .Message = "The key is shown in a window of its own. Anyone with it can take what's sent to that address: "
                 "don't share it.",
      .Details = jsonf::Dump(details, -1),
      .Priv = Private{.Title = "Private key of a bait address",
                      .Text = "Bait address " + address + " (" + coin + ")\n\nPrivate key:\n" + key + "\n\n" + how +
                              "\nAnyone with this key can take what's there: don't share it."},
  };
}

// Canary-token links work as passwords: they leave the message and the
// details and are shown in a window of their own.
ActResult keepLinks(ActResult r) {
  std::vector<std::string> links;
  if (auto j = jsonf::Parse(r.Details); j && j->is_object())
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
  for (auto& l : Split(r.Message, "\n"))
    if (l.find("://") == std::string::npos) kept.push_back(std::move(l));
  const std::string message = JoinStrings(kept, "\n");
  if (links.empty()) return ActResult{.OK = r.OK, .Message = message};
  Json details = Json::object();
  details["canaryLinks"] = links.size();
  details["shown"] = true;
  std::string text =
      "QVL is uninstalled, but the canary tokens it made still alert until you turn them off. Open each link in your "
      "browser:\n\n";
  for (const auto& l : links) text += l + "\n";
  text += "\nAnyone with one of these links can manage that token: keep them to yourself.";
  return ActResult{
      .OK = r.OK,
      .Message = message + "\nYour canary tokens' links are shown in a window of their own: open each to turn its "
                           "token off.",
      .Details = jsonf::Dump(details, -1),
      .Priv = Private{.Title = "Turn off your canary tokens", .Text = std::move(text)},
  };
}

}  // namespace

std::chrono::seconds TimeLimit(std::string_view kind) {
  using std::chrono::seconds;
  static const std::pair<std::string_view, int> limits[] = {
      {"test", 90},          {"miners-test", 90},   {"clipboard-test", 90}, {"kill", 240},
      {"uninstall", 300},    {"doctor-fix", 300},   {"autopsy-now", 300},   {"bait-rename", 300},
      {"bait-replant", 300}, {"undo", 600},         {"undo-now", 600},      {"undo-preview", 600},
      {"virozurav-update", 660}, {"update", 960},   {"undo-restore", 7200},
  };
  for (const auto& [k, s] : limits)
    if (k == kind) return seconds(s);
  return seconds(120);
}

Result<ActResult> ParseResult(std::string_view line) {
  line = TrimSpace(line);
  if (line.empty()) return Fail("no result");
  auto j = jsonf::Parse(line);
  if (!j) return Fail(j.error());
  if (!j->is_object()) return Fail(jsonf::TypeError(*j, "Result", "object"));
  ActResult r;
  const Json* ok = member(*j, "ok");
  if (ok && !ok->is_null() && !ok->is_boolean()) return Fail(jsonf::TypeError(*ok, "Result.ok", "bool"));
  const Json* msg = member(*j, "message");
  if (msg && !msg->is_null() && !msg->is_string()) return Fail(jsonf::TypeError(*msg, "Result.message", "string"));
  if (!ok || ok->is_null()) return Fail("no ok in the result");
  r.OK = ok->get<bool>();
  if (msg && msg->is_string()) r.Message = msg->get<std::string>();
  if (const Json* d = member(*j, "details"); d && !d->is_null()) r.Details = jsonf::Dump(*d, -1);
  return r;
}

ActResult Actor::Act(const std::string& kind, const std::string& id, const std::string& arg) {
  if (kind == "phone-reveal") return reveal_ ? reveal_() : ActResult{.Message = "not available"};
  if (id.size() > kMaxActText || arg.size() > kMaxActText) return ActResult{.Message = kind + ": too long"};
  if (!remote_) return ActResult{.Message = "not available"};

  std::unique_lock run(run_, std::try_to_lock);
  if (!run.owns_lock()) return ActResult{.Message = std::string(kBusy)};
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

  const auto deadline = std::chrono::steady_clock::now() + TimeLimit(kind);
  std::string result_line;
  std::vector<std::string> plain;
  auto on_line = [&](std::string_view raw) {
    const std::string_view l = TrimSpace(raw);
    if (l.empty()) return;
    if (l.front() != '{') {
      if (plain.size() < 20) plain.emplace_back(l);
      return;
    }
    Event e;
    if (jsonf::Unmarshal(l, e) && !e.Name.empty()) {
      std::lock_guard g(mu_);
      events_.push_back(std::move(e));
      return;
    }
    result_line = std::string(l);
  };
  const Status ran = remote_(Cancel{.deadline = deadline}, kind, id, arg, on_line);
  if (!ran && IsRefusal(ran.error())) return ActResult{.Message = ran.error().Text()};

  if (auto r = ParseResult(result_line)) {
    if (kind == "clipboard-key") *r = keepKey(std::move(*r));
    if (kind == "uninstall") *r = keepLinks(std::move(*r));
    std::lock_guard g(mu_);
    events_.push_back(Event{.Name = "done", .Text = firstLine(r->Message), .At = Now()});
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
  return ActResult{.Message = std::move(message)};
}

app::Progress Actor::Progress() const {
  std::lock_guard g(mu_);
  return app::Progress{.Running = running_, .Kind = kind_, .Events = events_};
}

std::unique_ptr<Actor> NewAppActor(const AppClient& client) {
  return std::make_unique<Actor>(
      [&client](const Cancel& c, const std::string& kind, const std::string& id, const std::string& arg,
                const LineFunc& line) { return client.Act(c, kind, id, arg, line); },
      [&client] {
        auto r = client.Reveal();
        if (!r) return ActResult{.Message = r.error().Text()};
        ActResult out{.OK = r->OK, .Message = r->Message};
        if (!r->Text.empty()) out.Priv = Private{.Title = r->Title, .Text = r->Text};
        return out;
      });
}

}  // namespace qvl::app
