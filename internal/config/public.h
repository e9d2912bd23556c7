// The world-readable status summary (public/status.json). The settings, the
// state and the alerts are root's alone; programs without rights (the locked
// desktop app, the dashboard of a plain user) read this instead. It carries
// counts and times only: no path, no program name, no setting beyond the
// update switches.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/timeval.h"
#include "config/config.h"
#include "config/state.h"

namespace qvl::config {

// The newest alert worth showing.
struct PublicAlert {
  qvl::Time Time;
  bool Test = false;  // it came from a self-test
  bool Open = false;  // its status is "open"
};

// The most placeholder entries View makes for any one count: far above any
// real number of decoys, frozen or blocked programs, and it keeps the
// placeholder IDs two printable ASCII characters.
inline constexpr int kViewMax = 2048;

// A partial settings record and a partial state record rebuilt from the
// public status.
struct PublicView {
  Config Settings;
  config::State State;
};

struct Public {
  std::string Version;
  Time Heartbeat;
  std::vector<HealthItem> Health;
  int Baits = 0;         // decoys not retired
  int BaitsHealthy = 0;  // decoys whose status is "ok"
  bool AutoUpdate = false;
  std::string UpdateChannel;  // "beta" or "stable"
  std::optional<UpdateStatus> Update;
  std::optional<Time> IsolatedSince;
  int Frozen = 0;
  int Blocked = 0;
  int Alerts = 0;      // every stored alert record
  int OpenAlerts = 0;  // open alerts among the newest readable ones
  std::optional<int> CutOff;   // open alerts whose program is still cut off
  std::optional<int> Waiting;  // open alerts still waiting for an answer
  std::optional<PublicAlert> Latest;
  bool TrayOff = false;

  // A partial settings record and a partial state record carrying what this
  // summary knows, for screens built for the real ones: counting decoys,
  // frozen processes or health lines on them gives the same numbers. Counts
  // below 0 are 0 and counts above kViewMax are kViewMax.
  PublicView View() const;
};

// A summary of the settings and the state (`state` may be null). Waiting,
// CutOff and Latest are the caller's to fill.
Public MakePublic(const Config& cfg, const State* state, const std::string& version, int alerts,
                  int open_alerts);

// Writes the file atomically, then makes it mode 0644 whatever the file
// creation mask; the first error is returned.
Status SavePublic(const Public& p);

// Reads the file over `out` (reset first). A missing or unreadable file gives
// its read error; a damaged one the decoding error, with `out` holding what
// was decoded.
Status LoadPublic(Public& out);
Result<Public> LoadPublic();

// The stored text and back.
std::string MarshalPublic(const Public& p);
Status UnmarshalPublic(std::string_view text, Public& p);

}  // namespace qvl::config
