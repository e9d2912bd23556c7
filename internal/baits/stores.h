// Where the person's real secret stores are: the real browsers' user-data
// folders, wallets, chat sessions and key folders that the decoys stand in
// for. The flight recorder, the autopsy and the service's event watch use
// these to tell which real files a program opened.
//
// The stores come from the catalog (real browsers around a fake profile, and
// apps whose decoy is not planted, so that their place holds the real data)
// and from a built-in list of further stores, which the program carries in a
// scrambled form and unpacks at first use. Nothing here keeps state between
// calls but that list.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "baits/catalog.h"
#include "base/error.h"
#include "config/config.h"

namespace qvl::baits {

// One real app data store.
struct Store {
  std::string ID;    // the catalog entry's ID, or the built-in list row's
  std::string Name;  // "your " + the app's name
  std::string Kind;  // "browser", "wallet", "session", "keys" or "app"
  std::string Root;  // absolute folder that holds the store
  // Patterns of the store's files relative to Root: "/"-separated parts, each
  // a shell pattern ("*", "?", "[...]", backslash escapes) matched within one
  // part and without regard to case.
  std::vector<std::string> Files;
  // Patterns of folders below Root that are not the store's (a fake profile);
  // everything inside them is left out too.
  std::vector<std::string> Skip;

  // The path is one of the store's files. The root itself never is.
  bool Matches(std::string_view path) const;
  // The store's existing regular files (a link is never one), sorted.
  std::vector<std::string> Resolve() const;
  // The existing folders that hold the store's files, sorted.
  std::vector<std::string> Dirs() const;
  // The literal path prefixes under which the store's files lie, sorted; one
  // ending in "/" covers everything below that folder.
  std::vector<std::string> Prefixes() const;

  friend bool operator==(const Store&, const Store&) = default;
};

// The person's real stores. `planted` holds the catalog IDs whose decoys are
// planted and not retired: such a decoy sits where the real app's data would
// be, so that place is no real store.
std::vector<Store> RealStores(const std::set<std::string>& planted, const config::UserInfo& person);

// Whether the built-in list of stores was read; when it was not, the reason
// (and only the catalog's stores exist, with no browser file patterns).
Status StoreListErr();

// ---- Package-internal --------------------------------------------------------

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

}  // namespace qvl::baits
