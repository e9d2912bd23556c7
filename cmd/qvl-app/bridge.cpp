// The bound methods: the page's only way to the native side. Views cross as
// the service's JSON, untouched; a private text never crosses.
#include <thread>

#include <nlohmann/json.hpp>

#include "app.h"
#include "appapi/views.h"
#include "base/task.h"
#include "base/taskgroup.h"
#include "base/text.h"

namespace qvl::app {

using json = nlohmann::ordered_json;

namespace {

Error lockedError() { return Error::Refusal(std::string(kLocked)); }

// The tasks the app starts on its own (reload, quit); kept for the life of
// the process.
TaskGroup& background() {
  // Never deleted, so no destructor runs for it at exit while a task may still be going.
  static auto* g = new TaskGroup();
  return *g;
}

const std::string kEmptyProgress = R"({"running":false,"events":[]})";

Result<std::string> view(App& a, const std::string& op, const std::string& id = "") {
  // The mode is checked here first, so a locked app sends no request for a view.
  if (!a.full()) return Fail(lockedError());
  return a.client.Raw(apphelp::Request{.op = op, .id = id});
}

// A request answered by a JSON bool; false on any failure.
std::string flagRequest(App& a, apphelp::Request r) {
  auto got = a.client.Raw(r);
  if (!got) return "false";
  try {
    auto j = json::parse(*got);
    // Only a JSON true counts. A number, a text or an object gives "false", just like a failed
    // request.
    return j.is_boolean() && j.get<bool>() ? "true" : "false";
  } catch (const std::exception&) {
    return "false";
  }
}

std::string jsonText(const std::string& s) { return json(s).dump(); }

// The argument at `i` as a text; absent counts as empty.
Result<std::string> textArg(const json& args, size_t i, std::string_view method) {
  // Null is treated like a missing argument, so the page may leave out trailing arguments or pass
  // null for them.
  if (i >= args.size() || args[i].is_null()) return std::string();
  // Positions in messages count from 1, so index 0 is reported as argument 1.
  if (!args[i].is_string()) return Fail(Error::Refusal(std::string(method) + ": argument " + std::to_string(i + 1) +
                                                       " is not a text"));
  return args[i].get<std::string>();
}

Result<std::vector<std::string>> listArg(const json& args, size_t i, std::string_view method) {
  std::vector<std::string> out;
  if (i >= args.size() || args[i].is_null()) return out;
  if (!args[i].is_array()) return Fail(Error::Refusal(std::string(method) + ": argument " + std::to_string(i + 1) +
                                                      " is not a list"));
  for (const auto& e : args[i]) {
    if (!e.is_string()) return Fail(Error::Refusal(std::string(method) + ": a list item is not a text"));
    out.push_back(e.get<std::string>());
  }
  return out;
}

// Returns the sentence to show the user, or an empty text when the app is full already or has just
// become so.
std::string openElevated(App& a) {
  if (a.full()) return "";
  bool down = false;
  {
    std::lock_guard l(a.mu);
    down = a.serviceErr.has_value();
  }
  if (down) {
    // The stored error may be old, so the service is tried once more before giving up. The lock is
    // released before the refresh and taken again to read the new result.
    a.refresh();
    std::lock_guard l(a.mu);
    if (a.serviceErr)
      return "QVL's service isn't running, so QVL can't open (" + a.serviceErr->Text() + ").";
  }
  if (auto st = a.askAdmin(); !st) return "QVL didn't get administrator rights (" + st.error().Text() + ").";
  // Runs on its own task so that this call can return its answer to the page without waiting for
  // the reload. The shell is loaded there and may be null.
  background().Go("page reload", [&a](std::stop_token) {
    if (Shell* s = a.ctx.load()) s->Reload();
  });
  return "";
}

std::string act(App& a, const std::string& kind, const std::string& id, const std::string& arg) {
  auto answer = [](bool ok, const std::string& message, const std::string& details) {
    json j = json::object();
    j["ok"] = ok;
    j["message"] = message;
    // Parsed so that the details arrive as nested JSON and not as a quoted text. Empty details
    // leave the key out.
    if (!details.empty()) j["details"] = json::parse(details, nullptr, false);
    return j.dump();
  };
  if (!a.full()) return answer(false, std::string(kLocked), "");
  if (a.selftest) return answer(false, "not during the self-test", "");
  auto r = a.actor().Act(kind, id, arg);
  // The private text goes to the shell's own window and is then dropped. The answer below is built
  // from ok, message and details alone, so neither title nor text can slip into it. Without a
  // shell the text is lost.
  if (r.Private) {
    if (Shell* s = a.ctx.load()) s->ShowPrivate(r.Private->Title, r.Private->Text);
    r.Private.reset();
  }
  if (kind == "uninstall" && r.ok) {
    background().Go("quit after uninstall", [&a](std::stop_token st) {
      // The page gets its answer at once and the app quits eight seconds later, unless the task is
      // stopped in the meantime.
      if (!Task::Wait(st, std::chrono::seconds(8))) return;
      if (Shell* s = a.ctx.load()) s->Quit();
    });
  }
  return answer(r.ok, r.message, r.details);
}

bool copyable(std::string_view text) {
  // The limit is 256 times 1024 bytes, not characters, so text outside ASCII reaches it sooner.
  return text.size() <= 262144 && ValidUTF8(text) && text.find('\0') == std::string_view::npos;
}

std::string pending(App& a) {
  if (!a.full()) return jsonText("");
  {
    // The lock covers just the queue and is released before the request to the service, which may
    // take time.
    std::lock_guard l(a.mu);
    if (!a.pending.empty()) {
      std::string id = a.pending.front();
      a.pending.pop_front();
      return jsonText(id);
    }
  }
  auto got = a.client.Raw(apphelp::Request{.op = "pending"});
  if (!got) return jsonText("");
  std::string id;
  try {
    auto j = json::parse(*got);
    if (j.is_string()) id = j.get<std::string>();
  } catch (const std::exception&) {
  }
  // Also catches the cases above that left the ID empty. An ID that fails the check is neither
  // given to the page nor marked as shown.
  if (!IsAlertID(id)) return jsonText("");
  (void)a.client.Raw(apphelp::Request{.op = "shown", .id = id});
  return jsonText(id);
}

}  // namespace

// The names the page may call. Each needs its branch in Call, which refuses a name it doesn't
// know.
const std::vector<std::string>& Methods() {
  static const std::vector<std::string> m = {
      "Info",   "SetPrefs",     "Snapshot", "History",  "Baits",       "Settings",     "Catalog",
      "Trusted", "Alert",       "Locked",   "OpenElevated", "Act",     "Progress",     "Copy",
      "Pending", "WelcomeDone", "WhatsNewSeen", "SetupLeft", "SelftestDone", "Probe", "ProbeConfirm"};
  return m;
}

std::string InfoJSON(App& a) {
  json j = json::object();
  // Held to the end, so mode, alert and service error come from the same moment.
  std::lock_guard l(a.mu);
  const bool full = a.mode == "full";
  // Welcome, tour and news are held back in a self-test, even in full mode.
  const bool extras = full && !a.selftest;
  const Prefs p = a.looks->prefs();
  j["mode"] = a.mode;
  j["elevated"] = full;
  j["version"] = a.version;
  if (!a.alert.empty()) j["alert"] = a.alert;
  j["runtime"] = facts().engine();
  j["guard"] = json::parse(guardJSON(a.guard->status()));
  j["selftest"] = a.selftest;
  j["probe"] = false;
  j["welcome"] = extras && a.info.Welcome;
  j["tour"] = extras ? json(a.info.Tour) : json::array();
  json news = json::array();
  // A new user gets the welcome alone, without news. Text that isn't a JSON array counts as no
  // news.
  if (extras && !a.info.Welcome) {
    auto w = json::parse(a.info.WhatsNew, nullptr, false);
    if (w.is_array()) news = w;
  }
  j["whatsNew"] = news;
  j["prefs"] = json{{"theme", p.Theme}, {"lang", p.Lang}, {"zoom", p.Zoom}};
  j["lang"] = a.looks->lang();
  // No system theme is reported: the page follows the web view's own
  // colour-scheme query, which tracks the desktop's look and its live
  // changes, where a theme read once at start would pin it (and a desktop
  // without a setting would always get light). The system theme read at start
  // only picks the window's first background colour.
  j["os"] = "darwin";
  if (a.serviceErr) j["service"] = a.serviceErr->Text();
  static const char* kSoftware[] = {"llvmpipe", "softpipe", "swrast", "swiftshader", "lavapipe", "software"};
  const std::string gl = ToLower(a.gl);
  bool software = false;
  // Looks for the names anywhere in the lower-cased renderer text, so "Mesa llvmpipe" counts as
  // software. An empty renderer counts as unknown and sets neither key.
  for (const char* s : kSoftware) software |= !gl.empty() && gl.find(s) != std::string::npos;
  if (software) j["softwareGL"] = true;
  if (!a.gl.empty()) j["gl"] = a.gl;
  return j.dump();
}

Result<std::string> Call(App& a, std::string_view method, std::string_view argsJson) {
  // Parses without exceptions. Broken JSON gives a discarded value, which isn't an array and so is
  // refused on the next line.
  json args = json::parse(argsJson.empty() ? std::string_view("[]") : argsJson, nullptr, false);
  if (!args.is_array()) return Fail(Error::Refusal(std::string(method) + ": bad arguments"));
  const std::string m(method);

  // Waits up to 15 seconds for the guard and answers even if it isn't in place, since the guard's
  // state is part of the answer.
  if (m == "Info") {
    StartLog("page: Info");
    (void)a.guard->wait(std::chrono::seconds(15));
    return InfoJSON(a);
  }
  if (m == "SetPrefs") {
    auto theme = textArg(args, 0, m);
    auto lang = textArg(args, 1, m);
    if (!theme) return Fail(theme.error());
    if (!lang) return Fail(lang.error());
    if (args.size() < 3 || !args[2].is_number_integer()) return Fail(Error::Refusal("SetPrefs: argument 3 is not a whole number"));
    auto r = a.looks->set(*theme, *lang, args[2].get<int>(), true);
    return json{{"saved", r.Saved}, {"lang", r.Lang}}.dump();
  }
  static const std::pair<const char*, const char*> kViews[] = {{"Snapshot", "snapshot"}, {"History", "history"},
                                                               {"Baits", "baits"},       {"Settings", "settings"},
                                                               {"Catalog", "catalog"},   {"Trusted", "trusted"}};
  for (const auto& [name, op] : kViews)
    if (m == name) return view(a, op);
  if (m == "Alert") {
    auto id = textArg(args, 0, m);
    if (!id) return Fail(id.error());
    // A malformed ID gets the same refusal as a locked app and never reaches the service.
    if (!IsAlertID(*id)) return Fail(lockedError());
    return view(a, "alert", *id);
  }
  if (m == "Locked") return appapi::LoadLocked(a.version, a.alert);
  if (m == "OpenElevated") return jsonText(openElevated(a));
  if (m == "Act") {
    auto kind = textArg(args, 0, m), id = textArg(args, 1, m), arg = textArg(args, 2, m);
    // The first argument with a wrong type decides the error, and nothing is carried out.
    for (auto* r : {&kind, &id, &arg})
      if (!*r) return Fail(r->error());
    return act(a, *kind, *id, *arg);
  }
  if (m == "Progress") return a.full() ? a.actor().Progress().JSON() : kEmptyProgress;
  if (m == "Copy") {
    auto text = textArg(args, 0, m);
    if (!text || !a.full() || !copyable(*text)) return std::string("false");
    // The pointer is null until startup has stored the shell, and the copy then reports false.
    Shell* s = a.ctx.load();
    return std::string(s && s->SetClipboard(*text) ? "true" : "false");
  }
  if (m == "Pending") return pending(a);
  if (m == "WelcomeDone") {
    if (!a.full() || a.selftest) return std::string("false");
    return flagRequest(a, apphelp::Request{.op = "welcome-done"});
  }
  if (m == "WhatsNewSeen") {
    auto ids = listArg(args, 0, m);
    if (!ids) return Fail(ids.error());
    if (!a.full() || a.selftest || ids->size() > 64) return std::string("false");
    return flagRequest(a, apphelp::Request{.op = "whats-new-seen", .ids = *ids});
  }
  if (m == "SetupLeft") {
    auto left = listArg(args, 0, m);
    if (!left) return Fail(left.error());
    if (!a.full() || a.selftest) return std::string("false");
    return flagRequest(a, apphelp::Request{.op = "setup-left", .left = *left});
  }
  if (m == "SelftestDone") {
    auto report = textArg(args, 0, m);
    if (!report) return Fail(report.error());
    // Outside a self-test the report is ignored, but the page still gets a normal null answer.
    if (a.selftest) SelftestDone(a, *report);
    return std::string("null");
  }
  if (m == "Probe" || m == "ProbeConfirm") return std::string(R"({"clicks":0,"keys":0})");
  return Fail(Error::Refusal("no bound method " + Quote(m)));
}

// Tells the service that the alert given at start has been shown. A failure is only logged.
void markShown(App& a) {
  if (a.alert.empty() || !a.full() || a.selftest) return;
  auto r = a.client.Raw(apphelp::Request{.op = "shown", .id = a.alert});
  StartLog("shown: " + (r ? std::string("<nil>") : r.error().Text()));
}

// The shell is stored first because other tasks reach the window through it. The rest runs in the
// background: the window is sized and shown after the wait for the guard, and the alert is marked
// after that. The task keeps references, so app and shell must outlive it.
void startup(App& a, Shell& shell, std::function<void()> tryInstall) {
  StartLog("startup");
  a.ctx.store(&shell);
  background().Go("guard", [&a, &shell, tryInstall](std::stop_token) {
    a.guard->attach(tryInstall);
    auto st = a.guard->wait();
    StartLog("guard: " + (st ? std::string("<nil>") : st.error().Text()));
    if (!st) fatal(a, st.error());
    fitScreen(shell);
    shell.Show();
    markShown(a);
  });
}

}  // namespace qvl::app
