// The person's file operations through the decoys' owner layer: never with
// root's rights, never through a link.
#include "baits/owner.h"
#include "clientfix/clientfix.h"

namespace qvl::clientfix {

// Builds the table of file calls that Look and Restore are handed. Each lambda that needs person
// holds its own copy, so the table stays usable after the argument is gone, while Changed, Blocked
// and Why are bound to no one.
IO OwnerIO(const config::UserInfo& person, std::string evidence) {
  IO io;
  io.GOOS = "darwin";
  io.List = [person](const std::string& path) -> Result<std::vector<DirEntry>> {
    // asPerson reports only its own outcome, so the listing comes back through out, which starts
    // as a failure in case it is never filled.
    Result<std::vector<DirEntry>> out = Fail(Error::New("not listed"));
    if (Status s = baits::asPerson(path, [&] { out = ListDir(path); }, person); !s) return Fail(s.error());
    return out;
  };
  io.Read = [person](const std::string& path, int64_t limit) -> Result<std::string> {
    auto r = baits::ReadAppFile(path, limit, person);
    if (!r && Is(r.error(), baits::ErrTooBig)) return Fail(ErrTooBig);
    return r;
  };
  io.Rewrite = [person](const std::string& path, std::string_view bytes) {
    return baits::RewriteAppFile(path, bytes, person);
  };
  io.Changed = baits::AppFileChanged;
  io.Hash = [person](const std::string& path) { return baits::HashAppFile(path, person); };
  io.Blocked = baits::Blocked;
  io.Why = [](const Error& err) { return baits::BlockedWhy(&err); };
  io.Evidence = std::move(evidence);
  return io;
}

}  // namespace qvl::clientfix
