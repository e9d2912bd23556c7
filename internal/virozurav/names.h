// Names: the plain-name check, one block-list line, the hash and the merged
// lookup set, the names no list may hold and the names the shield never
// blocks. Free of the rest of the tree, so that the fuzzer builds it with
// clang alone.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qvl::virozurav {

// The product's own web domain and its update server's host.
inline constexpr std::string_view kSiteDomain = "brisvane.com";
inline constexpr std::string_view kUpdateHost = "updates.brisvane.com";

// An acceptable plain DNS name: 3..253 bytes of a-z 0-9 - _ ., at least two
// labels of 1..63 bytes that neither start nor end with "-", and a last label
// that is not all digits.
bool ValidName(std::string_view s);

// The name equals the domain or ends with "." and the domain.
bool Under(std::string_view name, std::string_view domain);

// 64-bit FNV-1a over the name's bytes.
constexpr uint64_t Fnv1a(std::string_view s) {
  uint64_t h = 0xcbf29ce484222325ULL;
  for (char c : s) {
    h ^= static_cast<uint8_t>(c);
    h *= 0x100000001b3ULL;
  }
  return h;
}

// The merged lookup set: ascending unique hashes with a parallel category
// mask, 9 bytes a name. Never changed once built.
class Set {
 public:
  Set() = default;
  Set(std::vector<uint64_t> hashes, std::vector<uint8_t> cats) : hashes_(std::move(hashes)), cats_(std::move(cats)) {}

  struct Hit {
    uint8_t mask = 0;
    std::string_view listed;  // a suffix of the name looked up
  };
  // The most specific listed name among the name and its parents, never the
  // bare top-level label. Allocates nothing.
  Hit Lookup(std::string_view name) const;
  size_t Len() const { return hashes_.size(); }
  size_t Bytes() const { return hashes_.capacity() * 8 + cats_.capacity(); }
  const std::vector<uint64_t>& Hashes() const { return hashes_; }
  const std::vector<uint8_t>& Cats() const { return cats_; }

 private:
  std::vector<uint64_t> hashes_;
  std::vector<uint8_t> cats_;
};

namespace detail {

// The name on one trimmed, non-empty, non-comment list line; nullopt when the
// line is not acceptable, "" for an acceptable line to skip.
std::optional<std::string> lineName(std::string_view line);

// The reason a list may not hold `name`, or nullptr.
const char* CriticalReason(std::string_view name);
inline constexpr size_t kCriticalNames = 35;

// One sorted hash stream for merge: `next` returns the next block, empty at
// the end (or when the stream found itself damaged).
class HashStream {
 public:
  virtual ~HashStream() = default;
  virtual std::span<const uint64_t> next() = 0;
  uint8_t bit = 0;
  uint64_t n = 0;  // announced number of hashes
};
Set merge(std::span<HashStream* const> streams);

// The built-in never-blocked table.
std::span<const std::string_view> BuiltinProtected();
inline constexpr size_t kBuiltinProtected = 87;

// The host inside a URL, a host and port or a bare name; "" when it is not a
// valid name.
std::string hostOf(std::string_view s);

// The text between double quotes, cut to 40 bytes and "…" when longer.
std::string quote(std::string_view s);

}  // namespace detail

// Replaces the extra never-blocked hosts (URLs, host:port or bare names).
void Protect(const std::vector<std::string>& entries);
// Whether the shield never blocks `name`, and the entry that covers it.
std::pair<bool, std::string> Protected(std::string_view name);

}  // namespace qvl::virozurav
