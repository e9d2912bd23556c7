#include "provenance/provenance.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>

#include "base/files.h"
#include "base/hooks.h"
#include "base/text.h"
#include "paths/paths.h"
#include "platform/platform.h"

namespace qvl::provenance {

namespace {

// A tool report larger than this is cut; real reports are a few KB.
constexpr size_t kMaxReport = 1 << 20;

struct Cached {
  std::string key;  // the file identity
  Result r;
  Time at;
};

// One caller at a time examines a path. Entries live while someone holds or
// waits for them, so the table stays as small as the number of checks in
// flight.
struct PathLock {
  std::mutex mu;
  int users = 0;  // guarded by the cache lock
};

std::mutex cacheMu;
std::unordered_map<std::string, Cached> cache;
std::unordered_map<std::string, std::shared_ptr<PathLock>> locks;

// The cached verdict for the path at this identity, while it is fresh.
// Called with the cache lock held.
const Result* Fresh(const std::string& path, const std::string& id) {
  auto it = cache.find(path);
  if (it == cache.end() || it->second.key != id) return nullptr;
  if (Now().Sub(it->second.at) >= kCacheFor) return nullptr;
  return &it->second.r;
}

// The path with the working folder in front when it is relative, so that the
// tool never reads it as an option; empty when the working folder is unknown.
std::string Absolute(const std::string& path) {
  if (path.starts_with("/")) return path;
  std::error_code ec;
  auto cwd = std::filesystem::current_path(ec);
  if (ec) return {};
  return JoinPath(cwd.string(), path);
}

// Runs the tool and returns its standard output and error together. A run
// that fails, is killed or times out gives what it printed, often nothing.
struct ToolRun {
  std::string report;
  bool ok = false;
  std::string unchecked;  // "slow" when it ran out of time, "error" when it didn't run to its end
};
ToolRun RunTool(std::vector<std::string> args) {
  args.insert(args.begin(), platform::Program(kCodesign));
  auto out = qvl::Run({.argv = std::move(args), .timeout = ToolTimeout, .max_output = kMaxReport});
  if (!out) return {.unchecked = "error"};
  if (out->timed_out) return {.unchecked = "slow"};
  if (out->signal != 0) return {.unchecked = "error"};
  return {out->out + out->err, out->Success(), ""};
}

// A run that was killed or never started says nothing about the file: read as
// "ad hoc" or "doesn't match", it would put a different signer on the same
// file from one check to the next.
Result notChecked(const ToolRun& run) {
  if (run.unchecked.empty()) return {};
  return {.Error = run.unchecked == "slow" ? "not checked: checking it took too long"
                                           : "not checked: the code-signing tool didn't answer",
          .Unknown = true,
          .Unchecked = run.unchecked};
}

Result Judge(const std::string& path) {
  const ToolRun info = RunTool({"-dv", "--verbose=2", path});
  if (Result r = notChecked(info); r.Unknown) return r;
  const std::string& report = info.report;
  bool unsigned_ = false, adhoc = false;
  std::vector<std::string> authorities;
  std::string team, id;
  for (const std::string& raw : Split(report, "\n")) {
    if (raw.find("code object is not signed at all") != std::string::npos) {
      unsigned_ = true;
      continue;
    }
    std::string_view line = TrimSpace(raw);
    size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view key = line.substr(0, eq), value = line.substr(eq + 1);
    if (key == "Signature" && value == "adhoc") adhoc = true;
    else if (key == "Authority") authorities.emplace_back(value);
    else if (key == "TeamIdentifier" && value != "not set") team = value;
    else if (key == "Identifier") id = value;
  }
  if (unsigned_) return {};
  if (adhoc || authorities.empty()) return {.Error = std::string(kAdhoc)};

  const ToolRun verify = RunTool({"--verify", "--strict", path});
  if (Result r = notChecked(verify); r.Unknown) return r;
  std::string_view detail = TrimSpace(verify.report);
  if (size_t colon = detail.rfind(": "); colon != std::string_view::npos) detail = detail.substr(colon + 2);
  std::string mismatch = "the signature doesn't match the file";
  if (!detail.empty()) mismatch += fmt::format(" ({})", detail);

  const std::string& leaf = authorities.front();
  Result r{.Signed = true, .ID = id};
  auto byTrusted = [&](std::string signer) {
    r.Valid = verify.ok;
    r.Signer = std::move(signer);
    if (!verify.ok) r.Error = mismatch;
    return r;
  };
  if ((leaf == "Software Signing" || leaf == "macOS Software Signing") && authorities.size() > 1 &&
      authorities.back() == "Apple Root CA")
    return byTrusted("Apple");
  if (leaf == "Apple Mac OS Application Signing")
    return byTrusted(team.empty() ? "Mac App Store app" : "Mac App Store app (" + team + ")");
  constexpr std::string_view kDeveloperID = "Developer ID Application: ";
  if (leaf.starts_with(kDeveloperID)) return byTrusted(leaf.substr(kDeveloperID.size()));
  r.Signer = leaf;
  for (std::string_view dev : {"Apple Development: ", "Mac Developer: ", "Apple Distribution: ",
                               "3rd Party Mac Developer Application: "})
    if (leaf.starts_with(dev)) {
      r.Error = "a development signature, which only works on the developer's own Macs";
      return r;
    }
  r.Error = "signed by an authority macOS doesn't trust for programs (" + leaf + ")";
  return r;
}

}  // namespace

std::string Result::String() const {
  if (Valid) return "signed by " + Signer;
  if (!Error.empty()) return "no valid signature: " + Error;
  return "unsigned";
}

bool Result::NotItsDoing() const { return Unchecked == "busy" || Unchecked == "slow" || Unchecked == "error"; }

std::string fileIdentity(const std::string& path) {
  struct stat st;
  if (path.empty() || stat(path.c_str(), &st) != 0) return {};
  auto ns = [](const timespec& t) { return static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec; };
  return fmt::format("{}:{}:{}:{}:{}", st.st_dev, st.st_ino, st.st_size, ns(st.st_mtim), ns(st.st_ctim));
}

Result Verify(const std::string& given) {
  if (given.empty()) return {.Error = "no file"};
  const std::string path = Absolute(given);
  const std::string id = fileIdentity(path);
  if (id.empty()) return {.Error = "the file is gone"};

  std::shared_ptr<PathLock> mine;
  {
    std::lock_guard g(cacheMu);
    if (const Result* r = Fresh(path, id)) return *r;
    auto& slot = locks[path];
    if (!slot) slot = std::make_shared<PathLock>();
    ++slot->users;
    mine = slot;
  }
  // Declared before the path's lock is taken, so it runs after that lock is
  // released.
  struct Leave {
    const std::string& path;
    ~Leave() {
      std::lock_guard g(cacheMu);
      auto it = locks.find(path);
      if (it != locks.end() && --it->second->users == 0) locks.erase(it);
    }
  } leave{path};
  std::lock_guard held(mine->mu);
  {
    std::lock_guard g(cacheMu);
    if (const Result* r = Fresh(path, id)) return *r;
  }
  Result r = Judge(path);
  if (r.Unknown) return r;  // the next check asks again
  std::lock_guard g(cacheMu);
  if (cache.size() > kCacheMax) cache.clear();
  cache[path] = Cached{id, r, Now()};
  return r;
}

void Note(const std::string& given, uint32_t flags, bool platform) {
  if (given.empty()) return;
  Result r;
  if (platform && (flags & kFlagValid)) r = {.Signed = true, .Valid = true, .Signer = "Apple"};
  else if (flags & kFlagAdhoc) r = {.Error = std::string(kAdhoc)};
  else if (flags & kFlagValid) return;
  else r = {.Error = "no valid signature"};
  const std::string path = Absolute(given);
  const std::string id = fileIdentity(path);
  if (id.empty()) return;
  std::lock_guard g(cacheMu);
  auto it = cache.find(path);
  if (it != cache.end() && it->second.key == id) return;
  // Every program start passes here: a day of many programs must not grow
  // the cache without end.
  if (it == cache.end() && cache.size() > kCacheMax) cache.clear();
  cache[path] = Cached{id, std::move(r), Now()};
}

namespace {

// The reason the entry fails the root-only test, or empty when it passes.
std::string NotRootOnly(const std::string& p) {
  struct stat st;
  if (lstat(p.c_str(), &st) != 0) return p + " doesn't exist";
  if (S_ISLNK(st.st_mode)) return st.st_uid == 0 ? "" : p + " is a link that isn't root's";
  if (st.st_uid != 0) return p + " doesn't belong to root";
  if ((st.st_mode & S_IWOTH) && !(st.st_mode & S_ISVTX)) return "anyone can write to " + p;
  if ((st.st_mode & S_IWGRP) && st.st_gid != 0) return "a group other than root's can write to " + p;
  return "";
}

}  // namespace

std::pair<bool, std::string> RootOnly(std::string_view path) {
  std::string clean = paths::Lexical(path);
  if (!clean.starts_with("/")) return {false, "not a full path"};

  std::string_view dir(clean);
  dir = dir.substr(0, std::max<size_t>(dir.rfind('/'), 1));
  while (!dir.empty() && dir.front() == '/') dir.remove_prefix(1);
  while (!dir.empty() && dir.back() == '/') dir.remove_suffix(1);
  std::string folder = "/";
  for (const std::string& part : Split(dir, "/")) {
    if (!part.empty()) folder = JoinPath(folder, part);
    if (std::string why = NotRootOnly(folder); !why.empty()) return {false, why};
  }
  if (std::string why = NotRootOnly(clean); !why.empty()) return {false, why};
  return {true, ""};
}

std::string ProductName(std::string_view) { return {}; }

size_t cacheSize() {
  std::lock_guard g(cacheMu);
  return cache.size();
}

size_t pathLocks() {
  std::lock_guard g(cacheMu);
  return locks.size();
}

void forgetCache() {
  std::lock_guard g(cacheMu);
  cache.clear();
}

}  // namespace qvl::provenance
