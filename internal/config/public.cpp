/*
 * Reduces the settings and the state to the world-readable status summary, stores it as JSON and
 * turns it back into partial records. MakePublic turns collections into counts, SavePublic writes
 * the result and opens it to readers, and LoadPublic followed by View gives a reader records that
 * count the same. The tables at the top set the key of each field, the order in the file and which
 * fields are left out when empty.
 */
#include "config/public.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include "base/files.h"
#include "base/text.h"
#include "config/tables.h"
#include "paths/paths.h"

namespace qvl::jsonf {

using namespace qvl::config;

const Table<PublicAlert>& TableOf<PublicAlert>::Get() {
  static const Table<PublicAlert> t = {
      F("time", &PublicAlert::Time),
      F("test", &PublicAlert::Test, Mode::OmitEmpty),
      F("open", &PublicAlert::Open, Mode::OmitEmpty),
  };
  return t;
}

// Plain counts have no OmitEmpty, so a 0 is still written. An optional such as CutOff is dropped
// when unset but written when it holds 0.
const Table<Public>& TableOf<Public>::Get() {
  static const Table<Public> t = {
      F("version", &Public::Version),
      F("heartbeat", &Public::Heartbeat),
      F("health", &Public::Health, Mode::OmitEmpty),
      F("baits", &Public::Baits),
      F("baitsHealthy", &Public::BaitsHealthy),
      F("autoUpdate", &Public::AutoUpdate),
      F("updateChannel", &Public::UpdateChannel, Mode::OmitEmpty),
      F("update", &Public::Update, Mode::OmitEmpty),
      F("isolatedSince", &Public::IsolatedSince, Mode::OmitEmpty),
      F("frozen", &Public::Frozen),
      F("blocked", &Public::Blocked),
      F("alerts", &Public::Alerts),
      F("openAlerts", &Public::OpenAlerts),
      F("cutOff", &Public::CutOff, Mode::OmitEmpty),
      F("waiting", &Public::Waiting, Mode::OmitEmpty),
      F("latest", &Public::Latest, Mode::OmitEmpty),
      F("trayOff", &Public::TrayOff, Mode::OmitEmpty),
  };
  return t;
}

}  // namespace qvl::jsonf

namespace qvl::config {

Public MakePublic(const Config& cfg, const State* state, const std::string& version, int alerts,
                  int open_alerts) {
  Public p;
  p.Version = version;
  p.Alerts = alerts;
  p.OpenAlerts = open_alerts;
  p.AutoUpdate = cfg.AutoUpdate;
  p.TrayOff = cfg.TrayOff;
  p.UpdateChannel = EqualFold(TrimSpace(cfg.UpdateChannel), "beta") ? "beta" : "stable";
  // Without a state the counts stay 0 and the heartbeat stays the zero time, which is written as a
  // date in year 1.
  if (!state) return p;
  p.Heartbeat = state->Heartbeat;
  p.Health = state->Health;
  p.Update = state->Update;
  p.Frozen = static_cast<int>(state->Frozen.size());
  p.Blocked = static_cast<int>(state->Blocked.size());
  if (state->Isolation) p.IsolatedSince = state->Isolation->Since;
  for (const auto& [id, bait] : state->Baits) {
    // The comparison is exact: the statuses "ok", "error", "retired" and "OK" make 3 baits, 1 of
    // them healthy.
    if (bait.Status != "retired") ++p.Baits;
    if (bait.Status == "ok") ++p.BaitsHealthy;
  }
  return p;
}

PublicView Public::View() const {
  Config c;
  c.AutoUpdate = AutoUpdate;
  if (UpdateChannel == "beta") c.UpdateChannel = "beta";

  State s;
  s.Heartbeat = Heartbeat;
  s.Health = Health;
  s.Update = Update;
  s.ServiceVersion = Version;
  // The counts come from a file anyone can read; a damaged or forged one must
  // not make a reader build millions of records.
  auto clamp = [](int n) { return std::clamp(n, 0, kViewMax); };
  s.Frozen.resize(static_cast<size_t>(clamp(Frozen)));
  s.Blocked.resize(static_cast<size_t>(clamp(Blocked)));
  if (IsolatedSince) s.Isolation = config::Isolation{.Since = *IsolatedSince};
  // Placeholders a0..z0, a1..z1, ...: healthy ones first.
  const int baits = clamp(Baits);
  for (int i = 0; i < baits; ++i) {
    std::string id(1, static_cast<char>('a' + i % 26));
    // For i = 27 the ID is "b1". The highest i, 2047, gives 't' and '0' + 78, which is '~', the
    // last printable ASCII character; a kViewMax above 2054 would run past it.
    AppendRune(id, static_cast<char32_t>('0' + i / 26));
    // BaitsHealthy needs no clamp, as it is only compared with i: a value above Baits marks every
    // placeholder "ok", and one below 1 marks none.
    s.Baits[id].Status = i < BaitsHealthy ? "ok" : "error";
  }
  return {std::move(c), std::move(s)};
}

std::string MarshalPublic(const Public& p) { return jsonf::Marshal(p); }

Status UnmarshalPublic(std::string_view text, Public& p) { return jsonf::Unmarshal(text, p); }

Status SavePublic(const Public& p) {
  const std::string path = paths::PublicStatusFile();
  if (auto w = jsonf::WriteJSONAtomic(path, jsonf::Encode(p)); !w) return w;
  // The atomic write makes the file private; readers without rights need it.
  if (chmod(path.c_str(), 0644) != 0) return Fail(Error::Path("chmod", path, errno));
  return Ok();
}

Status LoadPublic(Public& out) {
  out = Public{};
  auto data = ReadFile(paths::PublicStatusFile());
  if (!data) return Fail(data.error());
  return UnmarshalPublic(*data, out);
}

Result<Public> LoadPublic() {
  Public p;
  if (auto l = LoadPublic(p); !l) return Fail(l.error());
  return p;
}

}  // namespace qvl::config
