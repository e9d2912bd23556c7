// The JSON field tables of the app's own records, for the .cpp files that
// write them (this brings in nlohmann/json through base/jsonf.h).
//
// Example:
//   std::string text = jsonf::Dump(jsonf::Encode(guard.status()), -1);
#pragma once

#include "base/jsonf.h"
#include "core/guard.h"
#include "core/prefs.h"

namespace qvl::jsonf {

// Specialising TableOf ties each JSON key to a member, so a renamed key here changes what
// app-prefs.json is read and written with.
template <>
struct TableOf<app::Prefs> {
  static constexpr const char* kName = "Prefs";
  static const Table<app::Prefs>& Get() {
    // Built on the first call and shared afterwards; C++ makes the initialisation of a local
    // static safe when several threads arrive together.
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
    // The keys and their order match those of core::GuardStatus::ToJSON in corestub.cpp, which
    // also leaves out an empty error and an empty lastBlocked. Change both together if readers are
    // to see one shape.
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

}  // namespace qvl::jsonf
