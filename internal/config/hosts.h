// Host names that more than one package must agree on, in a header of its
// own so that small standalone builds (fuzz targets) can use them too.
#pragma once

#include <string_view>

namespace qvl::config {

// Discord's web hosts: its main and legacy hosts and those of its canary and
// test builds. A webhook address is on one of them.
inline constexpr std::string_view kDiscordHosts[] = {"discord.com", "discordapp.com", "canary.discord.com",
                                                     "ptb.discord.com"};

}  // namespace qvl::config
