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

}  // namespace qvl::baits
