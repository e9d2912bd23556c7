// The browser databases among the decoys (package-internal): saved logins,
// cookies, autofill data and cards of Chromium-family browsers, and the key
// database and cookies of Firefox, as SQLite files with rows that look used.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "baits/baits.h"
#include "baits/sqlite.h"
#include "base/timeval.h"

namespace qvl::baits {

// A well-known site: its host name and the address of its sign-in page.
struct Site {
  std::string_view host;
  std::string_view login;
  std::string origin() const { return "https://" + std::string(host); }
};

inline constexpr std::array<Site, 15> kSites = {{
    {"accounts.google.com", "https://accounts.google.com/signin/v2/identifier"},
    {"www.paypal.com", "https://www.paypal.com/signin"},
    {"www.amazon.com", "https://www.amazon.com/ap/signin"},
    {"github.com", "https://github.com/login"},
    {"www.facebook.com", "https://www.facebook.com/login.php"},
    {"login.live.com", "https://login.live.com/login.srf"},
    {"www.netflix.com", "https://www.netflix.com/login"},
    {"discord.com", "https://discord.com/login"},
    {"store.steampowered.com", "https://store.steampowered.com/login/"},
    {"www.binance.com", "https://www.binance.com/en/login"},
    {"www.coinbase.com", "https://www.coinbase.com/signin"},
    {"twitter.com", "https://twitter.com/i/flow/login"},
    {"www.instagram.com", "https://www.instagram.com/accounts/login/"},
    {"www.ebay.com", "https://signin.ebay.com/ws/eBayISAPI.dll"},
    {"www.dropbox.com", "https://www.dropbox.com/login"},
}};

// Up to n distinct sites in random order (never more than the 15).
std::vector<Site> someSites(int n);
// ".host" for a host of fewer than three labels, else "." + its last two.
std::string cookieDomain(std::string_view host);
// Chromium's meta table for database version v.
sqlTable sqlMeta(int v);
// A moment from 1 minute to d days ago.
Time past(int64_t d);
// Microseconds since 1601-01-01 00:00 UTC.
int64_t webkitTime(const Time& t);
// "v10" followed by n random bytes, as a BLOB.
sqlBlob chromeBlob(size_t n);

std::string genLoginData(const Gen& g);   // Chromium "Login Data"
std::string genCookies(const Gen& g);     // Chromium "Cookies"
std::string genWebData(const Gen& g);     // Chromium "Web Data"
std::string genKey4(const Gen& g);        // Firefox "key4.db"
std::string genMozCookies(const Gen& g);  // Firefox "cookies.sqlite"

}  // namespace qvl::baits
