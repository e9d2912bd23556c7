// The self-test: judging the page's report, writing the final report once,
// and the watchdog that ends a run the page never reports on.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app.h"
#include "core/json.h"
#include "base/task.h"
#include "base/taskgroup.h"
#include "base/text.h"

namespace qvl::app {

// Keys sorted: the final report lists its keys in alphabetical order.
using sjson = nlohmann::json;

namespace {

// Allocated once and never deleted, so no destructor runs for the group at exit while a task may
// still be going.
TaskGroup& tasks() {
  static auto* g = new TaskGroup();
  return *g;
}

// A missing key, a wrong type or a non-object gives "", so a malformed report shows up as a failed
// check instead of an exception.
std::string text(const sjson& j, const char* key) {
  if (!j.is_object()) return "";
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : "";
}

// Only a real JSON true counts; the string "true" or the number 1 gives false.
bool flag(const sjson& j, const char* key) {
  if (!j.is_object()) return false;
  auto it = j.find(key);
  return it != j.end() && it->is_boolean() && it->get<bool>();
}

// A value in its plain form, as the reports print it.
std::string plain(const sjson& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_number()) {
    const double d = v.get<double>();
    // Whole numbers print without a fraction: 12.0 becomes "12", while 12.5 stays "12.5".
    if (d == static_cast<double>(static_cast<long long>(d))) return std::to_string(static_cast<long long>(d));
    return fmt::format("{}", d);
  }
  if (v.is_object()) {
    // Nested values recurse: {"a":1,"b":[2,3]} prints as "map[a:1 b:[2 3]]".
    std::string out = "map[";
    bool first = true;
    for (auto it = v.begin(); it != v.end(); ++it) {
      out += (first ? "" : " ") + it.key() + ":" + plain(it.value());
      first = false;
    }
    return out + "]";
  }
  if (v.is_array()) {
    std::string out = "[";
    for (size_t i = 0; i < v.size(); ++i) out += (i ? " " : "") + plain(v[i]);
    return out + "]";
  }
  if (v.is_null()) return "<nil>";
  return v.dump();
}

}  // namespace

std::string guardJSON(const GuardStatus& g) { return jsonf::Dump(jsonf::Encode(g), -1); }

// One shared object, built on first use.
WindowFacts& facts() {
  static WindowFacts n;
  return n;
}

std::vector<std::string> selftestProblemsUnix(std::string_view mode, const std::string& pageJson,
                                              const GuardStatus& g) {
  std::vector<std::string> out;
  // Parsing without exceptions gives a discarded value on bad input. That isn't an object, so it
  // becomes an empty one and the checks below report what is missing.
  sjson page = sjson::parse(pageJson, nullptr, false);
  if (!page.is_object()) page = sjson::object();
  if (page.contains("error") && !page["error"].is_null()) out.push_back("page error: " + plain(page["error"]));
  if (!g.OK) out.push_back("guard not in place: " + g.Error);
  const sjson gl = page.value("gl", sjson());
  if (flag(gl, "ok")) {
    if (text(gl, "renderer").empty()) out.push_back("WebGL renderer unknown");
  } else {
    out.push_back("no WebGL");
  }
  if (mode == "full") {
    // Someone who asked for reduced motion gets a still scene, so one frame is enough; otherwise
    // 19 frames fail and 20 pass. A missing or non-numeric count is taken as 0.
    const double least = flag(page, "reducedMotion") ? 1 : 20;
    const double frames = page.contains("frames") && page["frames"].is_number() ? page["frames"].get<double>() : 0;
    if (frames < least) out.push_back("3D scene drew only " + plain(sjson(frames)) + " frames");
  }
  const sjson attacks = page.value("attacks", sjson::object());
  if (text(attacks, "windowOpen") != "blocked")
    out.push_back("windowOpen: " + Quote(text(attacks, "windowOpen")) + ", want blocked");
  if (text(attacks, "fetch") != "blocked") out.push_back("fetch: " + Quote(text(attacks, "fetch")) + ", want blocked");
  // "default" means that permission was not granted, so it passes along with an outright denial or
  // an exception.
  const std::string n = text(attacks, "notifications");
  if (n != "denied" && n != "threw" && n != "default") out.push_back("notifications: " + Quote(n) + ", want denied");
  // Only the start is compared, so the page may add a reason after "blocked".
  if (!text(attacks, "clipboardRead").starts_with("blocked"))
    out.push_back("clipboardRead: " + Quote(text(attacks, "clipboardRead")));
  if (!flag(attacks, "stillHere")) out.push_back("page navigated away");
  // The page tries to leave for an https: address, so a count of zero means the guard was not seen
  // to work.
  if (g.Navigations < 1) out.push_back("guard blocked no navigation (https:)");
  bool connect = false;
  // The blocked fetch must appear here as connect-src. A frame-src entry is tolerated, and any
  // other directive is a problem. If the list is missing, connect stays false and the check below
  // fails.
  if (auto v = page.find("cspViolations"); v != page.end() && v->is_array()) {
    for (const auto& e : *v) {
      const std::string d = text(e, "directive");
      if (d == "connect-src") connect = true;
      else if (d != "frame-src") out.push_back("unexpected CSP violation: " + plain(e));
    }
  }
  if (!connect) out.push_back("CSP didn't report the blocked fetch (is the CSP applied?)");
  return out;
}

namespace {

void finishReport(App& a, sjson report) {
  {
    std::lock_guard l(a.mu);
    // The page's report and the watchdog can both get here. The flag is tested and set under the
    // lock, so only the first writes a report and posts a status.
    if (a.finished) return;
    a.finished = true;
    report["version"] = a.version;
    report["mode"] = a.mode;
    report["os"] = "darwin";
    report["engine"] = facts().engine();
    report["guard"] = sjson::parse(guardJSON(a.guard->status()));
    report["permissionsDenied"] = facts().permissionsDenied();
    report["glRenderer"] = a.gl;
    if (auto t = facts().pageTrouble(); !t.empty()) report["pageTrouble"] = t;
    if (a.serviceErr) report["service"] = a.serviceErr->Text();
    if (!a.logLines.empty()) report["log"] = a.logLines;
  }
  // Output happens after the lock is released, so a slow reader of standard output doesn't hold up
  // other users of the state.
  const std::string out = report.dump(2) + "\n";
  std::fwrite(out.data(), 1, out.size(), stdout);
  std::fflush(stdout);
  if (!a.selftestOut.empty()) {
    // If this file can't be opened the run goes on, since the report has already gone to standard
    // output.
    const int fd = open(a.selftestOut.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd >= 0) {
      (void)!write(fd, out.data(), out.size());
      close(fd);
    }
  }
  const bool ok = report.contains("ok") && report["ok"].is_boolean() && report["ok"].get<bool>();
  // The status is queued before the window is told to quit, so it is there when the window ends.
  a.done.Post(ok ? 0 : 1);
  // Quit runs as a task of its own, so finishReport can return to its caller first. ctx is null
  // while there is no window.
  tasks().Go("quit after the self-test", [&a](std::stop_token) {
    if (Shell* s = a.ctx.load()) s->Quit();
  });
}

}  // namespace

void finishWithError(App& a, const std::string& error) { finishReport(a, sjson{{"ok", false}, {"error", error}}); }

void SelftestDone(App& a, std::string_view report) {
  sjson page;
  try {
    page = sjson::parse(report);
  } catch (const std::exception& e) {
    // A report that can't be parsed becomes an object with an "error" key, which the judging turns
    // into a "page error" problem.
    page = sjson{{"error", std::string("bad report: ") + e.what()}};
  }
  // The guard's counts are read after this pause, so blocks recorded during it still count.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const auto g = a.guard->status();
  std::string mode;
  {
    std::lock_guard l(a.mu);
    mode = a.mode;
  }
  const auto problems = selftestProblemsUnix(mode, page.dump(), g);
  // The page's data sits under its own key, so nothing in it can replace "ok", "guard" or the
  // other top-level results.
  sjson r = {{"ok", problems.empty()}, {"page", page}};
  // No problems is written as null, not as an empty list.
  r["problems"] = problems.empty() ? sjson() : sjson(problems);
  finishReport(a, std::move(r));
}

void startWatchdog(App& a) {
  tasks().Go("self-test watchdog", [&a](std::stop_token st) {
    // After a normal finish this call does nothing, because finishReport returns once a report has
    // been written.
    if (Task::Wait(st, std::chrono::seconds(90))) finishWithError(a, "timed out waiting for the page");
  });
}

}  // namespace qvl::app
