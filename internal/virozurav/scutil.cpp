/*
 * Asks macOS for its DNS setup through scutil and derives from it the servers to forward to and
 * whether another program has already claimed all names. Discover and Conflict draw on one cached
 * reading guarded by a mutex, so calls close together usually judge the same state. A failed
 * reading reaches the caller of Discover as an error, while Conflict reports it as no conflict.
 */
#include <unistd.h>

#include <algorithm>

#include <mutex>

#include "base/hooks.h"
#include "base/text.h"
#include "platform/platform.h"
#include "virozurav/internal.h"
#include "virozurav/scutilparse.h"

namespace qvl::virozurav {

using detail::macResolver;

namespace detail {

std::vector<AddrPort> addrs(const macResolver& r) {
  std::vector<AddrPort> out;
  const uint16_t port = r.port >= 1 && r.port <= 65535 ? static_cast<uint16_t>(r.port) : 53;
  for (const auto& s : r.servers) {
    if (s == kShieldAddr) continue;
    AddrPort a;
    a.ip = CanonicalIP(s, &a.zone);
    if (a.ip.empty()) continue;
    a.port = port;
    if (std::find(out.begin(), out.end(), a) == out.end()) out.push_back(std::move(a));
  }
  return out;
}

// Domain resolvers each add an entry if an address remains. The default comes from the first plain
// resolver with a usable address; one that yields none leaves the place open for the next.
Discovered macUpstreams(const std::vector<macResolver>& rs) {
  Discovered d;
  bool haveDefault = false;
  for (const auto& r : rs) {
    if (r.scoped || r.mdns || r.ours()) continue;
    if (!r.domain.empty()) {
      if (auto a = addrs(r); !a.empty()) d.ByDomain.push_back({r.domain, std::move(a)});
    } else if (!r.supplemental && !haveDefault) {
      d.Default = addrs(r);
      haveDefault = !d.Default.empty();
    }
  }
  return d;
}

std::string macConflict(const std::vector<macResolver>& rs) {
  for (const auto& r : rs)
    if (!r.scoped && !r.mdns && r.domain.empty() && r.supplemental && !r.ours() && !r.servers.empty())
      return "a VPN or another program already sends every name to its own DNS server (" + JoinStrings(r.servers, ", ") +
             "), so VirOzurav stands back";
  return "";
}

// Runs one system program: `input` on its standard input, killed after 5 s.
Result<std::string> tool(const std::string& input, const std::string& macPath, std::vector<std::string> args) {
  // The program run may be a mapped path, while the error texts below name the macOS path.
  args.insert(args.begin(), platform::Program(macPath));
  auto out = Run(Command{.argv = args, .input = input, .timeout = std::chrono::seconds(5)});
  if (!out) return Fail(out.error());
  // Tested before the exit status so that a timeout is reported as a kill.
  if (out->timed_out) return Fail(macPath + ": signal: killed");
  if (!out->Success()) return Fail(macPath + ": exit status " + std::to_string(out->exit_code));
  return out->out;
}

struct Reading {
  std::mutex mu;
  bool have = false;
  Time at;
  Result<std::vector<macResolver>> value = std::vector<macResolver>{};
};
Reading& Cache() {
  static Reading r;
  return r;
}

Result<std::vector<macResolver>> scutilDNS(bool force) {
  auto& c = Cache();
  // Held while scutil runs, so callers arriving together wait and then share its result.
  std::lock_guard l(c.mu);
  if (!force && c.have && Now().Sub(c.at) < std::chrono::seconds(1)) return c.value;
  auto out = tool("", "/usr/sbin/scutil", {"--dns"});
  // Stamped after the run, so a slow scutil doesn't use up the second. Failures are kept for that
  // second too.
  c.at = Now();
  c.have = true;
  if (!out)
    c.value = Fail(Error::Wrapping("scutil --dns: " + out.error().Text(), out.error()));
  else
    c.value = parseScutilDNS(*out);
  return c.value;
}

}  // namespace detail

bool Supported() { return access(platform::Program("/usr/sbin/scutil").c_str(), X_OK) == 0; }

std::string Unsupported() { return Supported() ? "" : "VirOzurav needs macOS's scutil, which isn't on this Mac"; }

Result<Discovered> Discover() {
  auto rs = detail::scutilDNS(false);
  if (!rs) return Fail(rs.error());
  return detail::macUpstreams(*rs);
}

std::string Conflict() {
  auto rs = detail::scutilDNS(false);
  return rs ? detail::macConflict(*rs) : "";
}

}  // namespace qvl::virozurav
