// The owner layer: every file the system makes, changes, opens or removes in
// a person's folders is handled with an account's rights, never root's, on a
// thread of its own whose credentials are switched for that one operation.
#pragma once

#include <unistd.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "base/files.h"
#include "base/timeval.h"
#include "config/config.h"

namespace qvl::baits {

inline const Error ErrNotYours = Error::Sentinel("isn't yours", ErrKind::Refusal);
inline const Error ErrLink = Error::Sentinel("leads somewhere else (a link)", ErrKind::Refusal);
inline const Error ErrTooBig = Error::Sentinel("bigger than QVL reads", ErrKind::Refusal);

struct IDs {
  uint32_t uid = 0, gid = 0;
  friend bool operator==(const IDs&, const IDs&) = default;
};

// Runs fn as the account. The error says only whether fn could run as it;
// fn hands its own outcome back through what it captures. `path` is for
// messages only.
Status asIDs(uint32_t uid, uint32_t gid, std::string_view path, const std::function<void()>& fn);
// The owner of the first component of the path, from the root down, that root
// does not own; (0, 0) when root owns them all or a component is missing.
IDs controller(std::string_view path);
// fn as the path's controller (directly when only root controls it or this
// process is not root).
Status asOwner(std::string_view path, const std::function<void()>& fn);
IDs personIDs(std::string_view path, const config::UserInfo& person);
// fn as the person; refuses rather than fall back to root.
Status asPerson(std::string_view path, const std::function<void()>& fn, const config::UserInfo& person);

// Hooks for tests: the effective user ID of this process and the user
// database's primary group of an account (nullopt when it has none).
inline std::function<uint32_t()> EffectiveUID = [] { return static_cast<uint32_t>(::geteuid()); };
std::optional<std::string> LookupPrimaryGroup(uint32_t uid);
inline std::function<std::optional<std::string>(uint32_t)> UserGroup = LookupPrimaryGroup;

struct ReadOwn {
  std::optional<std::string> content;  // none when the file is larger than the limit
  int64_t size = 0;
};

// The guarded primitives of planting. They do not switch credentials
// themselves: callers run them inside asPerson.
struct bfs {
  std::string sid;

  // The topmost folder that was missing ("" when the path existed) and the
  // error of making the path.
  std::pair<std::string, Status> mkdirAll(const std::string& path) const;
  Result<bool> exists(const std::string& path) const;
  Result<ReadOwn> readOwn(const std::string& path, int64_t limit) const;
  Status writeNew(const std::string& path, std::string_view bytes) const;
  bool plainDir(const std::string& path) const;
};

// Checks a decoy path the person chose; the cleaned path (case kept).
Result<std::string> CustomPath(std::string_view path, const config::UserInfo& person);
Status WriteNewFile(const std::string& path, std::string_view bytes, const config::UserInfo& person);
Status RemoveFile(const std::string& path, const config::UserInfo& person);
std::string Downloads(const config::UserInfo& person);

// Opens an ordinary file as the account that controls its path; where root
// controls every folder of it, as `person` (the protected person, or the
// account of the program the file was found through), never as root.
Result<File> OpenUserFile(const std::string& path, const config::UserInfo& person);
// At most `limit` bytes of it (a longer file is cut).
Result<std::string> ReadUserFile(const std::string& path, int64_t limit, const config::UserInfo& person);

Result<std::string> ReadAppFile(const std::string& path, int64_t limit, const config::UserInfo& person);
// Replaces the file's content as the person: a new file beside it (same
// mode) is written, flushed and renamed over it, so a failure leaves the old
// content whole.
Status RewriteAppFile(const std::string& path, std::string_view bytes, const config::UserInfo& person);
// When the ordinary file at the path itself was last changed; none for a link,
// anything but an ordinary file, or a path that can't be examined.
std::optional<Time> AppFileChanged(const std::string& path);
Result<std::string> HashAppFile(const std::string& path, const config::UserInfo& person);

// A refusal of the owner layer (a link, a second name, another's file).
bool Blocked(const Error& err);
// The person's words for such a refusal; other errors' own text.
std::string BlockedWhy(const Error* err);

// Replaces `path` with `bytes` through a new file beside it; used inside a
// switched thread. The new file gets `mode`; on failure it is removed.
Status replaceFile(const std::string& path, std::string_view bytes, unsigned mode);

}  // namespace qvl::baits
