// The action runner: one action at a time, each with its kind's time limit;
// progress lines collected as they come, the result line read at the end, and
// private keys, canary links and the phone topic moved out of what the page
// receives.
#include <fmt/format.h>

#include <algorithm>

#include <nlohmann/json.hpp>

#include "appapi/appapi.h"
#include "base/hooks.h"
#include "base/jsonf.h"
#include "base/text.h"
#include "config/secrets.h"

namespace qvl::appapi {

namespace {

using json = nlohmann::json;

// Runs one action for the app and turns the program's output lines into a single result. Act hands
// the action to Remote, or has Prepare build a command line for Run; either way lines come back
// through one callback that sorts them into progress events, a candidate result and plain text.
// The last candidate is parsed once the run returns, and two kinds are then rewritten so that keys
// or links move to the private part. run_ admits one action at a time, while mu_ guards the
// running flag, kind and events that Progress copies out.
const char* const kBusy = "QVL is still busy with the last thing you asked. Try again in a moment.";
constexpr size_t kMaxPlain = 20;
constexpr size_t kMaxArg = 8192;

ActionResult Failed(std::string message) { return ActionResult{.ok = false, .message = std::move(message)}; }

// The text of the refusal inside `err` (the innermost one, which a wrapping
// keeps as its cause), when it is one or wraps one.
std::optional<std::string> RefusalText(const Error& err) {
  if (!IsRefusal(err)) return std::nullopt;
  const Error* found = &err;
  // Overwriting found at each refusal leaves the deepest one, so wrapper text is dropped: a
  // refusal "no alert X" wrapped with "act" yields just "no alert X".
  for (const Error* e = &err; e; e = Unwrap(*e))
    if (e->Kind() == ErrKind::Refusal) found = e;
  return found->Text();
}

// A progress line: an object whose "event" is a non-empty text.
std::optional<Event> DecodeEvent(std::string_view line) {
  // Both parse and get throw, on bad JSON or on a field that isn't a string. The catch turns
  // either into "no event", and Act then keeps the line as its candidate result.
  try {
    const json j = json::parse(line);
    if (!j.is_object()) return std::nullopt;
    Event e;
    if (auto it = j.find("event"); it != j.end() && !it->is_null()) e.event = it->get<std::string>();
    if (auto it = j.find("text"); it != j.end() && !it->is_null()) e.text = it->get<std::string>();
    if (auto it = j.find("time"); it != j.end() && !it->is_null()) {
      auto t = Time::ParseRFC3339(it->get<std::string>());
      // A time that doesn't parse rejects the whole line, while an absent or null one leaves the
      // default time.
      if (!t) return std::nullopt;
      e.time = *t;
    }
    if (e.event.empty()) return std::nullopt;
    return e;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::string FirstLine(std::string_view s) { return std::string(s.substr(0, s.find('\n'))); }

// clipboard-key: the key goes into the private part, never to the page.
ActionResult KeepKey(ActionResult r) {
  if (!r.ok) return r;
  const ActionResult lost = Failed("QVL didn't give the key back as expected.");
  std::string address, coin, key, how;
  try {
    // Empty details are parsed as the text null, which isn't an object, so a result without
    // details ends as lost.
    const json d = json::parse(r.details.empty() ? "null" : r.details);
    if (!d.is_object()) return lost;
    auto str = [&](const char* k, std::string& into) {
      if (auto it = d.find(k); it != d.end() && !it->is_null()) into = it->get<std::string>();
    };
    str("address", address), str("coin", coin), str("key", key), str("how", how);
  } catch (const std::exception&) {
    return lost;
  }
  if (key.empty()) return lost;
  // The result is built anew, so from the program's details only the address and coin are carried
  // over to the page.
  ActionResult out;
  out.ok = true;
  out.message = "The key is shown in a window of its own. Anyone with it can take what's sent to that address: don't share it.";
  json d;
  d["address"] = address;
  d["coin"] = coin;
  d["shown"] = true;
  out.details = d.dump();
  out.Private = appapi::Private{"Private key of a bait address",
                                "Bait address " + address + " (" + coin + ")\n\nPrivate key:\n" + key + "\n\n" + how +
                                    "\nAnyone with this key can take what's there: don't share it."};
  return out;
}

// uninstall: canary links never travel in the message or the details.
ActionResult KeepLinks(ActionResult r) {
  std::vector<std::string> links;
  try {
    const json d = json::parse(r.details.empty() ? "null" : r.details);
    if (d.is_object())
      if (auto it = d.find("canaryLinks"); it != d.end() && !it->is_null()) links = it->get<std::vector<std::string>>();
  } catch (const std::exception&) {
    // A canaryLinks value that isn't a list of texts counts as no links; the message is still
    // filtered below.
    links.clear();
  }
  std::vector<std::string> kept;
  // Lines with a link are dropped whether or not the details listed links, so a link line between
  // "Removed." and "Bye" leaves "Removed.\nBye".
  for (const auto& line : Split(r.message, "\n"))
    if (line.find("://") == std::string::npos) kept.push_back(line);
  ActionResult out;
  out.ok = r.ok;
  out.message = JoinStrings(kept, "\n");
  if (links.empty()) return out;
  out.message += "\nYour canary tokens' links are shown in a window of their own: open each to turn its token off.";
  json d;
  // The page learns how many links there are; the links themselves go into Private.
  d["canaryLinks"] = links.size();
  d["shown"] = true;
  out.details = d.dump();
  std::string text =
      "QVL is uninstalled, but the canary tokens it made still alert until you turn them off. Open each link in your "
      "browser:\n\n";
  for (const auto& l : links) text += l + "\n";
  text += "\nAnyone with one of these links can manage that token: keep them to yourself.";
  out.Private = appapi::Private{"Turn off your canary tokens", std::move(text)};
  return out;
}

}  // namespace

std::string ActionResult::JSON() const {
  jsonf::Json j;
  j["ok"] = ok;
  j["message"] = message;
  if (!details.empty()) {
    // Details are held as JSON text and parsed here so that they nest as a value instead of a
    // quoted string. If they don't parse, the member is left out.
    auto d = jsonf::Parse(details);
    if (d) j["details"] = std::move(*d);
  }
  return jsonf::Dump(j, -1);
}

std::string Progress::JSON() const {
  jsonf::Json j;
  j["running"] = running;
  if (!kind.empty()) j["kind"] = kind;
  j["events"] = jsonf::Json::array();
  for (const auto& e : events) j["events"].push_back(jsonf::Json{{"event", e.event}, {"text", e.text}, {"time", e.time.RFC3339()}});
  return jsonf::Dump(j, -1);
}

Result<ActionResult> ParseResult(std::string_view line) {
  line = TrimSpace(line);
  if (line.empty()) return Fail("no result");
  auto j = jsonf::Parse(line);
  if (!j) return Fail(j.error());
  if (!j->is_object()) return Fail(jsonf::TypeError(*j, "Result", "object"));
  ActionResult r;
  auto ok = j->find("ok");
  // ok is the one required member. A missing or null message stays empty, but one of the wrong
  // type fails the parse.
  if (ok == j->end() || ok->is_null()) return Fail("no ok in the result");
  if (!ok->is_boolean()) return Fail(jsonf::TypeError(*ok, "Result.ok", "bool"));
  r.ok = ok->get<bool>();
  if (auto m = j->find("message"); m != j->end() && !m->is_null()) {
    if (!m->is_string()) return Fail(jsonf::TypeError(*m, "Result.message", "string"));
    r.message = m->get<std::string>();
  }
  if (auto d = j->find("details"); d != j->end() && !d->is_null()) r.details = jsonf::Dump(*d, -1);
  return r;
}

// A kind not named here gets 120 seconds. Act asks LimitFor instead when that is set.
std::chrono::milliseconds Actor::Limit(std::string_view kind) {
  using std::chrono::seconds;
  auto in = [&](std::initializer_list<std::string_view> ks) { return std::find(ks.begin(), ks.end(), kind) != ks.end(); };
  if (in({"test", "miners-test", "clipboard-test"})) return seconds(90);
  if (kind == "kill") return seconds(240);
  if (in({"uninstall", "doctor-fix", "autopsy-now", "bait-rename", "bait-replant"})) return seconds(300);
  if (in({"undo", "undo-now", "undo-preview"})) return seconds(600);
  if (kind == "virozurav-update") return seconds(660);
  if (kind == "update") return seconds(960);
  if (kind == "undo-restore") return seconds(7200);
  return seconds(120);
}

ActionResult Actor::reveal(const std::string& id, const std::string& arg) const {
  if (!id.empty() || !arg.empty()) return Failed("phone-reveal takes no ID or argument");
  if (!Secrets) return Failed("not available");
  auto sec = Secrets();
  if (!sec) return Failed("QVL couldn't read its secrets file: " + sec.error().Text());
  if (sec->Phone.Kind != "ntfy")
    return Failed("Only an ntfy topic can be shown (the rest are passwords: type them again to change them).");
  // An unset server means the public ntfy one. One trailing slash is cut from either.
  std::string server = sec->Phone.Ntfy.Server.empty() ? std::string(config::kPublicNtfy) : sec->Phone.Ntfy.Server;
  if (server.ends_with('/')) server.pop_back();
  ActionResult r;
  r.ok = true;
  r.message = "Your ntfy topic is shown in a window of its own.";
  r.details = R"({"shown":true})";
  r.Private = appapi::Private{
      "Your ntfy topic",
      fmt::format("Topic: {}\nServer: {}\n\nIn the ntfy app, tap + and subscribe to this topic (on this server). Anyone "
                  "who knows it can read your alerts: keep it to yourself.",
                  sec->Phone.Ntfy.Topic, server)};
  return r;
}

ActionResult Actor::Act(const std::string& kind, const std::string& id, const std::string& arg) {
  // This returns before run_ is tried and before kind_ or events_ change, so a reveal is answered
  // during a running action and leaves its progress alone.
  if (kind == "phone-reveal") return Reveal ? Reveal() : reveal(id, arg);
  Invocation inv;
  if (Remote) {
    // Remote gets the raw ID and argument with just their size bounded: 8192 bytes pass, 8193
    // don't. The local path relies on Prepare to check them.
    if (id.size() > kMaxArg || arg.size() > kMaxArg) return Failed(kind + ": too long");
  } else {
    auto p = Prepare(kind, id, arg, Exists);
    if (!p) return Failed(p.error().Text());
    inv = std::move(*p);
  }
  // try_to_lock refuses at once instead of queueing. A refusal up to this point leaves the
  // previous action's kind and events in place.
  std::unique_lock one(run_, std::try_to_lock);
  if (!one.owns_lock()) return Failed(kBusy);
  {
    std::lock_guard g(mu_);
    kind_ = kind;
    running_ = true;
    events_.clear();
  }
  // Clears running_ on each way out, exceptions included. Being declared after one, done is
  // destroyed first, so running_ is false before run_ is freed and can't overwrite the flag of the
  // next action.
  struct Done {
    Actor* a;
    ~Done() {
      std::lock_guard g(a->mu_);
      a->running_ = false;
    }
  } done{this};

  const Deadline deadline = std::chrono::steady_clock::now() + (LimitFor ? LimitFor(kind) : Limit(kind));
  std::string result_line;
  std::vector<std::string> plain;
  const LineFn on_line = [&](const std::string& raw) {
    const std::string_view line = TrimSpace(raw);
    if (line.empty()) return;
    if (line.starts_with('{')) {
      if (auto e = DecodeEvent(line)) {
        std::lock_guard g(mu_);
        events_.push_back(std::move(*e));
      } else {
        // A later candidate replaces an earlier one, so the last wins, and a broken line after a
        // good result makes ParseResult fail.
        result_line = std::string(line);
      }
      return;
    }
    // Plain lines serve just the failure message, so the first kMaxPlain are enough.
    if (plain.size() < kMaxPlain) plain.emplace_back(line);
  };

  qvl::Status ran = Ok();
  if (Remote) {
    ran = Remote(deadline, kind, id, arg, on_line);
    // A refusal is final: its text is the answer, lines already received are ignored and no done
    // event is added.
    if (!ran)
      if (auto refused = RefusalText(ran.error())) return Failed(*refused);
  } else if (Run) {
    ran = Run(deadline, CLI, inv.Args, inv.Stdin, on_line);
  } else {
    ran = Fail("no way to run it here");
  }

  // The result line decides, not ran: a run that ends in an error after sending a valid result
  // still returns that result.
  if (auto r = ParseResult(result_line)) {
    ActionResult out = std::move(*r);
    if (kind == "clipboard-key") out = KeepKey(std::move(out));
    if (kind == "uninstall") out = KeepLinks(std::move(out));
    std::lock_guard g(mu_);
    events_.push_back(Event{"done", FirstLine(out.message), Now()});
    return out;
  }
  std::string message;
  // The clock is asked rather than the error's text, so a timeout reads the same whichever runner
  // was used.
  if (std::chrono::steady_clock::now() >= deadline) {
    message = "QVL took too long to answer";
  } else {
    message = "QVL didn't answer as expected";
    if (!ran) message += " (" + ran.error().Text() + ")";
  }
  if (!plain.empty()) message += ": " + JoinStrings(plain, " ");
  return Failed(std::move(message));
}

Progress Actor::Progress() const {
  std::lock_guard g(mu_);
  return appapi::Progress{running_, kind_, events_};
}

Runner LocalRunner() {
  return [](Deadline deadline, const std::string& program, const std::vector<std::string>& args,
            const std::string& stdin_text, const LineFn& line) -> qvl::Status {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // What is left is cut to whole milliseconds, so less than one counts as passed.
    if (left.count() <= 0) return Fail("the time limit passed");
    Command cmd{.argv = {program}, .input = stdin_text, .timeout = left};
    cmd.argv.insert(cmd.argv.end(), args.begin(), args.end());
    auto out = Run(cmd);
    if (!out) return Fail(out.error());
    // The output arrives here in one piece after Run returns, so events are delivered together at
    // the end. They go out before the checks below, which lets Act use what a failed or timed-out
    // child printed.
    for (const auto& l : Split(out->out, "\n")) line(l);
    if (out->timed_out) return Fail("the time limit passed");
    if (!out->Success()) {
      if (out->signal) return Fail(fmt::format("signal {}", out->signal));
      return Fail(fmt::format("exit status {}", out->exit_code));
    }
    return Ok();
  };
}

}  // namespace qvl::appapi
