/*
 * Merges the addresses found by a memory scan and a file scan into one sorted list that says where
 * each was seen. Finds that look run together or cut short are dropped on the way. Addresses does
 * the merging, addressesOf feeds it from two scanners, and Shareable judges a single entry.
 */
#include "autopsy/addresses.h"

#include <algorithm>
#include <cstring>

namespace qvl::autopsy {

// ---- Merging --------------------------------------------------------------------

std::vector<Address> Addresses(const std::map<std::string, std::string>& memory,
                               const std::map<std::string, std::string>& file) {
  std::vector<Address> all;
  for (const auto& [v, k] : memory) {
    auto f = file.find(v);
    // When both scans have the value, the file's kind wins.
    all.push_back({.Kind = f != file.end() ? f->second : k, .Value = v, .Where = f != file.end() ? "memory+file" : "memory"});
  }
  for (const auto& [v, k] : file)
    if (!memory.contains(v)) all.push_back({.Kind = k, .Value = v, .Where = "file"});

  auto glued = [&](const Address& a) {
    for (const Address& o : all) {
      if (o.Kind != kURL || o.Value.size() >= a.Value.size() || !a.Value.starts_with(o.Value) || o.Value.ends_with('/'))
        continue;
      if (std::strchr("/?#&=;%", a.Value[o.Value.size()]) == nullptr) return true;
    }
    return false;
  };
  auto cutWebhook = [&](const Address& a) {
    return std::any_of(all.begin(), all.end(), [&](const Address& o) {
      return o.Kind == kWebhook && o.Value.size() > a.Value.size() && o.Value.starts_with(a.Value);
    });
  };
  std::vector<Address> out;
  for (const Address& a : all) {
    // A URL also found in the file is kept even if it looks glued.
    if (a.Where == "memory" && a.Kind == kURL && glued(a)) continue;
    if (a.Kind == kWebhook && cutWebhook(a)) continue;
    out.push_back(a);
  }
  auto rank = [](const std::string& k) {
    return k == kWebhook ? 0 : k == kBot ? 1 : k == kURL ? 2 : k == kConnection ? 3 : 4;
  };
  std::stable_sort(out.begin(), out.end(), [&](const Address& x, const Address& y) {
    // Kind decides first, then longer webhooks, then finds seen in the file, then the text.
    if (rank(x.Kind) != rank(y.Kind)) return rank(x.Kind) < rank(y.Kind);
    if (x.Kind == kWebhook && x.Value.size() != y.Value.size()) return x.Value.size() > y.Value.size();
    const bool fx = x.Where != "memory", fy = y.Where != "memory";
    if (fx != fy) return fx;
    return x.Value < y.Value;
  });
  return out;
}

bool Shareable(std::string_view kind, std::string_view value, std::string_view where) {
  // A URL seen only in memory needs an IP address as its host.
  if (kind == kURL) return where == "file" || where == "memory+file" || isIP(urlHostname(value));
  return kind == kConnection || kind == kBot || kind == kWebhook;
}

std::unique_ptr<Scanner> newAddressScanner() { return std::make_unique<runScanner>(); }

std::vector<Address> addressesOf(const Scanner& memory, const Scanner& file) {
  auto finds = [](const Scanner& s) {
    const auto* a = dynamic_cast<const runScanner*>(&s);
    // A scanner of another type counts as having found nothing.
    return a ? a->Found() : std::map<std::string, std::string>{};
  };
  return Addresses(finds(memory), finds(file));
}

}  // namespace qvl::autopsy
