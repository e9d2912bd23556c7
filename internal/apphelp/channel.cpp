// The channel's framing: request and answer records, the client's one
// exchange, and sending and receiving a descriptor beside the answer.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <sstream>

#include <nlohmann/json.hpp>

#include "apphelp/apphelp.h"
#include "paths/paths.h"

namespace qvl::apphelp {

using json = nlohmann::ordered_json;

namespace {

// Empty values are left out of the object, so an unset field and an empty one look the same on the
// wire.
void PutString(json& j, const char* key, const std::string& v) {
  if (!v.empty()) j[key] = v;
}

void PutList(json& j, const char* key, const std::vector<std::string>& v) {
  if (!v.empty()) j[key] = v;
}

// A string field: null leaves it as it was; another type is an error.
bool TakeString(const json& v, std::string& out) {
  // A null succeeds without touching out, so the field keeps the value the record was created
  // with.
  if (v.is_null()) return true;
  if (!v.is_string()) return false;
  out = v.get<std::string>();
  return true;
}

// Follows TakeString's rule for null, but a null inside the array is an error. A failure part way
// leaves out half filled, which does no harm because DecodeRequest then drops the whole record.
bool TakeList(const json& v, std::vector<std::string>& out) {
  if (v.is_null()) return true;
  if (!v.is_array()) return false;
  out.clear();
  for (const auto& e : v) {
    if (!e.is_string()) return false;
    out.push_back(e.get<std::string>());
  }
  return true;
}

}  // namespace

// Builds the object first, then writes it out key by key. An op of "x" with id "7" and nothing
// else set gives {"op":"x","id":"7"}. The op is written even when empty.
std::string EncodeRequest(const Request& r) {
  json j = json::object();
  j["op"] = r.op;
  PutString(j, "ticket", r.ticket);
  PutString(j, "id", r.id);
  PutString(j, "kind", r.kind);
  PutString(j, "arg", r.arg);
  PutList(j, "left", r.left);
  PutList(j, "ids", r.ids);
  if (r.uid) j["uid"] = *r.uid;
  // Keys in the record's order, as the app and the command line write them.
  std::string out = "{";
  bool first = true;
  // A field added to the object above must be named here too, or it is silently left out of the
  // text.
  for (const char* k : {"op", "ticket", "id", "kind", "arg", "left", "ids", "uid"}) {
    if (!j.contains(k)) continue;
    if (!first) out += ",";
    first = false;
    // The replace handler swaps invalid UTF-8 for the replacement character; the default handler
    // would throw on it.
    out += json(k).dump() + ":" + j[k].dump(-1, ' ', false, json::error_handler_t::replace);
  }
  return out + "}";
}

// Strict on purpose of form: text that doesn't parse, a non-object, an unknown key or a wrongly
// typed value all give the same refusal, and no partly filled request gets out.
Result<Request> DecodeRequest(std::string_view line) {
  const Error bad = Error::Refusal("not a request");
  json j;
  try {
    // Reads the first value only; whatever follows on the line is ignored.
    std::istringstream in{std::string(line)};
    in >> j;
  } catch (const std::exception&) {
    return Fail(bad);
  }
  if (!j.is_object()) return Fail(bad);
  Request r;
  for (auto it = j.begin(); it != j.end(); ++it) {
    const std::string& k = it.key();
    const json& v = it.value();
    bool ok = true;
    if (k == "op") ok = TakeString(v, r.op);
    else if (k == "ticket") ok = TakeString(v, r.ticket);
    else if (k == "id") ok = TakeString(v, r.id);
    else if (k == "kind") ok = TakeString(v, r.kind);
    else if (k == "arg") ok = TakeString(v, r.arg);
    else if (k == "left") ok = TakeList(v, r.left);
    else if (k == "ids") ok = TakeList(v, r.ids);
    else if (k == "uid") {
      if (v.is_null()) continue;
      // A negative or fractional number isn't unsigned to the parser and fails the first test. The
      // range test guards the narrowing cast below: 4294967295 passes, while 4294967296 would
      // otherwise wrap to 0.
      ok = v.is_number_unsigned() && v.get<uint64_t>() <= UINT32_MAX;
      if (ok) r.uid = static_cast<uint32_t>(v.get<uint64_t>());
    } else {
      ok = false;
    }
    if (!ok) return Fail(bad);
  }
  return r;
}

// Assembled by hand because the result is already JSON text and goes in as it stands. A result of
// [1] gives {"ok":true,"result":[1]}; a result that isn't valid JSON would make the whole answer
// unreadable to DecodeResponse.
std::string EncodeResponse(const Response& r) {
  std::string out = r.ok ? "{\"ok\":true" : "{\"ok\":false";
  if (!r.error.empty()) out += ",\"error\":" + json(r.error).dump(-1, ' ', false, json::error_handler_t::replace);
  if (r.refused) out += ",\"refused\":true";
  if (!r.result.empty()) out += ",\"result\":" + r.result;
  if (r.stream) out += ",\"stream\":true";
  return out + "}";
}

// More lenient than DecodeRequest: unknown keys are passed over and a null counts as absent, but a
// known flag or error of the wrong type still fails the answer.
Result<Response> DecodeResponse(std::string_view text) {
  const Error odd = Error::New("QVL's service gave an odd answer");
  json j;
  try {
    j = json::parse(text);
  } catch (const std::exception&) {
    return Fail(odd);
  }
  if (!j.is_object()) return Fail(odd);
  Response r;
  for (auto it = j.begin(); it != j.end(); ++it) {
    const json& v = it.value();
    if (v.is_null()) continue;
    const std::string& k = it.key();
    if (k == "ok" || k == "refused" || k == "stream") {
      if (!v.is_boolean()) return Fail(odd);
      (k == "ok" ? r.ok : k == "refused" ? r.refused : r.stream) = v.get<bool>();
    } else if (k == "error") {
      if (!v.is_string()) return Fail(odd);
      r.error = v.get<std::string>();
    } else if (k == "result") {
      // Kept as JSON text, not as a decoded value, so a string result still has its quotes.
      // Spacing is normalised: {"a": 1} comes back as {"a":1}.
      r.result = v.dump();
    }
  }
  return r;
}

// ---- descriptors ------------------------------------------------------------

Status WriteWithFile(int fd, std::string_view data, int file) {
  // iovec wants a mutable pointer, but sendmsg only reads through it, so casting away const is
  // sound.
  iovec iov{const_cast<char*>(data.data()), data.size()};
  alignas(cmsghdr) char ctl[CMSG_SPACE(sizeof(int))] = {};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = ctl;
  msg.msg_controllen = sizeof ctl;
  cmsghdr* c = CMSG_FIRSTHDR(&msg);
  c->cmsg_level = SOL_SOCKET;
  c->cmsg_type = SCM_RIGHTS;
  // The length counts the header and the one int without trailing padding; the buffer above is
  // sized with CMSG_SPACE, which includes the padding.
  c->cmsg_len = CMSG_LEN(sizeof(int));
  std::memcpy(CMSG_DATA(c), &file, sizeof(int));
  ssize_t n;
  // MSG_NOSIGNAL turns a closed peer into an EPIPE error instead of a SIGPIPE that could end the
  // process.
  do n = sendmsg(fd, &msg, MSG_NOSIGNAL);
  while (n < 0 && errno == EINTR);
  if (n < 0) return Fail(Error::Errno(errno));
  // On a stream socket the descriptor goes with the first byte sent; nothing
  // sent means nothing passed.
  if (n == 0 && !data.empty()) return Fail("the descriptor wasn't sent");
  // Whatever the first call didn't take goes by plain send, so the descriptor isn't passed a
  // second time. With 10 bytes and n of 4, this sends the last 6.
  for (std::string_view rest = data.substr(static_cast<size_t>(n)); !rest.empty();) {
    const ssize_t w = send(fd, rest.data(), rest.size(), MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    if (w < 0) return Fail(Error::Errno(errno));
    rest.remove_prefix(static_cast<size_t>(w));
  }
  return Ok();
}

// Reads until the peer ends its side, gathering bytes and keeping the first descriptor that
// arrives. The text is returned undecoded in response.result; Call decodes it.
Result<Answer> ReadAll(int fd, size_t limit) {
  Answer out;
  std::string& bytes = out.response.result;  // the raw answer until decoded
  std::string buf(64 * 1024, '\0');
  for (;;) {
    iovec iov{buf.data(), buf.size()};
    alignas(cmsghdr) char ctl[CMSG_SPACE(sizeof(int) * 4)];
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = ctl;
    msg.msg_controllen = sizeof ctl;
    // The close-on-exec flag is set as the descriptor is received, leaving no gap in which another
    // thread's fork and exec could inherit it.
    const ssize_t n = recvmsg(fd, &msg, MSG_CMSG_CLOEXEC);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      if (errno == ECONNRESET || errno == EPIPE) break;  // the other end went: what came counts
      // Saved first because closing the file may change errno.
      const int e = errno;
      out.file.Close();
      // EAGAIN here means the receive timeout set by Call ran out, so it is reported as a timeout.
      return Fail(Error::Path("read", "unix", e == EAGAIN ? ETIMEDOUT : e));
    }
    bool had_control = false;
    if (msg.msg_controllen > 0) {
      for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
        had_control = true;
        if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS || c->cmsg_len < CMSG_LEN(0)) continue;
        // One control message may carry several descriptors: a length of CMSG_LEN(8) gives two
        // with 4-byte ints.
        const size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
        for (size_t k = 0; k < count; ++k) {
          int got;
          std::memcpy(&got, CMSG_DATA(c) + k * sizeof(int), sizeof(int));
          // Each received descriptor is already open in this process, so the extra ones must be
          // closed or they would leak.
          if (!out.file.IsOpen()) out.file = File(got, "qvl-output");
          else close(got);
        }
      }
    }
    if (n == 0 && !had_control) break;
    bytes.append(buf.data(), static_cast<size_t>(n));
    // Tested after the append, so the text can pass the limit by up to one 64 KiB buffer before it
    // is refused. Exactly limit bytes is accepted.
    if (bytes.size() > limit) {
      out.file.Close();
      return Fail("answer too long");
    }
  }
  return out;
}

// Sends an answer without a descriptor. A failed send drops the rest, and the caller isn't told.
void Reply(int fd, const Response& r) {
  const std::string text = EncodeResponse(r);
  for (std::string_view rest = text; !rest.empty();) {
    const ssize_t n = send(fd, rest.data(), rest.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    rest.remove_prefix(static_cast<size_t>(n));
  }
}

// ---- the client -------------------------------------------------------------

std::string Client::socket() const { return Socket.empty() ? paths::Root() + kSocket : Socket; }

// One connection carries one request and one answer. The request is taken by value, so filling in
// the ticket doesn't alter the caller's copy. An answer with ok false still counts as success
// here; Get is what turns it into an error.
Result<Answer> Client::Call(Request req) const {
  if (req.op != "mint") req.ticket = Ticket;
  const std::string path = socket();
  auto not_answering = [&](int code) {
    const Error cause = Error::Path("dial unix", path, code);
    return Error::Wrapping("QVL's service isn't answering\n" + cause.Text(), cause);
  };
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // Equality is refused too, to leave room for the terminating zero: with the 108-byte sun_path of
  // Linux, 107 characters fit and 108 don't.
  if (path.size() >= sizeof addr.sun_path) return Fail(not_answering(ENAMETOOLONG));
  std::memcpy(addr.sun_path, path.data(), path.size());
  // Opened non-blocking so that the wait for the connection can be bounded by poll below.
  File sock(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0), path);
  if (!sock.IsOpen()) return Fail(not_answering(errno));
  if (connect(sock.Fd(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    if (errno != EINPROGRESS && errno != EAGAIN) return Fail(not_answering(errno));
    pollfd p{sock.Fd(), POLLOUT, 0};
    if (poll(&p, 1, 3000) != 1) return Fail(not_answering(ETIMEDOUT));
    // Becoming writable says the attempt has finished, not that it worked; SO_ERROR holds the
    // outcome.
    int err = 0;
    socklen_t len = sizeof err;
    getsockopt(sock.Fd(), SOL_SOCKET, SO_ERROR, &err, &len);
    if (err) return Fail(not_answering(err));
  }
  // Back to blocking, since the send loop and ReadAll treat EAGAIN as a failure, not as a cue to
  // wait.
  fcntl(sock.Fd(), F_SETFL, fcntl(sock.Fd(), F_GETFL) & ~O_NONBLOCK);
  // One deadline for everything that follows; timeouts per call stand in for it.
  timeval tv{120, 0};
  setsockopt(sock.Fd(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(sock.Fd(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);

  const std::string line = EncodeRequest(req) + "\n";
  for (std::string_view rest = line; !rest.empty();) {
    const ssize_t n = send(sock.Fd(), rest.data(), rest.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(Error::Path("write", path, errno));
    rest.remove_prefix(static_cast<size_t>(n));
  }
  // Ends the sending side, so the peer sees the end of the request while the answer can still be
  // read.
  shutdown(sock.Fd(), SHUT_WR);
  // The limit is 64 MiB, or 67108864 bytes.
  auto got = ReadAll(sock.Fd(), 64u << 20);
  if (!got) return Fail(got.error());
  auto resp = DecodeResponse(got->response.result);
  if (!resp) return Fail(resp.error());  // the descriptor closes with `got`
  // Replaces the raw text with the decoded record; the descriptor in got->file stays and passes to
  // the caller.
  got->response = std::move(*resp);
  return std::move(*got);
}

// For calls that want the result alone: any descriptor is closed at once, and a refusal becomes an
// error before decode can see the result. An empty decode means success is all the caller needs.
Status Client::Get(const Request& req, const std::function<Status(std::string_view)>& decode) const {
  auto got = Call(req);
  if (!got) return Fail(got.error());
  got->file.Close();
  if (!got->response.ok) return Fail(got->response.error);
  if (decode) return decode(got->response.result);
  return Ok();
}

}  // namespace qvl::apphelp
