// The one-shot server and opening the page in the browser of the person at
// the screen.
#include <httplib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <thread>
#include <mutex>

#include "base/hooks.h"
#include "base/task.h"
#include "platform/platform.h"
#include "report/report.h"

namespace qvl::report {

using namespace std::chrono_literals;

namespace {

// The page's own policy plus frame-ancestors, which browsers ignore in a meta tag and so has to
// come as a header. Keep the shared part in step with kCSP in the page's markup.
constexpr const char* kHeaderCSP =
    "default-src 'none'; style-src 'unsafe-inline'; img-src data:; base-uri 'none'; form-action 'none'; "
    "frame-ancestors 'none'";

void secure(httplib::Response& res) {
  res.set_header("Cache-Control", "no-store");
  res.set_header("X-Content-Type-Options", "nosniff");
  res.set_header("Referrer-Policy", "no-referrer");
  res.set_header("X-Frame-Options", "DENY");
  res.set_header("Content-Security-Policy", kHeaderCSP);
}

}  // namespace

// The server's callbacks and the serving task hold a bare pointer to this, so it must stay in
// place until the task is joined. mu guards served and loaded, and cv signals loaded.
struct Once::Impl {
  httplib::Server srv;
  std::string page;
  std::string path, host;
  std::mutex mu;
  std::condition_variable cv;
  bool served = false;  // the page went out (or is going out) once
  bool loaded = false;  // ... and was handed over whole
  std::atomic<bool> ended{false};  // the serving task returned
  Task task;
  std::once_flag closed;
};

Once::Once(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// Joins the serving task before the members it uses are destroyed.
Once::~Once() { Close(); }

Status Once::Wait(std::chrono::nanoseconds limit) {
  std::unique_lock g(impl_->mu);
  // The condition is tested before any waiting, so a page already delivered gives Ok even with a
  // limit of 0.
  if (impl_->cv.wait_for(g, limit, [&] { return impl_->loaded; })) return Ok();
  return Fail(ErrNotOpened);
}

void Once::Close() {
  // A second caller returns without stopping anything again, and one that arrives during the first
  // call waits for it to finish.
  std::call_once(impl_->closed, [this] {
    // The server only stops once it runs: wait for it to start (or fail).
    while (!impl_->srv.is_running() && !impl_->ended) std::this_thread::sleep_for(1ms);
    impl_->srv.stop();
    impl_->task.Join();
  });
}

Result<std::unique_ptr<Once>> Serve(std::string page) {
  auto impl = std::make_unique<Once::Impl>();
  Once::Impl* s = impl.get();
  s->page = std::move(page);
  const int port = s->srv.bind_to_any_port("127.0.0.1");
  if (port <= 0) return Fail(Error::New("listen tcp 127.0.0.1:0: couldn't listen on the loopback interface"));
  // 16 random bytes make the 32 hex digits of the path.
  s->path = "/" + RandomHex(16);
  s->host = "127.0.0.1:" + std::to_string(port);

  // One request a connection, the headers within 10 s, no request body
  // worth keeping: a page that goes out once needs nothing more.
  s->srv.set_keep_alive_max_count(1);
  s->srv.set_read_timeout(10, 0);
  s->srv.set_write_timeout(5, 0);
  s->srv.set_payload_max_length(64 * 1024);
  s->srv.set_pre_routing_handler([s](const httplib::Request& req, httplib::Response& res) {
    secure(res);
    if (req.path != s->path || req.method != "GET" || req.get_header_value("Host") != s->host ||
        !req.target.starts_with("/")) {
      res.status = 404;
      res.set_content("404 page not found\n", "text/plain; charset=utf-8");
      return httplib::Server::HandlerResponse::Handled;
    }
    bool before = false;
    {
      // Reading and setting the flag under one lock lets a single request see false, however many
      // arrive together.
      std::lock_guard g(s->mu);
      before = s->served;
      s->served = true;
    }
    if (before) {
      res.status = 410;
      res.set_content(std::string(kGone) + "\n", "text/plain; charset=utf-8");
      return httplib::Server::HandlerResponse::Handled;
    }
    res.status = 200;
    res.set_content(s->page, "text/html; charset=utf-8");
    return httplib::Server::HandlerResponse::Handled;
  });
  // The page counts as delivered once the answer has been written out.
  s->srv.set_logger([s](const httplib::Request&, const httplib::Response& res) {
    // Refusals are logged too, and must not count as a delivery.
    if (res.status != 200) return;
    std::lock_guard g(s->mu);
    s->loaded = true;
    s->cv.notify_all();
  });
  s->task = Task("report page", [s](std::stop_token) {
    (void)s->srv.listen_after_bind();
    // If listening fails the server never reports that it runs; this flag is what ends the loop in
    // Close then.
    s->ended = true;
  });

  // The constructor is private, so make_unique can't call it. Moving the pointer leaves the object
  // where it is, and s stays valid.
  auto once = std::unique_ptr<Once>(new Once(std::move(impl)));
  once->URL = "http://" + s->host + s->path;
  return once;
}

Status Show(std::string page) {
  auto once = Serve(std::move(page));
  if (!once) return Fail(once.error());
  if (auto st = hooks::Opener((*once)->URL); !st) {
    (*once)->Close();
    return st;
  }
  // Kept in a variable so that the server is closed both after a delivery and after a timeout.
  Status waited = (*once)->Wait(kShowWait);
  (*once)->Close();
  return waited;
}

Status Open(const std::string& address) {
  const std::string open = platform::Program("/usr/bin/open");
  Command cmd;
  if (geteuid() != 0) {
    cmd.argv = {open, address};
  } else {
    struct stat st {};
    const std::string console = platform::ConsoleDevice();
    if (stat(console.c_str(), &st) != 0) return Fail(Error::Path("stat", console, errno));
    // A console owned by root is taken to mean that nobody has logged in.
    if (st.st_uid == 0)
      return Fail(Error::New(
          "nobody is logged in at the screen to open it for: use --no-browser and open the address yourself"));
    const std::string uid = std::to_string(st.st_uid);
    // launchctl enters the user's session and sudo then switches to the user. "#1234" is sudo's
    // form for a numeric uid, -H sets that user's home, and -- ends sudo's options.
    cmd.argv = {platform::Program("/bin/launchctl"), "asuser", uid, platform::Program("/usr/bin/sudo"), "-u",
                "#" + uid, "-H", "--", open, address};
  }
  cmd.timeout = 60s;
  auto out = Run(cmd);
  if (!out) return Fail(out.error());
  if (!out->Success()) {
    // The error text comes from stderr, else stdout, else the exit status, so it isn't left empty.
    std::string why = out->err.empty() ? out->out : out->err;
    while (!why.empty() && (why.back() == '\n' || why.back() == ' ')) why.pop_back();
    return Fail(Error::New(why.empty() ? "exit status " + std::to_string(out->exit_code) : why));
  }
  return Ok();
}

namespace hooks {
std::function<Status(const std::string& address)> Opener = Open;
}  // namespace hooks

}  // namespace qvl::report
