// A decoy's life in a person's folders: planting it so that it looks like an
// old, ordinary file, keeping it blending in, checking and repairing it,
// taking it away again, retiring it when the real app appears, and keeping
// the decoys the system was not yet allowed to plant. All file work runs as
// an account through the owner layer, never as root.
#pragma once

#include <chrono>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "baits/baits.h"
#include "baits/catalog.h"
#include "base/error.h"
#include "base/timeval.h"
#include "config/config.h"
#include "config/state.h"

namespace qvl::baits {

// One thing wrong with a planted file.
struct Problem {
  std::string File;
  std::string Kind;  // "missing", "modified" or "no-audit"
  std::string Detail;
};

// Texts that only decoys of earlier releases carry; an existing file holding
// one is the system's own. This system never shipped such decoys.
const std::vector<std::string>& legacyMarkers();
bool hasLegacyMarker(std::string_view content);

// Plants the kind's files for the person. The record is returned with the
// error too, holding what was planted so far.
std::pair<config::BaitState, Status> Create(const Spec& spec, const config::UserInfo& person, const Gen& gen);
// Re-dates files that look freshly made, re-dates folders younger than their
// contents, sets the modes again and replaces one-page database decoys with
// the fuller ones the generators make. True when the record changed.
bool Blend(config::BaitState& record, const Gen& gen, const Spec& spec, const config::UserInfo& person);
// What is wrong with the planted files (file status only).
std::vector<Problem> Check(const config::BaitState& record);
// Mends the problems; the first error met.
Status Repair(config::BaitState& record, const Gen& gen, const std::vector<Problem>& problems, const Spec& spec,
              const config::UserInfo& person);
// The per-file watch: here it only checks for an ordinary file.
Status SetTripwire(const std::string& path);

// Takes away the decoy's files that the system made and nobody changed, then
// the folders it made.
Status Remove(config::BaitState& record, const config::UserInfo& person);
// Removes the folders that are empty, longest first, each as its controller.
void RemoveCreatedDirs(std::vector<std::string> folders, const config::UserInfo& person);
// Cleans away a half-planted decoy; false only when removing its files failed.
bool Discard(config::BaitState* record, const config::UserInfo& person);
// Retires the decoy (and the decoys planted inside its data folder); the IDs
// retired, the decoy itself last.
std::vector<std::string> Retire(config::State& state, const std::string& id, const std::string& note,
                                const config::UserInfo& person);
int RecentlyRetired(const config::State& state, std::chrono::nanoseconds window);
// Empty when the decoy may be planted again, else the reason in the person's
// words.
std::string Replantable(const config::BaitState* record);
// Watched paths (lexically cleaned, letter case kept) to decoy IDs.
std::map<std::string, std::string> Index(const config::State& state);

// Keeps a decoy the system was refused to plant.
void Wait(config::State& state, const Error& refusal, const Time& now, const Spec& spec,
          const config::UserInfo& person);
// Plants the waiting decoys the settings still want: the names planted and the
// failures, in the settings' order.
std::pair<std::vector<std::string>, std::vector<std::string>> PlantWaiting(config::State& state,
                                                                           const config::Config& settings,
                                                                           const Gen& gen, const Time& now);
std::vector<std::string> WaitingNames(const config::State* state);

}  // namespace qvl::baits
