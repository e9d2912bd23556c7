// The JSON field tables of the app's own records, for the .cpp files that
// write them (this brings in nlohmann/json through base/jsonf.h).
//
// Example:
//   std::string text = jsonf::Dump(jsonf::Encode(guard.status()), -1);
#pragma once

#include "base/jsonf.h"
#include "core/actor.h"
#include "core/client.h"
#include "core/guard.h"
#include "core/prefs.h"

namespace qvl::jsonf {

template <>
struct TableOf<app::Prefs> {
  static constexpr const char* kName = "Prefs";
  static const Table<app::Prefs>& Get() {
    static const Table<app::Prefs> t = {F("theme", &app::Prefs::Theme), F("lang", &app::Prefs::Lang),
                                        F("zoom", &app::Prefs::Zoom)};
    return t;
  }
};

template <>
struct TableOf<app::PrefsResult> {
  static constexpr const char* kName = "PrefsResult";
  static const Table<app::PrefsResult>& Get() {
    static const Table<app::PrefsResult> t = {F("saved", &app::PrefsResult::Saved),
                                              F("lang", &app::PrefsResult::Lang)};
    return t;
  }
};

template <>
struct TableOf<app::GuardStatus> {
  static constexpr const char* kName = "GuardStatus";
  static const Table<app::GuardStatus>& Get() {
    using G = app::GuardStatus;
    static const Table<G> t = {
        F("ok", &G::OK),
        F("error", &G::Error, Mode::OmitEmpty),
        F("navigationsBlocked", &G::Navigations),
        F("frameNavigationsBlocked", &G::Frames),
        F("newWindowsBlocked", &G::NewWindows),
        F("downloadsBlocked", &G::Downloads),
        F("ipcBlocked", &G::IPC),
        F("lastBlocked", &G::LastBlocked, Mode::OmitEmpty),
    };
    return t;
  }
};

template <>
struct TableOf<app::Event> {
  static constexpr const char* kName = "Event";
  static const Table<app::Event>& Get() {
    static const Table<app::Event> t = {F("event", &app::Event::Name), F("text", &app::Event::Text),
                                        F("time", &app::Event::At)};
    return t;
  }
};

template <>
struct TableOf<app::Progress> {
  static constexpr const char* kName = "Progress";
  static const Table<app::Progress>& Get() {
    using P = app::Progress;
    static const Table<P> t = {F("running", &P::Running), F("kind", &P::Kind, Mode::OmitEmpty),
                               F("events", &P::Events, Mode::AlwaysSet)};
    return t;
  }
};

// {ok, message, details}: the details go out as the JSON text they hold; the
// private part is never written.
template <>
struct TableOf<app::ActResult> {
  static constexpr const char* kName = "Result";
  static const Table<app::ActResult>& Get() {
    using R = app::ActResult;
    static const Table<R> t = {
        F("ok", &R::OK),
        F("message", &R::Message),
        Field<R>{"details", Mode::OmitEmpty, false, [](const R& r) { return r.Details.empty(); },
                 [](const R& r) { return Codec<RawJSON>::Put(RawJSON{r.Details}); },
                 [](const Json& j, R& r, std::string_view) {
                   r.Details = Dump(j, -1);
                   return Ok();
                 }},
    };
    return t;
  }
};

}  // namespace qvl::jsonf
