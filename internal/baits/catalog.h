// The decoy catalog: the 23 kinds of decoy the system can plant, where each
// kind's files go for a person, what they contain, which genuine app each one
// imitates and how to tell that app is really installed; plus the plan of
// which kinds can be planted for a person and the per-installation names.
// Nothing here writes a file or keeps state between calls.
#pragma once

#include <array>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "baits/baits.h"
#include "config/config.h"
#include "config/state.h"

namespace qvl::baits {

// A path (or note) computed from the person each time it is asked for.
using PersonText = std::function<std::string(const config::UserInfo&)>;
using PersonList = std::function<std::vector<std::string>(const config::UserInfo&)>;

// The pool of names a decoy file may take. The first entry is the name used
// when nothing varies; the name chosen for an installation is kept in the
// person's Names under What.
struct Alt {
  std::string What;
  std::vector<std::string> Pool;
};

// One file of a decoy.
struct FileSpec {
  std::string Path;    // absolute path for this person
  bool Audit = false;  // watched: touching it takes the bait
  bool Text = false;   // text content, kept in the planted decoy's record
  GenFunc Gen;         // the content, made afresh whenever the file is written
  std::optional<baits::Alt> Alt;
};

// One decoy kind. Function fields may be empty; empty ones are never called.
struct Spec {
  std::string ID;
  std::string Name;
  std::string Category;  // "Files", "Browsers", "Wallets", "Apps", "Credentials", "Custom"
  std::string Kind;      // "file", "decoy" or "canary"
  std::string Description;
  bool Default = false;
  std::string Caveat;
  PersonText Root;      // the genuine app's own data folder
  PersonList Markers;   // paths that show the genuine app is installed ("*?[" makes a glob)
  std::vector<std::string> OwnerExes;
  std::string Signer;   // part of the genuine app's signing identity, any case
  bool SharedSDK = false;
  std::vector<std::string> RequiresAny;  // IDs of earlier kinds, one of which must be available
  std::function<std::vector<FileSpec>(const config::UserInfo&)> Files;
  PersonText Inside;    // the real browser's user-data folder a fake profile lives in
  PersonList Host;      // the real browser's programs; one must exist
  std::string Profiles;    // the browser's profile index file; empty: "Local State"
  std::string ProfileDir;  // folder of the profile folders inside Inside; empty: Inside itself
  PersonText Synced;    // a note when the decoy's folder syncs to iCloud Drive
  bool Adopt = false;   // existing files are taken over as they are (custom decoys)
  int Since = 0;        // settings version that first offered the kind

  std::string profilesFile() const { return Profiles.empty() ? "Local State" : Profiles; }
};

// One line of a plan.
struct Availability {
  baits::Spec Spec;
  bool Available = false;
  std::string Reason;  // empty when available
};

// ---- The catalog -----------------------------------------------------------

// The 23 kinds in their fixed order, built on first use and never changed.
const std::vector<Spec>& Catalog();

// The kinds that plant a whole made-up browser, in order.
inline constexpr std::array<std::string_view, 3> FakeBrowsers = {"vivaldi", "yandex", "brave"};

// The beginning of every fake-profile kind's Name; the browser's display name
// follows it.
inline constexpr std::string_view kEmbeddedPrefix = "extra profile inside your ";

// The catalog entry with exactly this ID, or none.
std::optional<Spec> ByID(std::string_view id);
// A custom decoy for a non-empty path, else the catalog entry (or none).
std::optional<Spec> SpecFor(std::string_view id, std::string_view path);
// The first decoy of the settings with this ID decides (through SpecFor with
// its path); without one, the catalog entry (or none).
std::optional<Spec> SpecByID(const config::Config& cfg, std::string_view id);
// The kind for a file the person chose: taken over as it is when it exists,
// otherwise written as a password list (with CR LF line ends).
Spec CustomSpec(std::string_view id, std::string_view path);

// ---- Planning and the genuine apps -----------------------------------------

// One line per catalog kind, in catalog order. `ours` holds the IDs of the
// kinds already planted for this person (and not retired).
std::vector<Availability> Plan(const std::set<std::string>& ours, const config::UserInfo& person);

// What Installed found of the genuine app.
struct InstalledApp {
  std::string Marker;     // the first verified marker, else the first found, else ""
  bool Verified = false;  // only root can change it, or it is signed by the kind's Signer
  friend bool operator==(const InstalledApp&, const InstalledApp&) = default;
};
// The genuine app's first marker found and whether it is verified.
InstalledApp Installed(const Spec& spec, const config::UserInfo& person);
// The first marker that exists (a glob's first match), or "".
std::string InstalledMarker(const Spec& spec, const config::UserInfo& person);
// The folders of the markers and of the host programs, without globs and
// without repeats that differ only in case.
std::vector<std::string> OwnerDirs(const Spec& spec, const config::UserInfo& person);

// Moves each of the kind's files whose path is taken to the next free name of
// its pool, recording the choice in person.Names; gives the paths that have
// no free name. `own` holds cleaned paths of the system's own decoy files,
// which never count as taken. A name that differs from a taken one only in
// case counts as taken too: file names are compared without case elsewhere in
// the system, so a decoy must never sit beside such a twin.
std::vector<std::string> Settle(config::UserInfo& person, const std::set<std::string>& own, const Spec& spec);

// The kind's files no longer match the planted decoy's record (compared as
// cleaned paths).
bool Moved(const config::BaitState& record, const Spec& spec, const config::UserInfo& person);

// Over the available, chosen kinds of the plan whose folder syncs to iCloud
// Drive: the note and their IDs.
std::pair<std::string, std::vector<std::string>> SyncNote(const std::vector<Availability>& plan,
                                                          const std::set<std::string>& chosen,
                                                          const config::UserInfo& person);

inline constexpr std::string_view kSyncedNote =
    "iCloud Drive keeps your Desktop and Documents in sync, so these decoys will be uploaded to iCloud and show up "
    "on your other Apple devices.";
// The extended attribute (macOS name) of a folder that a file provider syncs.
inline constexpr std::string_view kFileProviderAttr = "com.apple.file-provider-domain-id";

// ---- Hooks -----------------------------------------------------------------

// The system-wide applications folder where genuine apps and browsers live.
inline std::function<std::string()> ApplicationsRoot = [] { return std::string("/Applications"); };

// Whether the file at path carries a valid signature whose signer contains
// `signer` (any case; an empty signer accepts any valid signature).
bool verifySigner(const std::string& path, const std::string& signer);
inline std::function<bool(const std::string& path, const std::string& signer)> signedBy = verifySigner;

}  // namespace qvl::baits
