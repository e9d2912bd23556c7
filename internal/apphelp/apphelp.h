// The app channel: the one way from the unprivileged desktop app into the
// root service. A Unix stream socket; every connection carries one request
// line and one answer, and the answer to an action may carry the read end of
// the action's output pipe beside it. The client (Client) is used by the app
// and by `qvl app grant`; the server (Server) runs inside the service, decides
// who is at the other end of each connection, hands out and checks tickets,
// answers views and runs actions as `qvl` command lines.
//
// Example (client):
//   apphelp::Client c{.Ticket = ticket};
//   apphelp::Request r{.op = "act", .kind = "test"};
//   auto got = c.Call(r);
//   if (got && got->response.stream) read got->file to its end ...
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "appapi/appapi.h"
#include "base/error.h"
#include "base/files.h"
#include "base/timeval.h"

namespace qvl::apphelp {

inline constexpr const char* kSocket = "/var/run/bris-vane-app/helper.sock";

// One request: compact JSON and a line break. Empty texts and lists are left
// out; `uid` is sent whenever it is set, 0 included.
struct Request {
  std::string op;
  std::string ticket;
  std::string id;
  std::string kind;
  std::string arg;
  std::vector<std::string> left;
  std::vector<std::string> ids;
  std::optional<uint32_t> uid;
};

// One answer. `result` is raw JSON text (empty: none).
struct Response {
  bool ok = false;
  std::string error;
  bool refused = false;
  std::string result;
  bool stream = false;
};

std::string EncodeRequest(const Request& r);
std::string EncodeResponse(const Response& r);
// Strict: the first JSON value of the text, no key a Request lacks.
Result<Request> DecodeRequest(std::string_view line);
Result<Response> DecodeResponse(std::string_view text);

// What Call gives back: the answer and, for an action, the read end of its
// output (closed when it was not asked for).
struct Answer {
  Response response;
  File file;
};

// A client of the channel; it keeps no connection between calls.
struct Client {
  std::string Socket;  // empty: kSocket under the data root hook
  std::string Ticket;  // empty: none

  std::string socket() const;
  // One exchange. An error means no usable answer came; an answer with ok
  // false is not an error here.
  Result<Answer> Call(Request req) const;
  // Call, then `result` decoded into `dest` (when given) by `decode`. An ok
  // false answer gives its error text as the error.
  Status Get(const Request& req, const std::function<Status(std::string_view json)>& decode = {}) const;
};

// Who is at the other end of one connection.
struct Peer {
  uint32_t UID = 0;
  int PID = 0;
  uint64_t Start = 0;  // microseconds since 1970
  std::string Exe;     // empty when it could not be had
};

// The peer of a connected Unix socket from the kernel: SO_PEERCRED, the
// process's start time and its executable.
Result<Peer> PeerOf(int fd);
// A process's start time in microseconds since 1970.
Result<uint64_t> ProcStart(int pid);
// Both paths resolve to the same file, `a` is absolute, and that file is a
// regular file of root's that neither group nor others may write.
bool SameProgram(const std::string& a, const std::string& b);

// 32 random bytes as 64 lower-case hex characters, and the key it is stored
// under (SHA-256 of the text, hex).
std::string NewTicket();
std::string TicketKey(std::string_view ticket);
bool IsTicket(std::string_view s);

// app/grants.json in the data folder.
std::string GrantsPath();

// One ticket's grant as grants.json keeps it.
struct Grant {
  uint32_t uid = 0;
  Time minted;
  int pid = 0;         // 0 while unbound
  uint64_t start = 0;  // 0 while unbound
};

// A listening socket; closing it removes the socket file.
class Listener {
 public:
  Listener() = default;
  Listener(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  Listener(Listener&& o) noexcept : fd_(o.fd_), path_(std::move(o.path_)) { o.fd_ = -1; }
  Listener& operator=(Listener&& o) noexcept;
  ~Listener() { Close(); }
  int Fd() const { return fd_; }
  void Close();

 private:
  int fd_ = -1;
  std::string path_;
};

using appapi::Invocation;

class ServerTestPeer;

// The app channel's server. Set the fields, Listen, then Serve on a task of
// its own until the stop token fires. Hooks left empty take their defaults.
class Server {
 public:
  Server();
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  std::string Socket;                          // empty: kSocket under the data root hook
  std::string Grants;                          // empty: grants in memory only
  std::function<std::string()> AppExe;         // the installed desktop app's executable
  std::string CLI;                             // absolute path of the qvl that actions run
  std::string Version;
  std::function<void(const std::string&)> Logf;  // one finished line; unset: nothing logged

  std::function<Result<Peer>(int fd)> PeerOfHook;
  std::function<bool(int pid, uint64_t start)> Alive;
  std::function<bool(const std::string&, const std::string&)> SameProgramHook;
  // A view by op ("alert", "baits", …): its JSON text. Unset: built afresh
  // from the files on disk for every request.
  std::function<Result<std::string>(const std::string& op, const Request&)> Data;
  // The existence checks actions are put to; unset: appapi's own.
  const appapi::Exists* Exists = nullptr;
  // An action checked and made into a command line; refusals are its errors.
  // Unset: appapi's Prepare with Exists.
  std::function<Result<Invocation>(const std::string& kind, const std::string& id, const std::string& arg)> Prepare;
  // Starts an action's command; gives the read end of its output.
  std::function<Result<File>(const std::string& kind, const Invocation&, std::function<void()> done)> Start;
  // The "phone-reveal" answer as JSON text. Unset: the ntfy topic from the
  // secrets file, in a private window's title and text.
  std::function<std::string(const Request&)> Reveal;
  std::function<Time()> Now;
  // The locked view as JSON text; unset: appapi's LoadLocked.
  std::function<Result<std::string>(const std::string& alert_id)> Locked;
  // The four welcome operations; unset ones: the tour record and app/welcomed.
  struct TourFiles {
    std::function<std::vector<std::string>()> Left;
    std::function<Status(const std::vector<std::string>&)> Write;
    std::function<bool()> Welcomed;
    std::function<Status()> MarkWelcomed;
  };
  TourFiles Tour;
  // The what's-new cards owed (JSON array text, empty: none), marking some
  // seen, and every card's ID. Unset: whats-new.json in the data folder.
  std::function<std::string(const std::string& version, bool welcome)> WhatsNew;
  std::function<Status(const std::vector<std::string>& ids)> WhatsNewSeen;
  std::function<std::vector<std::string>()> WhatsNewAll;

  // Prepares the socket's folder and the socket, after loading the grants.
  Result<Listener> Listen();
  // Serves until `st` fires (then Ok) or the listener fails otherwise.
  Status Serve(std::stop_token st, Listener& ln);

  // A fresh ticket for `uid`.
  std::string Mint(uint32_t uid);
  // Some grant of that uid is bound to a process that still runs.
  bool HasApp(uint32_t uid);
  // Queues the alert for that uid's open app; false when none runs.
  bool Open(uint32_t uid, const std::string& alert_id);
  // True once after the app reported the alert shown.
  bool Shown(uint32_t uid, const std::string& alert_id);
  void Forget(uint32_t uid, const std::string& alert_id);

 private:
  friend class ServerTestPeer;
  struct State;
  std::unique_ptr<State> s_;

  void logf(const std::string& line) const;
  Time now() const;
  bool alive(int pid, uint64_t start) const;
  bool sameProgram(const std::string& a, const std::string& b) const;
  std::string appExe() const;

  // Grants; the caller holds the grants lock.
  void load();
  void save();
  bool prune();

  std::function<void()> admit(const Peer& p, bool& admitted);
  bool isApp(const Peer& p) const;
  bool bound(const Peer& p);
  bool authorize(const Peer& p, const std::string& ticket);

  void handle(int fd, const Peer& p);
  void answer(int fd, const Peer& p, const Request& r);
  void act(int fd, const Peer& p, const Request& r);
  bool claim(std::chrono::milliseconds limit);
  Result<File> startCLI(const std::string& kind, const Invocation& inv, std::function<void()> done);
  Status whatsNewSeen(const std::vector<std::string>& ids);
  void seenAll();
  std::string takePending(uint32_t uid);
};

// ---- pieces shared by the server and the tests ---------------------------

// Writes `data` with the descriptor attached; "the descriptor wasn't sent"
// when the kernel took no control data.
Status WriteWithFile(int fd, std::string_view data, int file);
// Reads an answer to its end with the first descriptor that came along;
// "answer too long" past `limit` bytes.
Result<Answer> ReadAll(int fd, size_t limit);
// Encodes and writes one answer; write errors are ignored.
void Reply(int fd, const Response& r);

}  // namespace qvl::apphelp
