// How the records of this package are stored: one field table each.
// Internal to the package (brings in the JSON library).
#pragma once

#include "base/jsonf.h"
#include "config/config.h"
#include "config/secrets.h"
#include "config/state.h"

namespace qvl::jsonf {

// Each record type gets a full specialization, which has to be visible before the first use that
// would instantiate TableOf for it. Get hands back a reference, so the table behind it must
// outlive the call.
template <>
struct TableOf<config::UserInfo> {
  static constexpr const char* kName = "UserInfo";
  static const Table<config::UserInfo>& Get();
};
template <>
struct TableOf<config::BaitConfig> {
  static constexpr const char* kName = "BaitConfig";
  static const Table<config::BaitConfig>& Get();
};
template <>
struct TableOf<config::IgnoreRule> {
  static constexpr const char* kName = "IgnoreRule";
  static const Table<config::IgnoreRule>& Get();
};
template <>
struct TableOf<config::VirOzurav> {
  static constexpr const char* kName = "VirOzurav";
  static const Table<config::VirOzurav>& Get();
};
template <>
struct TableOf<config::Undo> {
  static constexpr const char* kName = "Undo";
  static const Table<config::Undo>& Get();
};
template <>
struct TableOf<config::Config> {
  static constexpr const char* kName = "Config";
  static const Table<config::Config>& Get();
};

}  // namespace qvl::jsonf

// ---- State and secrets records ------------------------------------------

namespace qvl::jsonf {

// An optional value: left out (or, under Mode::Always, null) when absent.
template <class T>
struct Codec<std::optional<T>> {
  // Taken over from the codec of T, so wrapping a field in an optional changes nothing here.
  static constexpr const char* kWant = Codec<T>::kWant;
  static constexpr bool kNullable = true;
  // Absence alone counts as empty: an optional that holds 0 or an empty string is still present.
  static bool Empty(const std::optional<T>& v) { return !v.has_value(); }
  static Json Put(const std::optional<T>& v) { return v ? Codec<T>::Put(*v) : Json(); }
  static Status Get(const Json& j, std::optional<T>& v, std::string_view where) {
    // The codec of T reads into an existing object, so one is made first; a value already held is
    // read over in place. Nothing resets v after a failed read, so only the returned Status tells
    // whether the read worked.
    if (!v) v.emplace();
    return Codec<T>::Get(j, *v, where);
  }
};

// T is used both as the type config::T and, stringized, as the name: QVL_CONFIG_TABLE(State) gives
// kName "State". It must be expanded inside qvl::jsonf, where TableOf is declared.
#define QVL_CONFIG_TABLE(T)                            \
  template <>                                          \
  struct TableOf<config::T> {                          \
    static constexpr const char* kName = #T;           \
    static const Table<config::T>& Get();              \
  };
// Each expansion ends in its own semicolon, so these lines carry none. A record added here also
// needs a definition of its Get, or the first use fails to link.
QVL_CONFIG_TABLE(BaitFile)
QVL_CONFIG_TABLE(BaitState)
QVL_CONFIG_TABLE(WaitingBait)
QVL_CONFIG_TABLE(FrozenProcess)
QVL_CONFIG_TABLE(BlockedProgram)
QVL_CONFIG_TABLE(Isolation)
QVL_CONFIG_TABLE(HealthItem)
QVL_CONFIG_TABLE(UpdateStatus)
QVL_CONFIG_TABLE(ClientDir)
QVL_CONFIG_TABLE(WeeklyState)
QVL_CONFIG_TABLE(UndoCopy)
QVL_CONFIG_TABLE(UndoStorage)
QVL_CONFIG_TABLE(UndoDisk)
QVL_CONFIG_TABLE(UndoState)
QVL_CONFIG_TABLE(State)
QVL_CONFIG_TABLE(NtfyConfig)
QVL_CONFIG_TABLE(PushoverConfig)
QVL_CONFIG_TABLE(DiscordConfig)
QVL_CONFIG_TABLE(EmailConfig)
QVL_CONFIG_TABLE(PhoneConfig)
QVL_CONFIG_TABLE(PhoneSetting)
QVL_CONFIG_TABLE(CanaryToken)
QVL_CONFIG_TABLE(CanaryConfig)
QVL_CONFIG_TABLE(Secrets)
QVL_CONFIG_TABLE(TestPhone)
#undef QVL_CONFIG_TABLE

}  // namespace qvl::jsonf

// ---- The public status record -------------------------------------------

#include "config/public.h"

namespace qvl::jsonf {

// These two rely on the include of config/public.h just above and have to stay below it.
template <>
struct TableOf<config::PublicAlert> {
  static constexpr const char* kName = "PublicAlert";
  static const Table<config::PublicAlert>& Get();
};
template <>
struct TableOf<config::Public> {
  static constexpr const char* kName = "Public";
  static const Table<config::Public>& Get();
};

}  // namespace qvl::jsonf
