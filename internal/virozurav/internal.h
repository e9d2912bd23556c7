// What only the shield's own files and tests share.
#pragma once

#include <openssl/evp.h>
#include <sys/socket.h>
#include <sys/types.h>

#include <memory>
#include <string>
#include <string_view>

#include "virozurav/scutilparse.h"
#include "virozurav/virozurav.h"

namespace qvl::virozurav::detail {

// SHA-256 fed piece by piece: the list files' checksums and the downloads'.
class Sha256 {
 public:
  Sha256() : ctx_(EVP_MD_CTX_new()) { EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr); }
  ~Sha256() { EVP_MD_CTX_free(ctx_); }
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void Add(const void* p, size_t n) { EVP_DigestUpdate(ctx_, p, n); }
  std::string Sum() {
    unsigned char out[32];
    unsigned len = 0;
    EVP_DigestFinal_ex(ctx_, out, &len);
    return std::string(reinterpret_cast<char*>(out), 32);
  }
  // The sum in lower-case hex.
  std::string Hex() {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string s;
    for (unsigned char c : Sum()) {
      s += kDigits[c >> 4];
      s += kDigits[c & 15];
    }
    return s;
  }

 private:
  EVP_MD_CTX* ctx_;
};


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
