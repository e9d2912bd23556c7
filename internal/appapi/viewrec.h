// The records the views are made of, their field tables, and the pieces
// several views share (rows, outcomes, the bait summary, the update view).
// Internal to the package: brings in the JSON library.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "appapi/views.h"
#include "base/jsonf.h"

namespace qvl::appapi::detail {

// ---- Shared records ----------------------------------------------------------------

struct HealthView {
  std::string name;
  bool ok = false;
  std::string detail;
};

struct Switchable {
  bool on = false;
  bool supported = false;
};

struct KindCount {
  std::string category;
  int total = 0;
  int healthy = 0;
};

struct BaitTag {
  std::string id, label, icon, health;
};

struct BaitsSummary {
  int total = 0;
  int healthy = 0;
  Time lastCheck;
  std::vector<KindCount> byKind;
  std::vector<BaitTag> tags;
};

struct UpdateView {
  std::string version;
  std::string latest;
  bool available = false;
  bool autoUpdate = false;
  bool beta = false;
  bool updatable = false;
  Time lastCheck;
  std::string lastResult;
  Time updatedAt;
};

struct AlertRow {
  std::string id, shortId;
  Time time;
  std::string category, tier, outcome, program, title, line, bait, access, icon;
  bool test = false;
  bool notice = false;
};

struct PresetRec {
  std::string id, name, says;
};

struct PresetOptionRec {
  std::string id, name, says;
  std::vector<std::string> does;
};

// ---- Shared pieces -------------------------------------------------------------------

// The source's settings, or the defaults; its state, or an empty one.
const config::Config& ConfigOf(const Source& src);
const config::State& StateOf(const Source& src);

// The last element of a path, after the last "/" or "\".
std::string LastElement(std::string_view path);
// "ok", "missing" or "error" from a planted bait's stored status.
std::string HealthWord(std::string_view status);
std::vector<HealthView> HealthOf(const config::State& st);

std::string exeName(const alerts::Alert& a);
std::string outcome(const Source& src, const alerts::Alert& a);
std::vector<std::string> buttons(const Source& src, const alerts::Alert& a);
AlertRow row(const Source& src, const alerts::Alert& a);
// Not a test, with a program, and stopped somehow or critical and not let go.
bool IsCatch(const alerts::Alert& a, const AlertRow& r);

std::vector<std::string> baitIDs(const Source& src);
BaitsSummary baitsSummary(const Source& src);
UpdateView updateView(const Source& src);
PresetRec PresetOf(const config::Config& cfg);
std::vector<PresetOptionRec> PresetOptionsRec();

// The autopsy report of the alert view; empty when the alert has no autopsy.
jsonf::RawJSON report(const alerts::Alert& a, const config::State& st);

// A member held in std::optional: left out when absent, written even when
// all its own fields are empty.
template <class R, class T>
jsonf::Field<R> Opt(std::string key, std::optional<T> R::*m) {
  return jsonf::Field<R>{
      std::move(key),
      jsonf::Mode::OmitEmpty,
      false,
      [m](const R& r) { return !(r.*m).has_value(); },
      [m](const R& r) { return (r.*m) ? jsonf::Codec<T>::Put(*(r.*m)) : jsonf::Json(); },
      [m](const jsonf::Json& j, R& r, std::string_view where) {
        if (!(r.*m)) (r.*m).emplace();
        return jsonf::Codec<T>::Get(j, *(r.*m), where);
      },
  };
}

// The view as compact JSON text.
template <class R>
std::string Text(const R& r) {
  return jsonf::Dump(jsonf::Encode(r), -1);
}

}  // namespace qvl::appapi::detail

// Declares the field table of a view record; each view's file defines Get.
#define QVL_VIEW_TABLE(T)                                         \
  template <>                                                     \
  struct qvl::jsonf::TableOf<qvl::appapi::detail::T> {            \
    static constexpr const char* kName = #T;                      \
    static const Table<qvl::appapi::detail::T>& Get();            \
  };

QVL_VIEW_TABLE(HealthView)
QVL_VIEW_TABLE(Switchable)
QVL_VIEW_TABLE(KindCount)
QVL_VIEW_TABLE(BaitTag)
QVL_VIEW_TABLE(BaitsSummary)
QVL_VIEW_TABLE(UpdateView)
QVL_VIEW_TABLE(AlertRow)
QVL_VIEW_TABLE(PresetRec)
QVL_VIEW_TABLE(PresetOptionRec)
