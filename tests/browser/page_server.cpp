// Serves the desktop app's page on loopback exactly as the app's window does:
// the embedded files, with the app's headers and content policy. The browser
// tests start it, read the port from its first line, and end it by closing
// its standard input.
#include <httplib.h>

#include <cstdio>
#include <iostream>
#include <string>
#include <thread>

#include "app.h"
#include "frontend/assets.h"

int main() {
  const auto* index = qvl::frontend::FindAsset("index.html");
  if (!index) {
    std::fprintf(stderr, "page_server: no index.html in the page\n");
    return 1;
  }
  const auto csp = qvl::app::contentSecurityPolicy(index->bytes);
  if (!csp) {
    std::fprintf(stderr, "page_server: %s\n", csp.error().Text().c_str());
    return 1;
  }
  const auto headers = qvl::app::pageHeaders(*csp);

  httplib::Server server;
  server.Get(R"(/.*)", [&](const httplib::Request& req, httplib::Response& res) {
    const std::string path = req.path == "/" ? "index.html" : req.path;
    const auto file = qvl::app::pageFile(path);
    if (!file) {
      res.status = 404;
      return;
    }
    for (const auto& [k, v] : headers) res.set_header(k, v);
    res.set_content(std::string(file->bytes), std::string(file->type));
  });
  const int port = server.bind_to_any_port("127.0.0.1");
  if (port <= 0) {
    std::fprintf(stderr, "page_server: cannot listen on loopback\n");
    return 1;
  }
  std::printf("%d\n", port);
  std::fflush(stdout);
  std::thread stopper([&server] {
    std::string line;
    while (std::getline(std::cin, line)) {
    }
    server.stop();
  });
  server.listen_after_bind();
  stopper.join();
  return 0;
}
