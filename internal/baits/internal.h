// Pieces of the decoys shared by the package's own files and tests: file times
// and modes of what planting made, the browsers' profile indexes, the list of
// real app stores, and how names vary per installation.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "baits/baits.h"
#include "baits/catalog.h"
#include "baits/embedded.h"
#include "baits/plant.h"
#include "baits/stores.h"
#include "base/error.h"
#include "base/timeval.h"
#include "config/config.h"
#include "config/state.h"

namespace qvl::baits::detail {

// ---- Planting: times and modes -----------------------------------------------

struct Times {
  Time birth, modified;
  bool found = false;
};
// Birth and modification times of the path itself, in local time.
Times getTimes(const std::string& path);
// Writes the times without following a link; failures are ignored. This
// platform cannot move a birth time, so only access and modification times
// change here.
void setTimes(const std::string& path, const Time& birth, const Time& access, const Time& modified);
// Sets the plain mode of a file or folder the system made.
void ownedBy(const std::string& path);
void ageFile(const std::string& path);
Time ageTree(const std::string& folder);
// The folders the system made for the record, outermost first, each once.
std::vector<std::string> madeDirs(const config::BaitState& record);

// ---- Fake profiles: the browsers' profile indexes ----------------------------

inline constexpr int64_t kLocalStateLimit = 16 << 20;
inline constexpr int64_t kProfilesIniLimit = 1 << 20;

// What a Chromium "Local State" tells: the registered profile folder names
// (the members of "profile"."info_cache") and "profile"."profiles_created".
struct RegisteredProfiles {
  std::set<std::string> names;
  int64_t created = 0;
  bool ok = false;  // read and decoded
};
RegisteredProfiles readLocalState(const std::string& user_data, const config::UserInfo& person);

// The folder names of the profiles "profiles.ini" lists ("Path=" lines, last
// element); empty when it can't be read.
std::set<std::string> firefoxProfiles(const std::string& user_data, const config::UserInfo& person);

// Four dot-separated parts of 1 to 6 digits each ("120.0.6099.109").
bool versionName(std::string_view name);

// The Chromium profile files a browser copies into a snapshot, lower-cased.
const std::set<std::string>& profileFiles();

// ---- The list of real app stores ----------------------------------------------

// One further store of the built-in list.
struct extraSpec {
  std::string OS;  // the operating system it applies to; "darwin" here
  std::string ID;
  std::string Kind;
  std::string Base;  // "profile" (home), "roaming" or "local"
  std::string Root;  // "/"-separated below the base folder
  std::vector<std::string> Files;
  std::vector<std::string> Skip;
  std::string Name;
  friend bool operator==(const extraSpec&, const extraSpec&) = default;
};

// The built-in list, read.
struct storeList {
  std::vector<std::string> Chromium;  // relative to a user-data folder
  std::vector<std::string> Firefox;   // relative to the folder of the profile folders
  std::vector<extraSpec> Extras;
};

// Undoes packStoreList (storelist_pack.h).
Result<std::string> unpackStoreList(std::string_view packed);
Result<storeList> parseStoreList(std::string_view text);
// Unpacked and parsed; on failure empty lists and the reason.
std::pair<storeList, Status> readStoreList(std::string_view packed);
// The list the program carries, in its stored form (packed from stores.txt
// when the program is built).
std::string_view packedStoreList();

// RealStores over a given list.
std::vector<Store> realStoresFrom(const std::set<std::string>& planted, const config::UserInfo& person,
                                  const storeList& list);
std::optional<Store> insideStore(const Spec& spec, const config::UserInfo& person, const storeList& list);
std::optional<Store> decoyStore(const Spec& spec, const config::UserInfo& person, const storeList& list);
std::vector<Store> extraStoresFor(std::string_view os, const config::UserInfo& person,
                                  const std::vector<extraSpec>& specs);
// The text before the part where a browser's profiles begin, found in the
// store's patterns.
std::string prefixed(const std::vector<std::string>& patterns);
// Stores of one app and kind whose roots nest are folded into the first.
std::vector<Store> dedupe(const std::vector<Store>& stores);
// A pattern against a path relative to a store's root: part by part, the
// path having exactly as many parts (full) or at least as many (prefix).
bool matchRel(std::string_view pattern, std::string_view rel, bool prefix);
// One part against one shell pattern, both lower-cased; a malformed pattern
// matches nothing.
bool matchPart(std::string_view pattern, std::string_view name);

// ---- Names and places ----------------------------------------------------------

// The pool entry this installation uses for `what`: a stored name wins, then
// the Variant's hash picks, else the pool's first entry.
std::string vary(std::string_view what, const std::vector<std::string>& pool, const config::UserInfo& person);
// n characters of the alphabet derived from the Variant; the fallback when
// the Variant is empty.
std::string varyChars(std::string_view what, std::string_view fallback, size_t n, std::string_view alphabet,
                      const config::UserInfo& person);
// The name of a password list in one place ("home", "documents", "desktop").
std::pair<std::string, baits::Alt> passwordsName(std::string_view where, const config::UserInfo& person);
// A fake Firefox profile's folder name.
std::string firefoxFolder(std::string_view id, const config::UserInfo& person);
// The Synced function of a folder of the person (Documents or Desktop).
PersonText syncedIn(PersonText folder);

// The made-up browser that hosts the wallet-extension decoy: its user-data
// folder inside the person's Application Support ("brave", "yandex", anything
// else Vivaldi).
std::string BrowserUserData(std::string_view decoy_browser, const config::UserInfo& person);
// A LevelDB log or table name of a kind: fixed without a Variant, otherwise
// "0000" + two derived digits + ext (".log" or ".ldb").
std::string levelDBName(std::string_view id, std::string_view fallback, std::string_view ext,
                        const config::UserInfo& person);

inline constexpr std::string_view kLevelDBCurrent = "MANIFEST-000001\n";
// The Electrum settings file planted beside the fake wallet.
std::string electrumConfig();
// The generator with every CR LF turned into LF.
GenFunc lf(GenFunc g);

}  // namespace qvl::baits::detail
