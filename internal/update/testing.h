// A stand-in for the update site for tests: a release key pair, a
// certificate for 127.0.0.1 and an HTTPS server on a loopback port that
// answers from a table, with signed manifests and checksum lists.
#pragma once

#include <httplib.h>
#include <openssl/evp.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/hooks.h"
#include "base/testtls.h"
#include "base/jsonf.h"
#include "update/internal.h"

namespace qvl::update::testing {

inline std::string b64(std::string_view bytes) {
  // Four characters for every three bytes begun, plus one for the NUL that EVP_EncodeBlock writes.
  // For 32 bytes that is 4 * 11 + 1 = 45, cut to 44 below.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

// An Ed25519 key pair made for the test.
struct Key {
  // Each Key owns its pair and frees it once, so it is handed on by reference and not copied.
  EVP_PKEY* pk = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
  ~Key() { EVP_PKEY_free(pk); }
  std::string Public() const {
    unsigned char raw[32];
    // Goes in as the buffer's size and comes back as the number of bytes written.
    size_t n = sizeof raw;
    EVP_PKEY_get_raw_public_key(pk, raw, &n);
    return b64(std::string_view(reinterpret_cast<char*>(raw), n));
  }
  std::string Sign(std::string_view data) const {
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    unsigned char sig[64];
    size_t n = sizeof sig;
    // No digest is named, the counterpart of verifyWith; the result is base64 text as
    // VerifySignature expects it.
    EVP_DigestSignInit(md, nullptr, nullptr, nullptr, pk);
    EVP_DigestSign(md, sig, &n, reinterpret_cast<const unsigned char*>(data.data()), data.size());
    EVP_MD_CTX_free(md);
    return b64(std::string_view(reinterpret_cast<char*>(sig), n));
  }
};

using testutil::SelfSigned;

struct Answer {
  int status = 200;
  std::string body;
  // Sent as a Location header when not empty; a redirect also needs a fitting status.
  std::string location;
};

// The update site on a loopback port: a table of paths and their answers.
class Site {
 public:
  explicit Site(const SelfSigned& id) : server_(id.cert, id.key) {
    server_.Get(".*", [this](const httplib::Request& req, httplib::Response& res) {
      // Requests run on the server's threads while the test calls Put, Drop or Asked, so mu_
      // guards both the table and the log.
      std::lock_guard lock(mu_);
      // Logged before the lookup, so paths answered with 404 appear in Asked too.
      asked_.push_back(req.path);
      auto it = routes_.find(req.path);
      if (it == routes_.end()) {
        res.status = 404;
        return;
      }
      res.status = it->second.status;
      if (!it->second.location.empty()) res.set_header("Location", it->second.location);
      res.set_content(it->second.body, "application/octet-stream");
    });
    // The port is bound before the thread starts, so Base is right from then on. The constructor
    // then waits until the server runs, so a test can send its first request at once.
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~Site() {
    // The thread sits in listen_after_bind until the server is stopped, so joining first would
    // wait forever.
    server_.stop();
    thread_.join();
  }
  std::string Base() const { return "https://127.0.0.1:" + std::to_string(port_); }
  void Put(const std::string& path, Answer a) {
    std::lock_guard lock(mu_);
    // Replaces an earlier answer for the same path, also while the server is running.
    routes_[path] = std::move(a);
  }
  void Drop(const std::string& path) {
    std::lock_guard lock(mu_);
    routes_.erase(path);
  }
  std::vector<std::string> Asked() {
    std::lock_guard lock(mu_);
    // A copy made under the lock, so later requests don't change what the test holds.
    return asked_;
  }

 private:
  httplib::SSLServer server_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::map<std::string, Answer> routes_;
  std::vector<std::string> asked_;
};

inline std::string manifestJSON(std::string_view channel, std::string_view version, const std::string& sums_digest,
                         std::string_view notes = "", std::string_view extra = "") {
  jsonf::Json m = {{"kind", "qvl-update-manifest"}, {"schema", 1}, {"channel", channel}, {"version", version},
                   {"published", "2026-12-01T10:00:00Z"}};
  if (!notes.empty()) m["notes"] = notes;
  m["lists"] = {{"SHA256SUMS-macos.txt", sums_digest}};
  std::string text = jsonf::Dump(m, -1);
  // extra is raw JSON members without the leading comma, placed before the closing brace: "x":1
  // makes the text end in ,"x":1}.
  if (!extra.empty()) text.insert(text.size() - 1, std::string(",") + std::string(extra));
  return text;
}

// Signs a manifest into a latest.json.
inline std::string envelope(const Key& k, const std::string& manifest) {
  // Signs the manifest's own text and not its base64 form, since OpenManifest verifies the decoded
  // bytes.
  return jsonf::Dump(jsonf::Json{{"manifest", b64(manifest)}, {"signature", k.Sign(manifest)}}, -1);
}

// The site, its key and the hooks pointing at them, for the life of a test.
struct FakeSite {
  explicit FakeSite(const std::string& folder)
      : base(hooks::BaseURL, [this] { return site.Base(); }),
        primary(hooks::PrimaryKey, [this] { return key.Public(); }),
        more(hooks::MoreKeys, [] { return std::vector<std::string>{}; }) {
    id.WritePEM(folder + "/ca.pem");
    hooks::CAFile = folder + "/ca.pem";
  }
  // CAFile is a plain string with no Override to look after it, so it is cleared by hand.
  ~FakeSite() { hooks::CAFile.clear(); }

  // Publishes a release with its signed checksum list; the files by name.
  void Publish(const std::string& channel, const std::string& tag, const std::map<std::string, std::string>& files,
               bool in_manifest = true) {
    std::string sums;
    // One line per file: digest, two spaces, name. The list's own digest goes into the manifest,
    // so a changed file changes the list and with it the manifest.
    for (const auto& [name, body] : files) sums += detail::sha256Hex(body) + "  " + name + "\n";
    const std::string dir = "/releases/" + tag + "/";
    for (const auto& [name, body] : files) site.Put(dir + name, {200, body});
    site.Put(dir + "SHA256SUMS-macos.txt", {200, sums});
    site.Put(dir + "SHA256SUMS-macos.txt.sig", {200, key.Sign(sums) + "\n"});
    // Without this the release can be reached by its tag alone. With it, the channel's latest.json
    // is replaced, so the last release published is the one offered.
    if (in_manifest)
      site.Put("/" + channel + "/latest.json", {200, envelope(key, manifestJSON(channel, tag, detail::sha256Hex(sums)))});
  }

  Key key;
  SelfSigned id;
  // Declared after id because it is built from id's certificate and key.
  Site site{id};
  // Declared after key and site, so these are destroyed first, while the members their functions
  // read still exist.
  Override<std::function<std::string()>> base, primary;
  Override<std::function<std::vector<std::string>()>> more;
};

}  // namespace qvl::update::testing
