/*
 * Fetches service information through the helper client and provides the core namespace's own
 * guard, address check and display choices. Info() and Raw() hand Get a callback that fills a
 * local result, returned only if the whole call succeeds. Guard::attach() polls the native side
 * and publishes one outcome under mu_, for which wait() blocks and which status() reports beside
 * the counters. Looks keeps its choices in memory behind a mutex.
 */
#include "corestub.h"

#include <nlohmann/json.hpp>
#include <thread>

namespace qvl::app::core {

using json = nlohmann::ordered_json;

Result<ServiceInfo> Info(const apphelp::Client& c) {
  ServiceInfo out;
  auto st = c.Get(apphelp::Request{.op = "info"}, [&](std::string_view text) -> Status {
    try {
      auto j = json::parse(text);
      // A missing key gives the default, but a key of the wrong type, or a text that is no JSON
      // object, throws and ends in the catch below.
      out.full = j.value("full", false);
      out.version = j.value("version", "");
      out.welcome = j.value("welcome", false);
      if (j.contains("tour") && j["tour"].is_array())
        for (auto& t : j["tour"]) out.tour.push_back(t.get<std::string>());
      // Kept as JSON text, not parsed further; ordered_json preserves the order of keys. If it is
      // absent or no array, the field stays as it was built.
      if (j.contains("whatsNew") && j["whatsNew"].is_array()) out.whatsNew = j["whatsNew"].dump();
    } catch (const std::exception& e) {
      return Fail(e.what());
    }
    return Ok();
  });
  if (!st) return Fail(st.error());
  return out;
}

Result<std::string> Raw(const apphelp::Client& c, const apphelp::Request& r) {
  std::string out;
  auto st = c.Get(r, [&](std::string_view t) -> Status {
    out = std::string(t);
    return Ok();
  });
  if (!st) return Fail(st.error());
  return out;
}

ActResult Actor::Act(const std::string&, const std::string&, const std::string&) {
  return ActResult{.ok = false, .message = "actions are not built yet"};
}

std::string Actor::ProgressJSON() { return R"({"running":false,"events":[]})"; }

std::string GuardStatus::ToJSON() const {
  json j = json::object();
  j["ok"] = OK;
  if (!Error.empty()) j["error"] = Error;
  j["navigationsBlocked"] = Navigations;
  j["frameNavigationsBlocked"] = Frames;
  j["newWindowsBlocked"] = NewWindows;
  j["downloadsBlocked"] = Downloads;
  j["ipcBlocked"] = IPC;
  if (!LastBlocked.empty()) j["lastBlocked"] = LastBlocked;
  return j.dump();
}

void Guard::attach() {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  std::optional<qvl::Error> outcome;
  for (;;) {
    const int s = n_.state();
    if (s == -1) {
      outcome = qvl::Error::New("guard: " + n_.last());
      break;
    }
    // Leaves `outcome` empty, which wait() returns and status() reads as success.
    if (s == 1) break;
    if (std::chrono::steady_clock::now() > deadline) {
      outcome = qvl::Error::New("guard: the WebView never appeared");
      break;
    }
    n_.tryInstall();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  std::lock_guard l(mu_);
  // A second attach() keeps the first outcome, since waiters may already have acted on it.
  if (done_) return;
  err_ = outcome;
  done_ = true;
  cv_.notify_all();
}

std::optional<qvl::Error> Guard::wait(std::optional<std::chrono::nanoseconds> limit) {
  std::unique_lock l(mu_);
  // Limits below one nanosecond are taken as no limit, so zero does not mean a quick look.
  if (!limit || limit->count() < 1) {
    cv_.wait(l, [&] { return done_; });
  } else if (!cv_.wait_for(l, *limit, [&] { return done_; })) {
    return qvl::Error::New("guard: not in place yet");
  }
  return err_;
}

GuardStatus Guard::status() {
  GuardStatus g;
  g.Navigations = n_.count(0);
  g.Frames = n_.count(1);
  g.NewWindows = n_.count(2);
  g.Downloads = n_.count(3);
  g.LastBlocked = n_.last();
  std::lock_guard l(mu_);
  if (!done_) g.Error = "not in place yet";
  else if (err_) g.Error = err_->Text();
  else g.OK = true;
  return g;
}

bool allowedNavigation(std::string_view url, std::string_view scheme, std::string_view host) {
  const std::string prefix = std::string(scheme) + "://" + std::string(host);
  if (!url.starts_with(prefix)) return false;
  url.remove_prefix(prefix.size());
  return url.empty() || url[0] == '/' || url[0] == '?' || url[0] == '#';
}

Prefs Looks::prefs() const {
  std::lock_guard l(mu_);
  return p_;
}
std::string Looks::lang() const {
  std::lock_guard l(mu_);
  return p_.lang == "system" ? "en" : p_.lang;
}
Looks::SetResult Looks::set(const std::string& theme, const std::string& lang, int zoom, bool) {
  std::lock_guard l(mu_);
  // The values are taken as given, without a check against allowed ones, and the unnamed last
  // argument has no effect: the first field of the answer is false either way.
  p_ = Prefs{theme, lang, zoom};
  return {false, p_.lang == "system" ? "en" : p_.lang};
}
bool Looks::dark() const {
  std::lock_guard l(mu_);
  // "system" counts as dark here, as does every value but "light".
  return p_.theme != "light";
}

}  // namespace qvl::app::core
