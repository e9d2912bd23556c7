// The server: the socket, the serving loop, one answer per connection, the
// action runs and the queue of alerts for an app that is already open.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <list>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "apphelp/internal.h"
#include "appapi/appapi.h"
#include "appapi/views.h"
#include "base/files.h"
#include "base/hooks.h"
#include "base/text.h"
#include "paths/paths.h"
#include "tour/tour.h"
#include "whatsnew/whatsnew.h"

extern char** environ;

namespace qvl::apphelp {

using json = nlohmann::ordered_json;

namespace {

bool IsAlertID(std::string_view s) { return appapi::alertIDPattern(s); }

// The welcome marker: app/welcomed in the data folder.
bool Welcomed() {
  struct stat st{};
  // lstat doesn't follow links, so whatever sits at that path counts as the marker.
  return lstat(paths::AppWelcomedFile().c_str(), &st) == 0;
}

Status MarkWelcomed() {
  if (auto st = MkdirAll(paths::AppDir(), 0700); !st) return st;
  const Time t = Now().Local();
  // Going through whole seconds drops the fraction, while the offset keeps the local time zone.
  const std::string text = Time::Unix(t.UnixSec()).In(t.Offset()).RFC3339() + "\n";
  return WriteFileAtomic(paths::AppWelcomedFile(), text);
}

// Invalid UTF-8 is replaced instead of making dump throw, so odd bytes in a string can't cost the
// caller the reply.
std::string Dump(const json& j) { return j.dump(-1, ' ', false, json::error_handler_t::replace); }

Response Refuse(std::string text) { return Response{.ok = false, .error = std::move(text), .refused = true}; }
Response Failure(std::string text) { return Response{.ok = false, .error = std::move(text)}; }
// Takes text that is already JSON, such as the output of Dump or a bare true.
Response Value(std::string json_text) { return Response{.ok = true, .result = std::move(json_text)}; }

}  // namespace

// Closes the socket held so far, then empties the source, so that one Listener at a time owns the
// descriptor and the path.
Listener& Listener::operator=(Listener&& o) noexcept {
  if (this != &o) {
    Close();
    fd_ = o.fd_;
    path_ = std::move(o.path_);
    o.fd_ = -1;
  }
  return *this;
}

// Can be called repeatedly: after the first time fd_ is -1 and the path isn't unlinked again,
// which might by then be another listener's socket.
void Listener::Close() {
  if (fd_ < 0) return;
  close(fd_);
  fd_ = -1;
  if (!path_.empty()) unlink(path_.c_str());
}

Server::Server() : s_(std::make_unique<State>()) {}

Server::~Server() {
  // Waiters stop waiting; the commands they watched run on.
  std::vector<State::Waiter> w;
  {
    std::lock_guard l(s_->waitersMu);
    // The list is taken under the lock but stopped outside it. A waiter looks for the stop after
    // each wait of at most 100 ms.
    w.swap(s_->waiters);
  }
  for (auto& t : w) t.task.Stop();
}

Result<Listener> Server::Listen() {
  {
    // Serve prunes on a timer without calling load, so the grants have to be in memory before it
    // starts.
    auto g = s_->lockGrants();
    load();
  }
  const std::string sock = Socket.empty() ? paths::Root() + kSocket : Socket;
  const std::string dir(DirName(sock));
  if (auto st = MkdirAll(dir, 0755); !st) return Fail(st.error());
  struct stat st{};
  // lstat makes a symlink in the folder's place fail the next check instead of being followed.
  if (lstat(dir.c_str(), &st) != 0) return Fail(Error::Path("lstat", dir, errno));
  if (!S_ISDIR(st.st_mode)) return Fail(dir + " isn't a folder");
  if (geteuid() == 0) {
    int r;
    do r = lchown(dir.c_str(), 0, 0);
    while (r != 0 && errno == EINTR);
    if (r != 0) return Fail(Error::Path("chown", dir, errno));
  }
  if (chmod(dir.c_str(), 0755) != 0) return Fail(Error::Path("chmod", dir, errno));
  // A socket file left by an earlier run would make bind fail with "address in use", so it is
  // removed. Anything else at that path is left alone and reported.
  if (lstat(sock.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) return Fail(sock + " is there and isn't a socket");
    unlink(sock.c_str());
  }
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // Linux gives sun_path 108 bytes and one is kept for the closing zero, already there from the
  // cleared struct: 107 characters fit, 108 are refused.
  if (sock.size() >= sizeof addr.sun_path) return Fail(Error::Path("listen unix", sock, ENAMETOOLONG));
  std::memcpy(addr.sun_path, sock.data(), sock.size());
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Fail(Error::Path("listen unix", sock, errno));
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fd, 128) != 0) {
    // Kept aside because close may overwrite errno.
    const int e = errno;
    close(fd);
    return Fail(Error::Path("listen unix", sock, e));
  }
  Listener ln(fd, sock);
  // bind applies the umask, and connecting takes write permission on the socket file, so the mode
  // is set explicitly. Any local user may connect; admit and answer decide what each one gets.
  if (chmod(sock.c_str(), 0666) != 0) return Fail(Error::Path("chmod", sock, errno));
  return ln;
}

// One thread accepts and each admitted connection runs in a task of its own. The 100 ms poll is
// what lets a stop request be noticed while nobody connects.
Status Server::Serve(std::stop_token st, Listener& ln) {
  struct Conn {
    std::shared_ptr<std::atomic<bool>> done;
    Task task;
  };
  std::list<Conn> conns;
  // Drops tasks that have set their done flag, which is the last thing they do, so the accept loop
  // isn't held up by a connection still being served.
  auto reap = [&] { conns.remove_if([](const Conn& c) { return c.done->load(); }); };
  auto last_prune = std::chrono::steady_clock::now();
  Status out = Ok();
  while (!st.stop_requested()) {
    if (std::chrono::steady_clock::now() - last_prune >= std::chrono::seconds(60)) {
      last_prune = std::chrono::steady_clock::now();
      auto g = s_->lockGrants();
      if (prune()) save();
    }
    pollfd p{ln.Fd(), POLLIN, 0};
    const int r = poll(&p, 1, 100);
    if (r < 0 && errno != EINTR) {
      out = Fail(Error::Path("accept", "unix", errno));
      break;
    }
    if (r <= 0) continue;
    // Without this a dead descriptor would make poll return at once forever.
    if (p.revents & (POLLNVAL | POLLERR)) {
      out = Fail(Error::Path("accept", "unix", EBADF));
      break;
    }
    const int fd = accept4(ln.Fd(), nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      // These two mean the listener itself is unusable. Other errors, such as running out of
      // descriptors, can pass, so the loop pauses and tries again instead of spinning.
      if (errno == EBADF || errno == EINVAL) {
        out = Fail(Error::Path("accept", "unix", errno));
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      continue;
    }
    reap();
    auto peer = PeerOfHook ? PeerOfHook(fd) : PeerOf(fd);
    if (!peer) {
      close(fd);
      continue;
    }
    bool admitted = false;
    // Asked before a task is started, so the limits also bound the handlers running at once: 8 for
    // root, 16 for the app and 16 for others, 40 together.
    auto release = admit(*peer, admitted);
    if (!admitted) {
      close(fd);
      continue;
    }
    auto done = std::make_shared<std::atomic<bool>>(false);
    conns.push_back(Conn{done, Task("app connection", [this, fd, p = *peer, release, done](std::stop_token) {
                           // An exception from handle is caught here so that the lines after it
                           // still run; otherwise the descriptor would leak and the slot stay
                           // taken.
                           Task::Contain([&] { handle(fd, p); },
                                         [&](std::string_view what, std::string_view) {
                                           logf(fmt::format("app helper: panic: {}", what));
                                         });
                           close(fd);
                           release();
                           done->store(true);
                         })});
  }
  // Closed first so that nobody new can connect, then the handlers still running are waited for,
  // since they use this server.
  ln.Close();
  for (auto& c : conns) c.task.Join();
  return out;
}

void Server::handle(int fd, const Peer& p) {
  // Limits how long a blocked send may wait on a client that doesn't read its reply.
  timeval whole{120, 0};
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &whole, sizeof whole);
  // One deadline for the whole request, not for each read: a client that sends a byte every half
  // second is still cut off after two seconds.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  std::string line;
  bool failed = false;
  constexpr size_t kMax = 65536;
  while (line.size() < kMax && line.find('\n') == std::string::npos) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      failed = true;
      break;
    }
    pollfd pf{fd, POLLIN, 0};
    const int r = poll(&pf, 1, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) {
      failed = true;
      break;
    }
    char buf[4096];
    // Never reads past the cap: with 65,000 bytes in hand, at most 536 more are taken.
    const ssize_t n = recv(fd, buf, std::min(sizeof buf, kMax - line.size()), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      failed = true;
      break;
    }
    if (n == 0) break;
    line.append(buf, static_cast<size_t>(n));
  }
  // One request per connection: whatever follows the first newline is dropped.
  if (auto nl = line.find('\n'); nl != std::string::npos) line.resize(nl + 1);
  // A client that closes its side without a newline is still heard if it sent something. On a
  // timeout or read error the partial line is thrown away.
  if (failed || line.empty()) {
    Reply(fd, Failure("no request"));
    return;
  }
  auto req = DecodeRequest(line);
  if (!req) {
    Reply(fd, Refuse("not a request"));
    return;
  }
  answer(fd, p, *req);
}

void Server::answer(int fd, const Peer& p, const Request& r) {
  // Done for every request, info included, because showing a fresh ticket is also what binds it to
  // the app's process.
  const bool full = authorize(p, r.ticket);
  if (r.op == "info") {
    json info = json::object();
    // Each key gets a plain value first, so a caller without full rights receives the same shape
    // of answer.
    info["full"] = full;
    info["version"] = Version;
    info["tour"] = json::array();
    info["welcome"] = false;
    info["whatsNew"] = json::array();
    if (full) {
      bool welcome = false;
      auto left = Tour.Left ? Tour.Left() : tour::Left();
      if (!left.empty()) {
        info["tour"] = left;
        // The welcome is due only while tour steps are left and the marker is missing.
        welcome = !(Tour.Welcomed ? Tour.Welcomed() : Welcomed());
      }
      info["welcome"] = welcome;
      const std::string items = WhatsNew ? WhatsNew(Version, welcome) : detail::realWhatsNew(Version, welcome);
      // Text that doesn't parse leaves the empty list set above.
      if (!items.empty()) {
        try {
          info["whatsNew"] = json::parse(items);
        } catch (const std::exception&) {
        }
      }
    }
    Reply(fd, Value(Dump(info)));
    return;
  }
  if (r.op == "mint") {
    // Rests on the peer's uid, not on a ticket, since this is where tickets come from.
    if (p.UID != 0 || !r.uid) {
      Reply(fd, Refuse("only root makes tickets"));
      return;
    }
    json m = json::object();
    m["ticket"] = Mint(*r.uid);
    Reply(fd, Value(Dump(m)));
    return;
  }
  if (r.op == "locked") {
    const std::string id = IsAlertID(r.id) ? r.id : "";
    auto v = Locked ? Locked(id) : Result<std::string>(appapi::LoadLocked(Version, id));
    Reply(fd, v ? Value(*v) : Failure(v.error().Text()));
    return;
  }
  // The gate: info, mint and locked are answered above it, and each request below needs a ticket
  // that authorize accepted. Where a new request is placed decides who may use it.
  if (!full) {
    Reply(fd, Refuse("this needs administrator rights: use Open QVL"));
    return;
  }
  if (r.op == "act") {
    act(fd, p, r);
    return;
  }
  // These names repeat the view table's; a view added there but not here ends at "no such
  // request".
  if (r.op == "alert" || r.op == "baits" || r.op == "catalog" || r.op == "history" || r.op == "settings" ||
      r.op == "snapshot" || r.op == "trusted") {
    auto v = Data ? Data(r.op, r) : detail::loadData(r.op, r);
    Reply(fd, v ? Value(*v) : Failure(v.error().Text()));
    return;
  }
  if (r.op == "shown") {
    if (IsAlertID(r.id)) {
      // The grants lock also guards the shown marks and the pending queue. A mark is kept per
      // user, as in "1000/" followed by the id, until Shown or Forget removes it.
      auto g = s_->lockGrants();
      s_->shown.insert(fmt::format("{}/{}", p.UID, r.id));
    }
    Reply(fd, Value("true"));
    return;
  }
  if (r.op == "pending") {
    Reply(fd, Value(Dump(json(takePending(p.UID)))));
    return;
  }
  auto mark_welcomed = [&] { return Tour.MarkWelcomed ? Tour.MarkWelcomed() : MarkWelcomed(); };
  if (r.op == "setup-left") {
    seenAll();
    // If the marker can't be written, the remaining steps are left as they are.
    if (!mark_welcomed()) {
      Reply(fd, Value("false"));
      return;
    }
    std::vector<std::string> kept;
    // Walks the stored steps, not the caller's, so a request can shorten the list but not add to
    // it or reorder it: with a, b, c left and c, x, a sent, a, c is written.
    for (const auto& step : Tour.Left ? Tour.Left() : tour::Left())
      if (std::find(r.left.begin(), r.left.end(), step) != r.left.end()) kept.push_back(step);
    const bool ok = (Tour.Write ? Tour.Write(kept) : tour::Write(kept)).has_value();
    Reply(fd, Value(ok ? "true" : "false"));
    return;
  }
  if (r.op == "welcome-done") {
    seenAll();
    Reply(fd, Value(mark_welcomed() ? "true" : "false"));
    return;
  }
  if (r.op == "whats-new-seen") {
    if (r.ids.size() > 64) {
      Reply(fd, Refuse("too many"));
      return;
    }
    Reply(fd, Value(whatsNewSeen(r.ids) ? "true" : "false"));
    return;
  }
  Reply(fd, Refuse("no such request " + Quote(r.op)));
}

Status Server::whatsNewSeen(const std::vector<std::string>& ids) {
  if (WhatsNewSeen) return WhatsNewSeen(ids);
  return whatsnew::MarkSeen(ids);
}

void Server::seenAll() {
  (void)whatsNewSeen(WhatsNewAll ? WhatsNewAll() : whatsnew::IDs());
}

// ---- actions --------------------------------------------------------------------

bool Server::claim(std::chrono::milliseconds limit) {
  // Tries the busy flag every 10 ms until the limit has passed, and at least once even with a
  // limit of zero. Whoever gets true must see that the flag is cleared again.
  const auto first = std::chrono::steady_clock::now();
  for (;;) {
    bool expected = false;
    if (s_->busy.compare_exchange_strong(expected, true)) return true;
    if (std::chrono::steady_clock::now() - first >= limit) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

void Server::act(int fd, const Peer& p, const Request& r) {
  // Answered in the reply itself, with no command started, so it works while another action holds
  // the busy flag.
  if (r.kind == "phone-reveal") {
    Reply(fd, Value(Reveal ? Reveal(r) : detail::realReveal(r)));
    return;
  }
  auto inv = Prepare ? Prepare(r.kind, r.id, r.arg)
                    : appapi::Prepare(r.kind, r.id, r.arg, Exists ? *Exists : appapi::DefaultExists());
  if (!inv) {
    Reply(fd, Refuse(inv.error().Text()));
    return;
  }
  // Claimed only after Prepare has agreed, so a request that is refused never blocks others.
  if (!claim(std::chrono::seconds(2))) {
    Reply(fd, Refuse("QVL is still busy with the last thing you asked. Try again in a moment."));
    return;
  }
  logf(fmt::format("app: {} (asked by uid {}, pid {})", r.kind, p.UID, p.PID));
  // Runs when the command ends, not when this connection does, so the next action waits for the
  // command. If the start fails, act clears the flag itself.
  auto done = [this] { s_->busy.store(false); };
  auto out = Start ? Start(r.kind, *inv, done) : startCLI(r.kind, *inv, done);
  if (!out) {
    s_->busy.store(false);
    Reply(fd, Failure("QVL couldn't start that: " + out.error().Text()));
    return;
  }
  // The client receives the reading end of the command's output pipe along with the reply, and
  // reads from it directly.
  if (auto st = WriteWithFile(fd, EncodeResponse(Response{.ok = true, .stream = true}), out->Fd()); !st)
    logf(fmt::format("app: handing over the output of {}: {}", r.kind, st.error().Text()));
  // Holding on to this end would keep the command from noticing that the client has gone.
  out->Close();
}

std::chrono::nanoseconds detail::ActionLimit(std::string_view kind) {
  return std::max<std::chrono::nanoseconds>(kActionLimit, appapi::Actor::Limit(kind));
}

Result<File> Server::startCLI(const std::string& kind, const Invocation& inv, std::function<void()> done) {
  // The child starts in "/", so a relative path would be looked up from there.
  if (CLI.empty() || CLI[0] != '/') return Fail("where the CLI is isn't known");
  int out[2];
  // Close-on-exec keeps both ends out of other programs started meanwhile; the dup2 below gives
  // the child a copy without that flag.
  if (pipe2(out, O_CLOEXEC) != 0) return Fail(Error::Errno(errno));
  File rd(out[0], "qvl-output"), wr(out[1], "qvl-output");
  File in_rd, in_wr;
  if (!inv.Stdin.empty()) {
    int in[2];
    if (pipe2(in, O_CLOEXEC) != 0) return Fail(Error::Errno(errno));
    in_rd = File(in[0], "stdin");
    in_wr = File(in[1], "stdin");
    // The records sent this way are a few kilobytes: the pipe holds them whole.
    fcntl(in_wr.Fd(), F_SETPIPE_SZ, std::max<int>(65536, static_cast<int>(inv.Stdin.size()) + 1));
    // Nothing reads from this pipe yet, as the child isn't started: data beyond its capacity would
    // block here.
    for (std::string_view rest = inv.Stdin; !rest.empty();) {
      const ssize_t n = write(in_wr.Fd(), rest.data(), rest.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return Fail(Error::Errno(errno));
      rest.remove_prefix(static_cast<size_t>(n));
    }
    // The child finds the end of its input after the records only if no writing end stays open.
    in_wr.Close();
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (in_rd.IsOpen()) posix_spawn_file_actions_adddup2(&fa, in_rd.Fd(), 0);
  else posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, wr.Fd(), 1);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addchdir_np(&fa, "/");
  posix_spawnattr_t at;
  posix_spawnattr_init(&at);
  // These three run in their own session and are exempt from the time limit below. The others get
  // a process group of their own, so a signal to the server's group doesn't reach them.
  const bool own_session = kind == "update" || kind == "uninstall" || kind == "doctor-fix";
  sigset_t none;
  // A child inherits the signal mask of the thread that starts it; an empty one makes sure no
  // signal stays blocked.
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&at, &none);
  if (own_session) {
    posix_spawnattr_setflags(&at, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK);
  } else {
    posix_spawnattr_setflags(&at, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK);
    posix_spawnattr_setpgroup(&at, 0);
  }
  std::vector<std::string> args;
  args.push_back(CLI);
  args.insert(args.end(), inv.Args.begin(), inv.Args.end());
  // Filled after args is complete, because adding to args could move the strings these pointers
  // refer to.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  const int rc = posix_spawn(&pid, CLI.c_str(), &fa, &at, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&at);
  // posix_spawn returns the error number instead of setting errno.
  if (rc != 0) return Fail(Error::Path("fork/exec", CLI, rc));
  // While this copy is open, the reader would never see the end of the output.
  wr.Close();
  in_rd.Close();
  // The descriptor turns readable when the process ends, which wakes the waiter early. If it can't
  // be had, the waiter sleeps in 100 ms steps instead.
  const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  const Time started = now();
  const auto limit = detail::ActionLimit(kind);
  std::lock_guard l(s_->waitersMu);
  // Finished waiters are dropped here so that the list stays short.
  std::erase_if(s_->waiters, [](const State::Waiter& w) { return w.done->load(); });
  auto finished = std::make_shared<std::atomic<bool>>(false);
  s_->waiters.push_back(State::Waiter{finished, Task("app action " + kind, [this, pid, pidfd, own_session, started, limit, done, finished](std::stop_token st) {
    bool killed = false;
    for (;;) {
      pollfd p{pidfd, POLLIN, 0};
      if (pidfd >= 0) poll(&p, 1, 100);
      else std::this_thread::sleep_for(std::chrono::milliseconds(100));
      int status;
      const pid_t w = waitpid(pid, &status, WNOHANG);
      // ECHILD means there is no such child left to wait for, so it counts as ended too.
      if (w == pid || (w < 0 && errno == ECHILD)) break;
      if (st.stop_requested()) {
        if (pidfd >= 0) close(pidfd);
        return;  // the server goes; the command runs on
      }
      // The kill is sent once; the loop then carries on until waitpid has collected the process.
      if (!own_session && !killed && now().Sub(started) >= limit) {
        kill(pid, SIGKILL);
        killed = true;
      }
    }
    if (pidfd >= 0) close(pidfd);
    // Frees the busy flag before the waiter is marked finished, as a finished waiter may be
    // dropped from the list by the next start.
    done();
    finished->store(true);
  })});
  return rd;
}

// ---- the alert queue ---------------------------------------------------------------

bool Server::Open(uint32_t uid, const std::string& alert_id) {
  // HasApp takes the grants lock itself, so it is called before the lock below.
  if (!HasApp(uid)) return false;
  auto g = s_->lockGrants();
  auto& q = s_->pending[uid];
  // An alert already waiting isn't queued twice.
  if (std::find(q.begin(), q.end(), alert_id) == q.end()) q.push_back(alert_id);
  return true;
}

// Hands out the oldest alert, one per call, and drops the user's queue once it is empty.
std::string Server::takePending(uint32_t uid) {
  auto g = s_->lockGrants();
  auto it = s_->pending.find(uid);
  if (it == s_->pending.end() || it->second.empty()) return "";
  std::string id = it->second.front();
  it->second.erase(it->second.begin());
  if (it->second.empty()) s_->pending.erase(it);
  return id;
}

// Asking also clears the mark, so a second call says false until the app reports the alert again.
bool Server::Shown(uint32_t uid, const std::string& alert_id) {
  auto g = s_->lockGrants();
  return s_->shown.erase(fmt::format("{}/{}", uid, alert_id)) > 0;
}

void Server::Forget(uint32_t uid, const std::string& alert_id) {
  auto g = s_->lockGrants();
  s_->shown.erase(fmt::format("{}/{}", uid, alert_id));
}

}  // namespace qvl::apphelp
