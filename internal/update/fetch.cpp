// Fetching from the update site: one HTTPS GET at a time through libcurl,
// bounded in size, time and redirects, and only ever to the update site;
// the channel manifests, the signed checksum lists and the verified
// download into the Updates folder.
#include <curl/curl.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fnmatch.h>
#include <memory>

#include "base/curlx.h"
#include "base/files.h"
#include "base/text.h"
#include "install/install.h"
#include "paths/paths.h"
#include "update/internal.h"

namespace qvl::update {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace hooks {
std::function<std::string()> UpdatesDir = [] { return paths::SupportDir() + "/Updates"; };
std::function<bool()> AppWanted = [] { return install::AppWanted(); };
}  // namespace hooks

namespace detail {

namespace {

using curlx::CurlString;
using curlx::UrlFree;

// Parts the address doesn't have stay empty.
struct URLParts {
  std::string scheme, host, path, user, shown;
};

// Schemes libcurl doesn't support are parsed as well, so that onSite can refuse them and the
// message can show the address. Text that is no URL gives an empty result.
std::optional<URLParts> parseURL(const std::string& url) {
  curlx::GlobalInit();
  std::unique_ptr<CURLU, UrlFree> u(curl_url());
  if (!u || curl_url_set(u.get(), CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) return {};
  URLParts p;
  auto part = [&](CURLUPart what, std::string& out) {
    CurlString s;
    if (curl_url_get(u.get(), what, &s.p, 0) == CURLUE_OK && s.p) out = s.p;
  };
  part(CURLUPART_SCHEME, p.scheme);
  part(CURLUPART_HOST, p.host);
  part(CURLUPART_PATH, p.path);
  part(CURLUPART_USER, p.user);
  // The address as shown in messages: never with a password.
  curl_url_set(u.get(), CURLUPART_PASSWORD, nullptr, 0);
  // Read only after the password was cleared above; earlier it would still be in the text.
  part(CURLUPART_URL, p.shown);
  return p;
}

// Empty when the base address doesn't parse. onSite then accepts nothing, because it also demands
// a host that isn't empty.
std::string siteHost() {
  auto p = parseURL(hooks::BaseURL());
  return p ? p->host : "";
}

// Applied to the first address and to each redirect target before a request goes out. A user name
// in the address is refused even on the right host.
bool onSite(const URLParts& p) {
  const std::string host = siteHost();
  return p.scheme == "https" && p.user.empty() && !p.host.empty() && EqualFold(p.host, host);
}

// Shared by the two libcurl callbacks of one request. The over flag tells get that a write error
// came from the size limit and not from elsewhere.
struct Body {
  std::string data;
  size_t cap = 0;
  bool over = false;
  const Ctx* ctx = nullptr;
};

// Returning less than len makes libcurl end the transfer with a write error. With a cap of 101 and
// 100 bytes held, a chunk of 2 is refused whole.
size_t onBody(char* data, size_t size, size_t n, void* user) {
  auto* b = static_cast<Body*>(user);
  const size_t len = size * n;
  if (b->data.size() + len > b->cap) {
    b->over = true;
    return 0;
  }
  b->data.append(data, len);
  return len;
}

// A result other than 0 aborts the transfer, so a stop request takes effect in the middle of a
// download. The limit of the request itself is left to the libcurl timeout.
int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* b = static_cast<Body*>(user);
  return b->ctx->Stop.stop_requested() || Clock::now() >= b->ctx->Deadline ? 1 : 0;
}

// A declared size of -1 is what libcurl reports for an unknown length, and it passes the size
// check in get.
struct Answer {
  long code = 0;
  std::string location;
  curl_off_t declared = -1;
};

}  // namespace

// 403 counts as not found like 404, so manifest treats a channel that answers either one as having
// no release.
Error httpError(std::string_view path, long code) {
  const std::string text = fmt::format("{}: HTTP {}", path, code);
  if (code == 404 || code == 403) return Error::Wrapping(text, ErrNotFound);
  return Error::New(text);
}

// Returns the body of a 200 answer of at most cap bytes; anything else is an error. Each round of
// the loop is one request with a fresh handle, and only a redirect leads to another round.
Result<std::string> get(const Ctx& ctx, const std::string& address, size_t cap) {
  std::string url = address;
  auto where = parseURL(url);
  if (!where || !onSite(*where))
    return Fail(Error::Refusal(fmt::format("refusing to download from {}: updates come only from https://{}",
                                           Quote(address), siteHost())));
  // Up to and including 1 MiB gets one minute, larger caps five. The deadline is set once before
  // the loop, so redirects share it instead of starting it anew.
  const auto limit = cap <= kMiB ? 60s : 300s;
  const auto deadline = std::min(ctx.Deadline, Clock::now() + limit);
  for (int requests = 0;; ++requests) {
    curlx::GlobalInit();
    std::unique_ptr<CURL, curlx::EasyFree> e(curl_easy_init());
    if (!e) return Fail("the HTTP client couldn't start");
    // One byte more than allowed may arrive, and the final size check catches it. With a cap of
    // 100, a body of 101 bytes is collected and then refused, while 102 bytes stop the transfer.
    Body body{.cap = cap + 1, .ctx = &ctx};
    char errbuf[CURL_ERROR_SIZE] = {0};
    std::unique_ptr<curl_slist, curlx::ListFree> headers(curl_slist_append(nullptr, "User-Agent: qvl-updater"));
    CURL* h = e.get();
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    // libcurl keeps only the pointer, so the list has to live until the transfer is over.
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "https");
    // Redirects are followed by this loop and not by libcurl, so that onSite sees each target
    // first.
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    // Keeps libcurl from using signals for its timeouts, which would disturb a program with
    // several threads.
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
    if (!hooks::CAFile.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, hooks::CAFile.c_str());
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, onBody);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &body);
    // Progress reports are off by default, and without them onProgress would never run.
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, onProgress);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, &body);
    // Rounded up, because a remainder below one millisecond would become 0, which libcurl takes as
    // no timeout at all.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return Fail(fmt::format("Get {}: context deadline exceeded", Quote(url)));
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(left.count()));
    const CURLcode rc = curl_easy_perform(h);
    Answer a;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &a.code);
    curl_easy_getinfo(h, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &a.declared);
    char* loc = nullptr;
    // libcurl gives the target as an absolute address even if the header was relative. The text
    // belongs to the handle, so it is copied before the handle goes away.
    curl_easy_getinfo(h, CURLINFO_REDIRECT_URL, &loc);
    if (loc) a.location = loc;
    const std::string path = where->path;
    if (rc == CURLE_WRITE_ERROR && body.over) return Fail(fmt::format("{}: response too large", path));
    if (rc != CURLE_OK) {
      std::string why = errbuf[0] ? std::string(TrimSpace(errbuf)) : curl_easy_strerror(rc);
      // Both codes can have several causes, so the message is chosen by state: the stop request
      // first, then the caller's deadline, and otherwise the limit set above.
      if (rc == CURLE_ABORTED_BY_CALLBACK || rc == CURLE_OPERATION_TIMEDOUT)
        why = ctx.Stop.stop_requested() ? "context canceled"
              : Clock::now() >= ctx.Deadline ? "context deadline exceeded"
                                               : "the request took too long (Client.Timeout exceeded)";
      return Fail(fmt::format("Get {}: {}", Quote(url), why));
    }
    // A 3xx answer without a target falls through and is reported as a plain HTTP error.
    if (a.code >= 300 && a.code < 400 && !a.location.empty()) {
      auto next = parseURL(a.location);
      // The counter starts at 0, so the answers to requests 0 and 1 may redirect and a third one
      // may not: two redirects, three requests.
      if (requests + 1 > 2) return Fail(fmt::format("Get {}: too many redirects", Quote(a.location)));
      if (!next || !onSite(*next))
        return Fail(Error::Refusal(fmt::format("Get {}: refusing a redirect off the update site, to {}",
                                               Quote(next ? next->shown : a.location),
                                               Quote(next ? next->shown : a.location))));
      // Both must move together: url is what is requested next, and where supplies the path for
      // the error messages.
      url = a.location;
      where = next;
      continue;
    }
    if (a.code != 200) return Fail(httpError(path, a.code));
    if (a.declared > static_cast<curl_off_t>(cap) || body.data.size() > cap)
      return Fail(fmt::format("{}: response too large", path));
    return std::move(body.data);
  }
}

std::string sha256Hex(std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), md, &n, EVP_sha256(), nullptr);
  return Hex(std::string_view(reinterpret_cast<const char*>(md), n));
}

namespace {

// One path segment, escaped.
std::string segment(std::string_view s) {
  std::string out;
  // Everything outside the unreserved characters becomes a percent code, so "a/b c" turns into
  // "a%2Fb%20c" and a slash can't start another segment.
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') out += static_cast<char>(c);
    else out += fmt::format("%{:02X}", c);
  }
  return out;
}

// A channel's manifest: none when the channel has none.
Result<std::optional<Release>> manifest(const Ctx& ctx, std::string_view name) {
  auto body = get(ctx, hooks::BaseURL() + "/" + Channel(name) + "/latest.json", kManifestCap);
  if (!body) {
    // Only a missing manifest is an empty success. Other failures are passed on, so an unreachable
    // site isn't mistaken for an empty channel.
    if (Is(body.error(), ErrNotFound)) return std::optional<Release>{};
    return Fail(body.error());
  }
  auto r = ReadManifest(*body, name);
  if (!r) return Fail(r.error());
  return std::optional<Release>(std::move(*r));
}

bool listsSums(const Release& r) { return r.Lists && r.Lists->contains(std::string(kSumsFile)); }

}  // namespace

std::string programName(std::string_view tag) { return fmt::format("qvl_{}_{}_{}", tag, kOS, kArch); }
std::string appName(std::string_view tag) { return fmt::format("qvl-app_{}_{}_{}", tag, kOS, kArch); }
std::string releaseURL(std::string_view tag, std::string_view name) {
  return hooks::BaseURL() + "/releases/" + segment(tag) + "/" + segment(name);
}

// Gives back the checksum list only after its signature was verified; lookup and fetchListed rely
// on that. A release made by published carries no Lists, so the two checks against the manifest
// don't apply to it.
Result<std::string> signedSums(const Ctx& ctx, const Release& r) {
  // The tag becomes part of addresses and, in Download, of a file name, so it is checked before
  // any use.
  if (!ParseVersion(r.Tag).Valid)
    return Fail(Error::Refusal(fmt::format("refusing {}: not a release version", Quote(r.Tag))));
  if (r.Lists && !listsSums(r))
    return Fail(Error::Refusal(fmt::format("release {} has no files for this system (no {})", r.Tag, kSumsFile)));
  auto sums = get(ctx, releaseURL(r.Tag, kSumsFile), kListCap);
  if (!sums) return Fail(Error::Wrapping(fmt::format("release {}: {}", r.Tag, sums.error().Text()), sums.error()));
  auto sig = get(ctx, releaseURL(r.Tag, std::string(kSumsFile) + ".sig"), kListCap);
  if (!sig)
    return Fail(Error::Wrapping(
        fmt::format("release {} is not signed (no {}.sig): {}", r.Tag, kSumsFile, sig.error().Text()), sig.error()));
  if (auto st = VerifySignature(*sums, *sig); !st) return Fail(st.error());
  // A good signature alone would also fit the list of another release; the hash ties it to this
  // one. The key is known to exist, since listsSums was tested above.
  if (r.Lists && !EqualFold(sha256Hex(*sums), r.Lists->at(std::string(kSumsFile))))
    return Fail(Error::Refusal(fmt::format("{} isn't the one the signed manifest names: not installing", kSumsFile)));
  return sums;
}

Result<Published> published(const Ctx& ctx, std::string_view tag) {
  if (!ParseVersion(tag).Valid) return Fail(Error::Refusal(fmt::format("{} is not a published version", tag)));
  Release r{.Tag = std::string(tag)};
  auto sums = signedSums(ctx, r);
  if (!sums) return Fail(sums.error());
  return Published{std::move(r), std::move(*sums)};
}

// Expects lines of a checksum and a file name, the name optionally marked with a leading "*". The
// first match wins, and the name has to be equal in full.
Result<std::string> lookup(std::string_view sums, std::string_view name) {
  for (const auto& raw : Split(sums, "\n")) {
    std::vector<std::string_view> fields;
    std::string_view line = raw;
    while (true) {
      line = TrimSpace(line);
      if (line.empty()) break;
      size_t end = 0;
      while (end < line.size() && !std::isspace(static_cast<unsigned char>(line[end]))) ++end;
      fields.push_back(line.substr(0, end));
      line.remove_prefix(end);
    }
    // Blank lines, lines with more fields and checksums that aren't 64 characters long are
    // skipped, not reported.
    if (fields.size() != 2 || fields[0].size() != 64) continue;
    std::string_view file = fields[1];
    if (file.starts_with('*')) file.remove_prefix(1);
    if (file == name) return std::string(fields[0]);
  }
  return Fail(Error::Refusal(fmt::format("{} is not in the signed checksum list", name)));
}

// The sums must come from signedSums, because the body is checked against nothing else. The
// comparison ignores case, so upper-case hex in the list matches too.
Result<std::string> fetchListed(const Ctx& ctx, const Release& r, std::string_view sums, std::string_view name,
                                size_t cap) {
  auto want = lookup(sums, name);
  if (!want) return Fail(want.error());
  auto body = get(ctx, releaseURL(r.Tag, name), cap);
  if (!body) return Fail(body.error());
  if (!EqualFold(sha256Hex(*body), *want))
    return Fail(Error::Refusal(fmt::format("{}: checksum mismatch, not installing", name)));
  return body;
}

// The data goes to a ".part" file beside the target and is renamed at the end, so the final name
// never shows a half-written file. On an error the partial file is removed.
Status writeFile(const std::string& path, std::string_view data, mode_t mode) {
  const std::string part = path + ".part";
  (void)unlink(part.c_str());
  const int fd = open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, mode);
  if (fd < 0) return Fail(Error::Path("open", part, errno));
  File f(fd, part);
  for (size_t off = 0; off < data.size();) {
    // A write may take only part of the data, so the offset moves by what was written; an
    // interrupted call is simply repeated.
    const ssize_t w = write(fd, data.data() + off, data.size() - off);
    if (w < 0) {
      if (errno == EINTR) continue;
      // Saved first, since the unlink below may change errno.
      const int err = errno;
      (void)unlink(part.c_str());
      return Fail(Error::Path("write", part, err));
    }
    off += static_cast<size_t>(w);
  }
  // The umask can strip bits from the mode given to open, so it is set again here. Syncing before
  // the rename keeps a crash from leaving the final name on unwritten data.
  if (fchmod(fd, mode) != 0 || fsync(fd) != 0) {
    const int err = errno;
    (void)unlink(part.c_str());
    return Fail(Error::Path("sync", part, err));
  }
  f.Close();
  if (rename(part.c_str(), path.c_str()) != 0) {
    const int err = errno;
    (void)unlink(part.c_str());
    return Fail(Error::Path("rename", part, err));
  }
  return Ok();
}

}  // namespace detail

namespace {
// Swaps a trailing ".exe" for the extension: "qvl-1.2.0.exe" gives "qvl-1.2.0.app.exe". A name
// without it just gets the extension added.
std::string companion(std::string_view program, std::string_view ext) {
  std::string_view base = program;
  if (base.ends_with(".exe")) base.remove_suffix(4);
  return std::string(base) + std::string(ext);
}
}  // namespace

std::string PoolsPath(std::string_view program) { return companion(program, ".pools.txt"); }
std::string AppPath(std::string_view program) { return companion(program, ".app.exe"); }

// The stable channel needs its own manifest with files for this system. The beta channel chooses
// among both manifests, and one of them failing does no harm as long as the other yields a
// release.
Result<Release> Find(const Ctx& ctx, std::string_view channel_setting) {
  const std::string channel = Channel(channel_setting);
  auto wrap = [](const Error& e) { return Error::Wrapping("check for updates: " + e.Text(), e); };
  auto stable = detail::manifest(ctx, "stable");
  // Turns a missing stable release into an error, so that below a successful stable result can be
  // dereferenced without another test.
  if (stable && !*stable) stable = Fail(Error::New("the update site has no release"));
  if (channel == "stable") {
    if (!stable) return Fail(wrap(stable.error()));
    if (detail::listsSums(**stable)) return **stable;
    return Fail(Error::New(
        fmt::format("check for updates: the latest release {} has no files for this system yet", (*stable)->Tag)));
  }
  auto beta = detail::manifest(ctx, "beta");
  std::vector<Release> found;
  if (stable) found.push_back(**stable);
  if (beta && *beta) found.push_back(**beta);
  if (auto best = Newest("beta", found)) return *best;
  // Reached only when no release could be chosen; a fetch error, beta first, explains that better
  // than the general message.
  if (!beta) return Fail(wrap(beta.error()));
  if (!stable) return Fail(wrap(stable.error()));
  return Fail(Error::New("check for updates: no release with files for this system"));
}

// Returns the path of the program, from which Apply derives the names of the pools list and the
// app.
Result<std::string> Download(const Ctx& ctx, const Release& r, const std::string& dir, std::string_view channel) {
  if (auto st = Allowed(channel, r); !st) return Fail(st.error());
  auto sums = detail::signedSums(ctx, r);
  if (!sums) return Fail(sums.error());
  const std::string prog = detail::programName(r.Tag);
  if (!detail::lookup(*sums, prog))
    return Fail(Error::Refusal(fmt::format("release {} has no {}", r.Tag, prog)));
  auto exe = detail::fetchListed(ctx, r, *sums, prog, detail::kProgramCap);
  if (!exe) return Fail(exe.error());
  std::optional<std::string> pools, app;
  // The pools list may be absent from the signed list, but once listed, a failure to fetch it
  // fails the whole download. The same goes for the app below.
  if (detail::lookup(*sums, detail::kPoolsName)) {
    auto p = detail::fetchListed(ctx, r, *sums, detail::kPoolsName, detail::kListCap);
    if (!p) return Fail(p.error());
    pools = std::move(*p);
  }
  const std::string appFile = detail::appName(r.Tag);
  if (hooks::AppWanted() && detail::lookup(*sums, appFile)) {
    auto a = detail::fetchListed(ctx, r, *sums, appFile, detail::kProgramCap);
    if (!a) return Fail(a.error());
    app = std::move(*a);
  }
  // Everything is verified: only now is anything written.
  if (auto st = MkdirAll(dir, 0755); !st) return Fail(st.error());
  const std::string path = JoinPath(dir, "qvl-" + r.Tag + ".exe");
  // The companions of an earlier download of the same tag are removed after this, even if none
  // replaces them, because Apply installs whatever it finds beside the program.
  if (auto st = detail::writeFile(path, *exe, 0755); !st) return Fail(st.error());
  (void)unlink(PoolsPath(path).c_str());
  if (pools)
    if (auto st = detail::writeFile(PoolsPath(path), *pools, 0644); !st) return Fail(st.error());
  (void)unlink(AppPath(path).c_str());
  if (app)
    if (auto st = detail::writeFile(AppPath(path), *app, 0755); !st) return Fail(st.error());
  return path;
}

// Deletes downloads in the Updates folder except the program to keep and its two companions. An
// empty argument keeps none of them.
void Cleanup(const std::string& keep) {
  const std::string dir = hooks::UpdatesDir();
  std::error_code ec;
  // Names are gathered first and removed after the loop, so the folder doesn't change while it is
  // being read.
  std::vector<std::string> doomed;
  // With the error code given, a missing folder makes an empty loop instead of an exception.
  for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
    const std::string name = entry.path().filename().string();
    // fnmatch returns 0 for a match, so only names that fit neither pattern are skipped. The
    // trailing "*" also catches leftovers such as "qvl-1.2.0.exe.part".
    if (fnmatch("qvl-*.exe*", name.c_str(), 0) != 0 && fnmatch("qvl-*.pools.txt*", name.c_str(), 0) != 0) continue;
    const std::string path = JoinPath(dir, name);
    if (!keep.empty() && (paths::Same(path, keep) || paths::Same(path, PoolsPath(keep)) ||
                          paths::Same(path, AppPath(keep))))
      continue;
    if (ToLower(name).ends_with("rollback.exe")) continue;
    doomed.push_back(path);
  }
  for (const auto& p : doomed) (void)unlink(p.c_str());
}

}  // namespace qvl::update
