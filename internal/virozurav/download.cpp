// Block-list downloads: which lists are due, one HTTPS download per mirror
// through libcurl (parsed while it streams, bounded by size, redirects and
// time), the plausibility check and the run that records every attempt.
#include <curl/curl.h>

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>

#include "base/curlx.h"
#include "base/hooks.h"
#include "base/text.h"
#include "virozurav/internal.h"

namespace qvl::virozurav {

using curlx::EasyFree;
using curlx::MultiFree;
using curlx::UrlFree;
using curlx::ListFree;
using curlx::CurlString;

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// One byte above the 64 MiB that is accepted, so size is judged by reaching this number: a body of
// exactly 67108864 bytes stays below it, and the next byte sets over_.
constexpr size_t kBodyLimit = (64u << 20) + 1;
// Checked only when a response redirects again, with requests already counting it: three redirects
// are followed and the fourth fails, so one download makes at most four requests.
constexpr int kMaxRequests = 3;
constexpr size_t kReadBuf = 4096;

struct URLParts {
  std::string scheme, host;
};
// CURLU_NON_SUPPORT_SCHEME lets a URL with a foreign scheme parse, so that fetchFrom can compare
// the scheme itself and name the reason. A URL without a host still succeeds, with host left
// empty.
std::optional<URLParts> parseURL(const std::string& url) {
  std::unique_ptr<CURLU, UrlFree> u(curl_url());
  if (!u || curl_url_set(u.get(), CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) return {};
  CurlString scheme, host;
  if (curl_url_get(u.get(), CURLUPART_SCHEME, &scheme.p, 0) != CURLUE_OK) return {};
  URLParts p{scheme.p, ""};
  if (curl_url_get(u.get(), CURLUPART_HOST, &host.p, 0) == CURLUE_OK) p.host = host.p;
  return p;
}

// Stands in when the server sent no reason phrase. An unlisted code gives "", and StatusLine then
// prints the bare number.
std::string reasonOf(long code) {
  switch (code) {
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 410: return "Gone";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return "";
  }
}

// One request in flight, driven from the reader's side: the body is pulled
// by the list parser, so at most one write's worth of text is in memory.
class Transfer {
 public:
  Transfer(const RunCtx& ctx, Clock::time_point deadline) : ctx_(ctx), deadline_(deadline) {}
  // The easy handle has to leave the multi handle before either is freed. This body runs before
  // the members are destroyed, and e_, declared after m_, is then freed first.
  ~Transfer() {
    if (m_ && e_) curl_multi_remove_handle(m_.get(), e_.get());
  }

  // Only queues the request: nothing moves until Head or Read calls step(). Called once per
  // object, since fetchFrom builds a new Transfer for each hop.
  Status Start(const std::string& url) {
    curlx::GlobalInit();
    m_.reset(curl_multi_init());
    e_.reset(curl_easy_init());
    if (!m_ || !e_) return Fail("the HTTP client couldn't start");
    CURL* e = e_.get();
    headers_.reset(curl_slist_append(nullptr, "User-Agent: qvl-virozurav"));
    // libcurl's own Accept header stays out: only the User-Agent is sent.
    headers_.reset(curl_slist_append(headers_.release(), "Accept:"));
    curl_easy_setopt(e, CURLOPT_URL, url.c_str());
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers_.get());
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "https");
    // Redirects come back to fetchFrom, which checks their scheme and counts them. Location also
    // depends on this, as libcurl fills in the redirect URL only when it isn't following it
    // itself.
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf_);
    if (!hooks::CAFile.empty()) curl_easy_setopt(e, CURLOPT_CAINFO, hooks::CAFile.c_str());
    for (const auto& r : hooks::Resolve) resolve_.reset(curl_slist_append(resolve_.release(), r.c_str()));
    if (resolve_) curl_easy_setopt(e, CURLOPT_RESOLVE, resolve_.get());
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, onHeader);
    // The callbacks get this object's address, so it must stay in place while the transfer lives;
    // fetchFrom keeps it behind a unique_ptr.
    curl_easy_setopt(e, CURLOPT_HEADERDATA, this);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, onBody);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, this);
    // Rounded up and at least 1, because libcurl reads a timeout of 0 as no limit: 0.4 ms left
    // becomes 1, and so does a deadline already past.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline_ - Clock::now());
    curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<int64_t>(1, left.count())));
    curl_multi_add_handle(m_.get(), e);
    return Ok();
  }

  // Drives the transfer until the response's head is in: the status, or the
  // client's error.
  Result<long> Head() {
    while (!headDone_ && !done_) {
      if (auto st = step(); !st) return Fail(st.error());
    }
    // A write error with over_ set is the stop that onBody asked for at the size limit, not a
    // failure of the connection. It passes here, and fetchFrom turns it into a refusal through
    // Over().
    if (done_ && rc_ != CURLE_OK && !(rc_ == CURLE_WRITE_ERROR && over_)) return Fail(clientError());
    long code = 0;
    curl_easy_getinfo(e_.get(), CURLINFO_RESPONSE_CODE, &code);
    return code;
  }

  std::string Location() const {
    char* loc = nullptr;
    curl_easy_getinfo(e_.get(), CURLINFO_REDIRECT_URL, &loc);
    return loc ? loc : "";
  }

  std::string StatusLine(long code) const {
    if (!statusLine_.empty()) return statusLine_;
    const std::string why = reasonOf(code);
    return why.empty() ? std::to_string(code) : fmt::format("{} {}", code, why);
  }

  // Up to `n` bytes of the body; 0 at its end (or at the size limit).
  Result<size_t> Read(char* buf, size_t n) {
    // libcurl is driven further only once the parser has used up what is pending. Bytes that
    // arrived before a failure are therefore handed out first, and the error shows on a later
    // call.
    while (pending_.size() == at_ && !done_) {
      if (auto st = step(); !st) return Fail(st.error());
    }
    if (pending_.size() == at_) {
      if (rc_ != CURLE_OK && !(rc_ == CURLE_WRITE_ERROR && over_)) return Fail(clientError());
      return size_t{0};
    }
    const size_t k = std::min(n, pending_.size() - at_);
    std::memcpy(buf, pending_.data() + at_, k);
    at_ += k;
    // Resetting at the moment everything is consumed keeps at_ within pending_ and stops the
    // buffer from growing over the whole download.
    if (at_ == pending_.size()) pending_.clear(), at_ = 0;
    return k;
  }

  bool Over() const { return over_; }
  std::string Sum() { return hash_.Hex(); }

 private:
  // One round of work: check for a stop and the deadline, let libcurl move data, note a finished
  // transfer, and wait only if the reader still has nothing to take.
  Status step() {
    if (ctx_.Stop.stop_requested()) return Fail("context canceled");
    if (Clock::now() >= deadline_) {
      // deadline_ is the earlier of the run's deadline and the limit for one download, so this
      // comparison holds exactly when the run's own deadline is the one that passed.
      return Fail(ctx_.Deadline <= deadline_ ? "context deadline exceeded"
                                              : "the request took too long (Client.Timeout exceeded)");
    }
    int running = 0;
    curl_multi_perform(m_.get(), &running);
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(m_.get(), &left)) {
      if (msg->msg == CURLMSG_DONE) {
        done_ = true;
        rc_ = msg->data.result;
      }
    }
    // The wait ends early on network activity; its 100 ms cap bounds how long a stop request goes
    // unnoticed.
    if (!done_ && pending_.size() == at_) curl_multi_poll(m_.get(), nullptr, 0, 100, nullptr);
    return Ok();
  }

  Error clientError() const {
    // Same text as in step(): whichever of libcurl's timer and the deadline check fires first, the
    // per-download limit reads alike.
    if (rc_ == CURLE_OPERATION_TIMEDOUT) return Error::New("the request took too long (Client.Timeout exceeded)");
    return Error::New(errbuf_[0] ? std::string(TrimSpace(errbuf_)) : curl_easy_strerror(rc_));
  }

  static size_t onHeader(char* data, size_t size, size_t n, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const size_t len = size * n;
    std::string_view line = TrimSpace(std::string_view(data, len));
    if (line.starts_with("HTTP/")) {
      const auto sp = line.find(' ');
      // Keeps what follows the protocol version: "HTTP/1.1 404 Not Found" gives "404 Not Found".
      t->statusLine_ = sp == std::string_view::npos ? "" : std::string(TrimSpace(line.substr(sp + 1)));
      // "HTTP/2 404" carries no reason phrase: StatusLine supplies it.
      if (t->statusLine_.find(' ') == std::string::npos) t->statusLine_.clear();
    }
    // The head ends with a bare line break, which is empty after trimming.
    if (line.empty()) t->headDone_ = true;
    return len;
  }

  static size_t onBody(char* data, size_t size, size_t n, void* user) {
    auto* t = static_cast<Transfer*>(user);
    // total_ never exceeds kBodyLimit, so the subtraction can't wrap. With 10 bytes of room and a
    // block of 16384, 10 are kept and returned, and libcurl ends the transfer with
    // CURLE_WRITE_ERROR.
    const size_t len = size * n, room = kBodyLimit - t->total_;
    const size_t take = std::min(len, room);
    t->hash_.Add(data, take);
    t->pending_.append(data, take);
    t->total_ += take;
    t->headDone_ = true;
    // A body that ends exactly on the limit finishes without a write error, so this flag is what
    // gets it refused.
    if (t->total_ >= kBodyLimit) {
      t->over_ = true;
    }
    return take;  // short once past the limit: libcurl stops reading
  }

  const RunCtx& ctx_;
  Clock::time_point deadline_;
  std::unique_ptr<CURLM, MultiFree> m_;
  std::unique_ptr<CURL, EasyFree> e_;
  std::unique_ptr<curl_slist, ListFree> headers_, resolve_;
  char errbuf_[CURL_ERROR_SIZE] = {};
  std::string statusLine_;
  bool headDone_ = false, done_ = false, over_ = false;
  CURLcode rc_ = CURLE_OK;
  std::string pending_;
  // at_ is the offset of the first unread byte in pending_; total_ counts the body bytes accepted
  // since the start and isn't lowered by reading.
  size_t at_ = 0, total_ = 0;
  detail::Sha256 hash_;
};

// Wrapping errRefused is what lets Fetch tell an implausible list from a mirror that couldn't
// deliver.
Error refused(std::string why) { return Error::Wrapping("the list is refused: " + why, errRefused); }

std::string dayOf(const Time& t) {
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const Civil c = t.Fields();
  return fmt::format("{} {}", kMonths[(c.month - 1) % 12], c.day);
}

// Several failures, one per line; the first stays reachable (a refusal
// answers as one).
Error joinLines(const std::vector<Error>& errs) {
  // A single error is returned as it is. The vector must not be empty, which both callers check
  // first.
  if (errs.size() == 1) return errs[0];
  std::vector<std::string> texts;
  for (const auto& e : errs) texts.push_back(e.Text());
  return Error::Wrapping(JoinStrings(texts, "\n"), errs[0]);
}

}  // namespace

namespace detail {

std::string oneLine(std::string_view text) {
  std::string s;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\n') s += "; ";
    else s += text[i];
  }
  // The limit counts bytes after the line breaks were replaced; the ellipsis comes on top of the
  // 300.
  if (s.size() > 300) s = s.substr(0, 300) + "…";
  return s;
}

// Tries one mirror: follow its redirects, parse the body while it arrives, then check size and
// plausibility. Errors and From carry the host of the first URL, even when a redirect led
// elsewhere.
Result<Fetched> fetchFrom(const RunCtx& ctx, const std::string& url, const Source& src, const SourceState& st) {
  auto parts = parseURL(url);
  if (!parts || parts->scheme != "https") return Fail(fmt::format("refusing to download from {}", Quote(url)));
  const std::string host = parts->host;
  // Fixed once before the loop, so all hops share it and a chain of redirects can't stretch the
  // time.
  const auto deadline = std::min(ctx.Deadline, Clock::now() + hooks::FetchLimit);
  std::string at = url;
  std::unique_ptr<Transfer> t;
  long code = 0;
  for (int requests = 0;;) {
    t = std::make_unique<Transfer>(ctx, deadline);
    if (auto s = t->Start(at); !s) return Fail(s.error());
    ++requests;
    auto head = t->Head();
    if (!head) return Fail(Wrap(head.error(), host));
    code = *head;
    // A 3xx without a target leaves the loop too and then fails as a status other than 200.
    const std::string next = code >= 300 && code < 400 ? t->Location() : "";
    if (next.empty()) break;
    auto np = parseURL(next);
    if (!np || np->scheme != "https") return Fail(host + ": refusing a redirect away from HTTPS");
    if (requests > kMaxRequests) return Fail(host + ": too many redirects");
    at = next;
  }
  if (code != 200) return Fail(fmt::format("{}: {}", host, t->StatusLine(code)));
  Transfer* tp = t.get();
  Error readErr;
  bool readFailed = false;
  auto list = ParseList(
      [&](char* buf, size_t n) -> Result<size_t> {
        auto r = tp->Read(buf, std::min(n, kReadBuf));
        // ParseList can fail for reasons of its own, so a failed read is remembered here: that
        // error gets the host in front, a parser's error goes out unchanged.
        if (!r) readFailed = true, readErr = r.error();
        return r;
      },
      src.MaxEntries);
  if (!list) return Fail(readFailed ? Wrap(readErr, host) : list.error());
  // Has to come before Sane: Read reports the size limit as a normal end, so the parsed list may
  // be just the beginning of the text.
  if (t->Over()) return Fail(refused(fmt::format("bigger than {} MB", 64)));
  if (auto s = Sane(static_cast<int>(list->Hashes.size()), Now(), src, st); !s) return Fail(s.error());
  Fetched f;
  f.list = std::make_shared<List>(std::move(*list));
  f.From = host;
  f.SHA256 = t->Sum();
  return f;
}

}  // namespace detail

bool Due(const Time& now, const SourceState& st) {
  const auto since = [&](const Time& t) { return now.Sub(t); };
  // Without a copy the wait is short: ten minutes after the last try, or none if there was no try.
  if (st.Count == 0) return st.LastTry.IsZero() || since(st.LastTry) > 10min;
  // A copy without top-level counts is fetched again after an hour instead of a day, which fills
  // them in.
  if (st.TLDs.empty() && since(st.LastTry) > 1h) return true;
  if (!st.Fetched.IsZero() && since(st.Fetched) < 24h) return false;
  if (st.LastTry.IsZero() || since(st.LastTry) > 1h) return true;
  // Reached when the copy is a day old or more and the last try was within the hour. Fetched 24 h
  // 10 min ago and tried 5 min ago means that try failed, so it isn't due yet.
  return !st.LastTry.After(st.Fetched);
}

Status Sane(int n, const Time& now, const Source& src, const SourceState& st) {
  if (n < src.MinEntries)
    return Fail(refused(fmt::format("only {} names (a real copy has at least {})", n, src.MinEntries)));
  if (n > src.MaxEntries) return Fail(refused(fmt::format("{} names (a real copy has at most {})", n, src.MaxEntries)));
  // Size is compared only with a copy less than seven days old; beyond that the fixed bounds alone
  // decide, so a lasting change in size is accepted in the end.
  if (st.Count > 0 && !st.Fetched.IsZero() && now.Sub(st.Fetched) < 7 * 24h) {
    // 64-bit, so that doubling or tripling a count can't overflow. Both limits are strict: from
    // 120000 names, 60000 passes and 59999 is refused.
    const int64_t had = st.Count, got = n;
    if (had > 2 * got)
      return Fail(refused(fmt::format("it shrank from {} to {} names since {}", had, got, dayOf(st.Fetched))));
    if (got > 3 * had)
      return Fail(refused(fmt::format("it grew from {} to {} names since {}", had, got, dayOf(st.Fetched))));
  }
  return Ok();
}

Result<Fetched> Fetch(const RunCtx& ctx, const Source& src, const SourceState& st) {
  std::vector<Error> errs;
  for (const auto& url : src.URLs) {
    auto f = detail::fetchFrom(ctx, url, src, st);
    if (f) return f;
    errs.push_back(f.error());
    // A refused list ends the search, while a network or status error moves on to the next mirror.
    if (Is(f.error(), errRefused) || ctx.Done()) break;
  }
  if (errs.empty()) return Fail("no address to download from");
  return Fail(joinLines(errs));
}

// Handles each source on its own: a failure is recorded and the loop goes on, with the errors
// joined at the end. force skips the schedule but not the plausibility check.
Updated Update(const RunCtx& ctx, const std::vector<std::string>& categories, bool force, const LogFn& logf) {
  const auto say = [&](const std::string& line) {
    if (logf) logf(line);
  };
  auto index = LoadIndex();
  const Time now = Now();
  Updated out;
  std::vector<Error> errs;
  for (const Source* src : Sources(categories)) {
    // Looked up with count first, because index[...] alone would add an empty entry for a source
    // that is then skipped.
    SourceState st = index.count(src->ID) ? index[src->ID] : SourceState{};
    if (!force) {
      const bool good = HaveList(src->ID);
      if (!Due(now, st) && good) continue;
      // With no usable list on disk the schedule is overridden, but tries still keep ten minutes
      // apart.
      if (!good && !st.LastTry.IsZero() && now.Sub(st.LastTry) < 10min) continue;
    }
    // Set before the download so that failed attempts count for the schedule as well.
    st.LastTry = Now();
    auto f = Fetch(ctx, *src, st);
    if (!f) {
      st.LastError = detail::oneLine(f.error().Text());
      // Only LastTry and LastError differ from before; Count, Fetched and SHA256 go on describing
      // the copy on disk.
      index[src->ID] = st;
      errs.push_back(Error::Wrapping(src->Name + ": " + f.error().Text(), f.error()));
      say(fmt::format("virozurav: {}: kept the copy in use ({} names): {}", src->Name, st.Count, st.LastError));
      continue;
    }
    // An unchanged text isn't written again and doesn't count as saved, yet the fields below are
    // refreshed, so the next day's wait starts anew.
    if (f->SHA256 != st.SHA256 || st.Count == 0 || !HaveList(src->ID)) {
      if (auto s = SaveList(src->ID, f->list->Hashes); !s) {
        st.LastError = s.error().Text();
        index[src->ID] = st;
        errs.push_back(s.error());
        continue;
      }
      ++out.saved;
    }
    st.Count = static_cast<int>(f->list->Hashes.size());
    st.Version = f->list->Version;
    // The time of the try, not of its end: after a success LastTry isn't later than Fetched, and
    // Due relies on that order to spot a failure.
    st.Fetched = st.LastTry;
    st.From = f->From;
    st.SHA256 = f->SHA256;
    st.LastError.clear();
    st.TLDs = topTLDs(f->list->TLDs, 300);
    // st carries the previous run's value, so the sum over labels left out of TLDs starts from
    // zero.
    st.TLDOthers = 0;
    for (const auto& [label, count] : f->list->TLDs)
      if (!st.TLDs.count(label)) st.TLDOthers += count;
    index[src->ID] = st;
    say(fmt::format("virozurav: {}: {} names from {} ({})", src->Name, st.Count, st.From, st.Version));
  }
  // Written once after the loop, also when no source was due.
  if (auto s = SaveIndex(index); !s) errs.push_back(s.error());
  if (!errs.empty()) out.err = joinLines(errs);
  return out;
}

}  // namespace qvl::virozurav
