// The address scanner: web addresses, Discord webhooks and Telegram bot
// tokens found in a stream of bytes (a frozen program's memory, its file), in
// one-byte and in UTF-16LE text. It uses nothing but the standard library, so
// that it builds alone for its fuzz target.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace qvl::autopsy {

// Address kinds, in the order the list shows them.
inline constexpr std::string_view kWebhook = "discord-webhook";
inline constexpr std::string_view kBot = "telegram-bot";
inline constexpr std::string_view kURL = "url";
inline constexpr std::string_view kConnection = "connection";

// At most this many addresses of one kind are kept by one scanner.
inline constexpr int kFindsPerKind = 100;
// The bytes kept from one chunk for the next: the longest candidate (301
// two-byte characters and the look-ahead for a glued address) fits.
inline constexpr size_t kCarryOver = 728;

class AddressScanner {
 public:
  AddressScanner();
  void Feed(std::string_view chunk);
  void Break();
  // Every address recorded, with its kind, the pending finds settled.
  std::map<std::string, std::string> Found() const;

  struct match {
    std::string kind;
    std::string v;
  };

 private:
  struct pending {
    int needle;
    uint64_t at;  // the needle's offset in the whole stream
    match m;
  };
  void scan(std::string_view buf, size_t seen, std::vector<pending>& taken);
  void add(const match& m);
  void settle();

  std::map<std::string, std::string> found_;
  int count_[3] = {0, 0, 0};
  std::string tail_, joined_;
  std::vector<pending> edge_, nextEdge_;
  std::vector<match> complete_;
  std::vector<uint32_t> cand_[4];
  uint64_t base_ = 0;  // stream offset of the buffer being scanned
};

// ---- Internals, shared with the tests -------------------------------------------

struct matched {
  std::string kind, value;
  size_t end = 0;  // just past the last byte looked at
};
matched urlAt(std::string_view buf, size_t pos, bool two);
matched tokenAt(std::string_view buf, size_t pos, bool two);
bool botToken(std::string_view s);
bool plausibleHost(std::string_view host);
// The ignored hosts, and the hosts of Telegram's bot interface.
bool ignoredHost(std::string_view lowerHost);
inline constexpr std::string_view kTelegramHost = "api.telegram.org";
// The host of a web address without its port and brackets; empty when it has
// none.
std::string urlHostname(std::string_view url);
bool isIP(const std::string& host);

}  // namespace qvl::autopsy
