#include <algorithm>

#include "base/text.h"
#include "virozurav/virozurav.h"

namespace qvl::virozurav {

namespace {

Source pellwin(const std::string& list, const std::string& title, int min, int max) {
  Source s;
  s.ID = "pellwin-" + list;
  s.Name = "Pellwin " + title;
  s.URLs = {"https://raw.githubusercontent.com/pellwin/dns-blocklists/main/wildcard/" + list + "-onlydomains.txt",
            "https://cdn.jsdelivr.net/gh/pellwin/dns-blocklists@latest/wildcard/" + list + "-onlydomains.txt"};
  s.Home = "https://github.com/pellwin/dns-blocklists";
  s.License = "GPL-3.0";
  s.MinEntries = min;
  s.MaxEntries = max;
  return s;
}

std::vector<Category> Build() {
  std::vector<Category> c(8);
  c[0] = {"malware", "Malware, phishing & scams",
          "Sites that spread malware, steal logins, or run scams and fake shops. Adds to Defender's SmartScreen: it also "
          "covers programs that aren't browsers.",
          "", "", true, true,
          {pellwin("tif", "Threat Intelligence Feeds", 100000, 4000000), pellwin("fake", "Fake", 1000, 200000)}};
  c[1] = {"ads", "Ads & trackers", "Ad servers, pop-ups, trackers and analytics, in browsers and in apps.",
          "A site that won't work without its ads may break: unblock it with one click.", "", true, true,
          {pellwin("multi", "Multi NORMAL", 50000, 1500000), pellwin("popupads", "Pop-Up Ads", 5000, 600000)}};
  c[2] = {"telemetry", "Device telemetry",
          "What Windows, Office, Apple and smart TVs report about you to their makers.",
          "Some Microsoft and Apple features that rely on it may stop working.", "", false, false,
          {pellwin("native.winoffice", "Microsoft Tracker", 50, 20000), pellwin("native.apple", "Apple Tracker", 10, 10000),
           pellwin("native.amazon", "Amazon Tracker", 10, 10000), pellwin("native.samsung", "Samsung Tracker", 10, 10000),
           pellwin("native.lgwebos", "LG webOS Tracker", 10, 10000)}};
  c[3] = {"adult", "Adult content (NSFW)", "Pornography and other adult sites.", "", "", false, false,
          {pellwin("nsfw", "NSFW", 20000, 2000000)}};
  c[4] = {"gambling", "Gambling", "Betting, casino and lottery sites.", "", "", false, false,
          {pellwin("gambling", "Gambling", 50000, 4000000)}};
  c[5] = {"social", "Social media", "Facebook, Instagram, TikTok, X, Snapchat and other social networks.",
          "Blocks their apps too. A server your phone alerts use stays open.", "", false, false,
          {pellwin("social", "Social Networks", 1000, 100000)}};
  c[6] = {"piracy", "Piracy", "Pirated software, film and music sites, where cracked programs often carry malware.", "",
          "", false, false, {pellwin("anti.piracy", "Anti-Piracy", 5000, 600000)}};
  c[7] = {"bypass", "DNS bypass (encrypted DNS, VPNs, proxies)",
          "Services that let browsers and apps skip VirOzurav: public encrypted DNS, free VPNs and proxies, Tor.",
          "Can stop your own VPN app from connecting or signing in (it blocks VPN providers' sites), and iCloud Private "
          "Relay. Use a VPN? Leave this off, or unblock your VPN's site in Lately blocked.",
          "can stop VPN apps", false, false,
          {pellwin("doh-vpn-proxy-bypass", "Encrypted DNS/VPN/Tor/Proxy Bypass", 2000, 200000)}};
  return c;
}

const std::map<std::string, std::string, std::less<>>& macSays() {
  static const std::map<std::string, std::string, std::less<>> m = {
      {"malware",
       "Sites that spread malware, steal logins, or run scams and fake shops, for every app on the Mac, not only "
       "browsers."}};
  return m;
}

Error unknownCategory(std::string_view id) {
  std::vector<std::string> ids;
  for (const auto& c : AllCategories()) ids.push_back(c.ID);
  return Error::Refusal("no VirOzurav list called " + detail::quote(id) + " (there are: " + JoinStrings(ids, ", ") +
                        ")");
}

std::string LowerASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

}  // namespace

const std::vector<Category>& AllCategories() {
  static const std::vector<Category> all = Build();
  return all;
}

const std::string& Category::SaysHere() const {
  const auto& m = macSays();
  auto it = m.find(ID);
  return it != m.end() ? it->second : Says;
}

Error UnknownList(std::string_view id) { return unknownCategory(id); }

Result<std::vector<std::string>> ParseCategories(std::string_view words) {
  const std::string w = LowerASCII(TrimSpace(words));
  if (w.empty() || w == "0" || w == "off" || w == "none" || w == "false") return std::vector<std::string>{};
  if (w == "1" || w == "on" || w == "true" || w == "default" || w == "recommended") return DefaultCategories();
  std::vector<std::string> all;
  for (const auto& c : AllCategories()) all.push_back(c.ID);
  if (w == "all") return all;
  std::vector<std::string> chosen;
  for (const auto& item : Split(w, ",")) {
    const std::string id(TrimSpace(item));
    if (id.empty()) continue;
    if (catIndex(id) < 0) return Fail(unknownCategory(id));
    chosen.push_back(id);
  }
  return NormalizeCategories(chosen);
}

const Category* CategoryByID(std::string_view id) {
  const int i = catIndex(id);
  return i < 0 ? nullptr : &AllCategories()[static_cast<size_t>(i)];
}

int catIndex(std::string_view id) {
  const auto& all = AllCategories();
  for (size_t i = 0; i < all.size(); ++i)
    if (all[i].ID == id) return static_cast<int>(i);
  return -1;
}

const Category* CategoryOfBit(int bit) {
  const auto& all = AllCategories();
  if (bit < 0 || static_cast<size_t>(bit) >= all.size()) return nullptr;
  return &all[static_cast<size_t>(bit)];
}

std::vector<std::string> DefaultCategories() {
  std::vector<std::string> ids;
  for (const auto& c : AllCategories())
    if (c.Default) ids.push_back(c.ID);
  return ids;
}

std::vector<std::string> NormalizeCategories(const std::vector<std::string>& ids) {
  std::vector<std::string> out;
  for (const auto& c : AllCategories())
    if (std::find(ids.begin(), ids.end(), c.ID) != ids.end()) out.push_back(c.ID);
  return out;
}

std::vector<const Source*> Sources(const std::vector<std::string>& ids) {
  std::vector<const Source*> out;
  for (const auto& id : ids) {
    const Category* c = CategoryByID(id);
    if (!c) continue;
    for (const auto& s : c->Sources)
      if (std::none_of(out.begin(), out.end(), [&](const Source* o) { return o->ID == s.ID; })) out.push_back(&s);
  }
  return out;
}

Result<std::string> ParseSite(std::string_view typed) {
  std::string s = LowerASCII(TrimSpace(typed));
  if (auto i = s.find("://"); i != std::string::npos) s.erase(0, i + 3);
  if (auto i = s.find_first_of("/?#"); i != std::string::npos) s.resize(i);
  if (auto i = s.rfind(':'); i != std::string::npos && s.find('.', i) == std::string::npos) s.resize(i);
  if (s.starts_with("*.")) s.erase(0, 2);
  if (s.ends_with('.')) s.pop_back();
  if (ValidName(s)) return s;
  return Fail(Error::Refusal(detail::quote(s) + " isn't a site's name (like example.com)"));
}

}  // namespace qvl::virozurav
