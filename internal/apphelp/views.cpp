// The view requests and the what's-new part of "info": each view is built
// from a view source loaded afresh for the request; nothing is cached.
#include <nlohmann/json.hpp>

#include "apphelp/internal.h"
#include "appapi/views.h"
#include "base/text.h"
#include "config/secrets.h"
#include "whatsnew/whatsnew.h"

namespace qvl::apphelp {

namespace detail {

// The views the app asks for by name. A row without a builder is a view this
// copy cannot make yet: the request answers "no such data". Builders are
// wired here as they are made, one line each.
const std::map<std::string, ViewRow, std::less<>>& viewTable() {
  using appapi::Source;
  using alerts::Alert;
  static const std::map<std::string, ViewRow, std::less<>> t = {
      // the alert view of the loaded alert
      {"alert", {.needsAlert = true,
                 .build = [](const Source& s, const Alert* a) -> Result<std::string> { return appapi::AlertView(s, *a); }}},
      // the decoys view
      {"baits", {.build = [](const Source& s, const Alert*) -> Result<std::string> { return appapi::Baits(s); }}},
      // the catalog view, after the decoy plan
      {"catalog",
       {.needsPlan = true, .build = [](const Source& s, const Alert*) -> Result<std::string> { return appapi::Catalog(s); }}},
      // the history view
      {"history", {.build = [](const Source& s, const Alert*) -> Result<std::string> { return appapi::History(s); }}},
      // the settings view
      {"settings", {.build = [](const Source& s, const Alert*) -> Result<std::string> { return appapi::Settings(s); }}},
      // the home snapshot
      {"snapshot", {.build = [](const Source& s, const Alert*) -> Result<std::string> { return appapi::Snapshot(s); }}},
      // the trusted-programs view
      {"trusted", {.build = [](const Source& s, const Alert*) -> Result<std::string> { return appapi::Trusted(s); }}},
  };
  return t;
}

Result<std::string> loadData(const std::string& op, const Request& r, const std::map<std::string, ViewRow, std::less<>>& table) {
  auto src = appapi::Load("dev");
  if (!src) return Fail(src.error());
  auto row = table.find(op);
  if (row == table.end()) return Fail("no such data " + Quote(op));
  std::optional<alerts::Alert> alert;
  if (row->second.needsAlert) {
    auto a = appapi::LoadAlert(r.id);
    if (!a) return Fail(a.error());
    alert = std::move(*a);
  }
  if (row->second.needsPlan) src->LoadPlan();
  if (!row->second.build) return Fail("no such data " + Quote(op));
  return row->second.build(*src, alert ? &*alert : nullptr);
}

std::string realWhatsNew(const std::string& version, bool welcome) {
  if (!welcome) {
    if (auto src = appapi::Load(version)) {
      const auto shield = src->VirOzurav().WhatsNewFacts();
      const auto undo = src->undoStatus();
      const whatsnew::UndoFacts undoFacts{undo.Supported, undo.On};
      return whatsnew::ItemsJSON(whatsnew::CardFor(version, false, &shield, &undoFacts));
    }
  }
  return whatsnew::ItemsJSON(whatsnew::CardFor(version, welcome, nullptr, nullptr));
}

std::string realReveal(const Request& r) {
  appapi::Actor a;
  a.Secrets = [] { return config::LoadSecrets(); };
  const auto res = a.Act("phone-reveal", r.id, r.arg);
  nlohmann::ordered_json j;
  j["ok"] = res.ok;
  j["message"] = res.message;
  if (res.Private && !res.Private->Text.empty()) {
    if (!res.Private->Title.empty()) j["title"] = res.Private->Title;
    j["text"] = res.Private->Text;
  }
  return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace detail

}  // namespace qvl::apphelp
