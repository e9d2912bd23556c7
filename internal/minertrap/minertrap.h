// The two fixed items of the miner trap: the loopback address that mining
// pools are sent to, and where the installed list of mining pools lives. The
// trap itself does not run on this platform; the address also serves the
// network shield's DNS listener, and the updater installs the list.
#pragma once

#include <array>
#include <cstdint>
#include <string>

namespace qvl::minertrap {

// An IPv4 address, its bytes in network order.
struct IPv4 {
  std::array<uint8_t, 4> bytes;

  // Dotted decimal, "a.b.c.d".
  std::string String() const;
  // The address as one number in host byte order (for htonl and friends).
  constexpr uint32_t Value() const {
    return uint32_t{bytes[0]} << 24 | uint32_t{bytes[1]} << 16 | uint32_t{bytes[2]} << 8 | bytes[3];
  }
  constexpr bool IsLoopback() const { return bytes[0] == 127; }
  friend constexpr bool operator==(const IPv4&, const IPv4&) = default;
};

// The trap's own loopback address.
inline constexpr IPv4 Sinkhole{{127, 113, 118, 108}};

// "miner-pools.txt" in the folder of the installed program.
std::string PoolsFile();

}  // namespace qvl::minertrap
