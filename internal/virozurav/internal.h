// What only the shield's own files and tests share.
#pragma once

#include <sys/socket.h>
#include <sys/types.h>

#include <memory>
#include <string>
#include <string_view>

#include "virozurav/scutilparse.h"
#include "virozurav/virozurav.h"

namespace qvl::virozurav::detail {

// The socket address of an address and port.
bool ToSockaddr(const AddrPort& a, sockaddr_storage& ss, socklen_t& len);

Status writeFile(const std::string& path, std::string_view data, mode_t mode);
std::unique_ptr<HashStream> openListStream(std::string_view id, Error* err);

std::vector<AddrPort> addrs(const macResolver& r);
Discovered macUpstreams(const std::vector<macResolver>& rs);
std::string macConflict(const std::vector<macResolver>& rs);
Result<std::string> tool(const std::string& input, const std::string& macPath, std::vector<std::string> args);
// The cached reading (at most one a second); `force` runs the tool anew.
Result<std::vector<macResolver>> scutilDNS(bool force);

std::string oneLine(std::string_view text);
Result<Fetched> fetchFrom(const RunCtx& ctx, const std::string& url, const Source& src, const SourceState& st);

}  // namespace qvl::virozurav::detail
