/*
 * Turns a name, a user ID or the process's surroundings into the account whose files are
 * protected, and works out which account a decoy belongs to. Text is resolved by lookupUser, from
 * the user database and then getent; infoFor derives the person's folders from the home and
 * refuses an account without one. Current tries its sources in a fixed order. FillOwners changes
 * the state it is given, while Planter just reads it.
 */
#include "people/people.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <set>
#include <vector>

#include <fmt/format.h>

#include "base/files.h"
#include "base/hooks.h"
#include "base/text.h"
#include "paths/paths.h"
#include "platform/platform.h"
#include "procinfo/procinfo.h"

namespace qvl::people {

uint32_t RealSelfPID() { return static_cast<uint32_t>(getpid()); }
uint32_t RealEffectiveUID() { return static_cast<uint32_t>(geteuid()); }

namespace {

constexpr std::string_view kCouldntTell =
    "couldn't tell whose files to protect: run it with sudo from that person's account, or name them with "
    "QVL_USER=<name>";

struct Account {
  std::string name, uid, gid, gecos, home;
};

// True only when the whole text is a number that fits 32 bits. A sign, a blank or a value such as
// 99999999999 makes it false, and lookups then treat the text as a name.
bool isDecimal(std::string_view s, uint32_t& out) {
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return !s.empty() && ec == std::errc() && p == s.data() + s.size();
}

Error noSuchAccount() { return Error::New("no such account"); }

Result<Account> fromDatabase(const std::string& text) {
  passwd pw{};
  passwd* found = nullptr;
  std::vector<char> buf(16384);
  uint32_t uid = 0;
  const bool by_id = isDecimal(text, uid);
  for (;;) {
    const int rc = by_id ? getpwuid_r(uid, &pw, buf.data(), buf.size(), &found)
                         : getpwnam_r(text.c_str(), &pw, buf.data(), buf.size(), &found);
    // The buffer doubles from 16 KiB while the entry doesn't fit, up to 1 MiB after six steps. A
    // failure there, like other errors, leaves found null and reads as no such account.
    if (rc == ERANGE && buf.size() < (1u << 20)) {
      buf.resize(buf.size() * 2);
      continue;
    }
    break;
  }
  if (!found) return Fail(noSuchAccount());
  // The passwd fields point into buf, so they are copied into strings before it goes away.
  return Account{pw.pw_name, std::to_string(pw.pw_uid), std::to_string(pw.pw_gid), pw.pw_gecos ? pw.pw_gecos : "",
                 pw.pw_dir ? pw.pw_dir : ""};
}

// An account by login name, or by user ID when the text is a decimal
// number: the user database first, then getent.
Result<Account> lookupUser(std::string_view text) {
  // No account name starts with "-", and such text would reach getent as an
  // option; a zero byte would cut the name short.
  if (text.empty() || text.front() == '-' || text.find('\0') != std::string_view::npos) return Fail(noSuchAccount());
  const std::string t(text);
  if (auto a = fromDatabase(t)) return a;
  for (std::string_view prog : {"/usr/bin/getent", "/bin/getent"}) {
    auto out = Run(Command{.argv = {platform::Program(prog), "passwd", t}});
    if (!out || !out->Success()) continue;
    const std::vector<std::string> f = Split(TrimSpace(out->out), ":");
    // A short answer ends the search, since the home is the sixth field; a tool that fails or
    // can't run passes the turn to the next path.
    if (f.size() < 6) break;
    return Account{f[0], f[2], f[3], f[4], f[5]};
  }
  return Fail(noSuchAccount());
}

bool isFolder(const std::string& path) {
  struct stat st{};
  return !path.empty() && stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

Result<UserInfo> infoFor(const Account& a) {
  if (!isFolder(a.home)) return Fail(fmt::format("{} has no home folder ({})", a.name, a.home));
  UserInfo u;
  u.SID = a.uid;
  u.Name = a.name;
  u.Profile = paths::Lexical(a.home);
  u.Desktop = u.Profile + "/Desktop";
  u.Documents = u.Profile + "/Documents";
  u.Downloads = u.Profile + "/Downloads";
  u.LocalAppData = u.Profile + "/Library/Application Support";
  u.RoamingAppData = u.LocalAppData;
  return u;
}

// Surrounding blanks, then every leading and trailing slash and backslash.
std::string cleanName(std::string_view s) {
  s = TrimSpace(s);
  while (!s.empty() && (s.front() == '/' || s.front() == '\\')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == '/' || s.back() == '\\')) s.remove_suffix(1);
  return std::string(s);
}

std::string env(const char* name) {
  const char* v = getenv(name);
  return v ? v : "";
}

bool isPerson(std::string_view uid) {
  uint32_t n = 0;
  return isDecimal(uid, n) && !procinfo::ServiceAccount(uid);
}

// The person furthest out in this process's parent chain (closest to init).
std::string sessionPerson() {
  std::set<uint32_t> visited;
  std::string person;
  // Each person found replaces the one before, so the outermost wins: with root under 1600 under
  // 1500, the answer is 1500. The visited set stops a loop of parents, and the limit bounds the
  // walk at 64 processes.
  for (uint32_t id = SelfPID(); id != 0 && id != 1 && !visited.count(id) && visited.size() < 64;
       id = procinfo::ParentPID(id)) {
    visited.insert(id);
    if (auto uid = procinfo::UserID(id); uid && isPerson(*uid)) person = *uid;
  }
  return person;
}

// The owner of the console device: the person at the screen.
std::string consoleUser() {
  struct stat st{};
  if (stat(platform::ConsoleDevice().c_str(), &st) != 0) return "";
  return std::to_string(st.st_uid);
}

}  // namespace

Result<UserInfo> Current() {
  // A name that is set settles the matter: when it is unknown or has no home, the error is
  // returned, not a guess from the other sources.
  if (const std::string named = cleanName(env("QVL_USER")); !named.empty()) {
    auto a = lookupUser(named);
    if (!a) return Fail(Error::Wrapping(fmt::format("QVL_USER={}: {}", named, a.error().Text()), a.error()));
    if (a->uid == "0") return Fail(std::string(kCouldntTell));
    return infoFor(*a);
  }
  // All three sources are read before the first is tried. The first that resolves to an account
  // other than root decides, even if infoFor then fails for want of a home folder.
  for (const std::string& candidate : {sessionPerson(), consoleUser(), env("SUDO_UID")}) {
    if (candidate.empty() || candidate == "0") continue;
    if (auto a = lookupUser(candidate); a && a->uid != "0") return infoFor(*a);
  }
  if (const uint32_t euid = EffectiveUID(); euid != 0)
    if (auto a = lookupUser(std::to_string(euid)); a && a->uid != "0") return infoFor(*a);
  return Fail(std::string(kCouldntTell));
}

Result<UserInfo> ByName(std::string_view name) {
  const std::string cleaned = cleanName(name);
  auto a = lookupUser(cleaned);
  if (!a) return Fail(Error::Wrapping(fmt::format("{}: {}", cleaned, a.error().Text()), a.error()));
  return infoFor(*a);
}

bool Named() { return !cleanName(env("QVL_USER")).empty(); }

Result<UserInfo> Lookup(std::string_view name) {
  auto a = lookupUser(name);
  if (!a) return Fail(a.error());
  return infoFor(*a);
}

bool Exists(std::string_view name) {
  if (name.empty()) return false;
  auto u = Lookup(name);
  return u && !u->Profile.empty() && isFolder(u->Profile);
}

bool Under(std::string_view path, const UserInfo& person) {
  for (const std::string* dir : {&person.Profile, &person.Desktop, &person.Documents, &person.Downloads,
                                 &person.LocalAppData, &person.RoamingAppData})
    if (!dir->empty() && paths::Under(path, *dir)) return true;
  return false;
}

// Climbs from the parent folder to the nearest folder that is the home of its own non-root owner.
// For /home/bob/.ssh/id_rsa, .ssh belongs to bob but isn't his home, so the walk goes on to
// /home/bob. The lstat keeps a link from counting as a folder.
std::string ownerOfPath(std::string_view path) {
  if (path.empty() || path.front() != '/') return "";
  std::string dir(DirName(paths::Lexical(path)));
  while (dir != "/" && dir != ".") {
    struct stat st{};
    if (lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid != 0) {
      const std::string uid = std::to_string(st.st_uid);
      if (auto a = lookupUser(uid); a && paths::Lexical(a->home) == dir) return uid;
    }
    dir = std::string(DirName(dir));
  }
  return "";
}

bool FillOwners(config::State& state, const UserInfo& person) {
  bool gave = false;
  for (auto& [id, bait] : state.Baits) {
    if (!bait.Owner.empty() || bait.Files.empty()) continue;
    const std::string& path = bait.Files.front().Path;
    std::string owner = person.SID;
    // The first file decides for the whole decoy. Outside the person's folders another account's
    // home can claim it; if none does, the protected person gets it.
    if (!Under(path, person))
      if (std::string found = OwnerOfPath(path); !found.empty()) owner = std::move(found);
    if (owner.empty()) continue;
    bait.Owner = owner;
    gave = true;
    if (owner == person.SID || state.BaitOwners.count(owner)) continue;
    UserInfo rec;
    if (auto found = LookupOwner(owner))
      rec = std::move(*found);
    else
      rec.SID = owner;
    // Decoys of every account carry the protected person's one persona.
    rec.DecoyBrowser = person.DecoyBrowser;
    rec.Variant = person.Variant;
    rec.Embedded = person.Embedded;
    rec.Names = person.Names;
    state.BaitOwners[owner] = std::move(rec);
  }
  return gave;
}

// Ties on the creation time go to the owner that sorts first as text, not as a number ("1000"
// comes before "501"), so the answer doesn't depend on the order of the decoys.
std::string Planter(const config::State& state) {
  const config::BaitState* first = nullptr;
  for (const auto& [id, bait] : state.Baits) {
    if (bait.Status == "retired" || bait.Owner.empty() || bait.Files.empty()) continue;
    if (!first || bait.CreatedAt.Before(first->CreatedAt) ||
        (bait.CreatedAt.Equal(first->CreatedAt) && bait.Owner < first->Owner))
      first = &bait;
  }
  return first ? first->Owner : "";
}

}  // namespace qvl::people
